// The data folder and settings.json: every key of the file with its default, and the one lock
// under which every subsystem reads and changes them. The file is written whole to a temporary
// file, flushed to disk and renamed over the old one, so a crash or a power cut leaves either the
// old settings or the new ones.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace palimbrosa::app {

// A remembered tune of one sound path.
struct RouteTune {
  std::string id;
  int64_t ms = 0;
};

// One together mark of a remembered place: the offset and when (seconds since 1970, UTC).
struct PlaceMark {
  int64_t r = 0;
  int64_t t = 0;
};

// Where a device last played together with this PC, on one sound path.
struct PlaceMem {
  std::string id;
  std::string out;             // the sound path; left out of the file when empty
  std::string n;               // the device's name; left out when empty
  std::vector<PlaceMark> ear;  // marks a person left on the desk
  std::vector<PlaceMark> mic;  // marks the listening rounds found
};

// The persisted fields, in the order they are written. Reached only through Settings.
struct SettingsFields {
  std::string Id;
  std::string Name;
  std::string Lang;
  int64_t NudgeMs = 0;
  std::string PartyName;
  bool LockMaster = true;
  bool KeepSync = true;
  bool Onboarded = false;
  int TourSeen = 0;
  int64_t StartLead = 0;
  int Volume = 100;
  bool MicEnabled = false;
  bool BeatListen = false;
  int64_t AudioPathMs = 0;
  int64_t NudgeSeed = 0;
  bool NudgeOwned = false;
  bool EarSet = false;
  int64_t EarNudgeMs = 0;
  std::string EarPath;
  std::string SyncAnchor;
  int WinW = 0;
  int WinH = 0;
  int WinX = 0;
  int WinY = 0;
  bool WinMax = false;
  std::string LastHostIp;
  int64_t NudgeHome = 0;
  bool NudgeHomeSet = false;
  std::string NudgePath;
  std::string NudgeHomePath;
  std::vector<RouteTune> RouteNudge;
  int VoiceTrimDb = 0;
  bool RadioOff = false;
  bool VolKeysOff = false;
  std::string SyncBrain;
  bool EarsLeadOff = false;
  int64_t LeadTrimMs = 0;
  int64_t LeadTrimBtMs = 0;
  int SingerMonitor = 0;
  int64_t LeadTrimSpeakerMs = 0;
  std::map<std::string, double> VoiceOutLearned;
  bool VoiceOutPage = false;
  int64_t SongTrimMs = 0;
  std::vector<PlaceMem> Places;
  bool DjcMidiOn = false;
  std::string DjcMidi;  // a JSON object kept as its raw text
};

class Settings {
 public:
  // Settings that live in memory only (no file); for the parts of the program that have none.
  explicit Settings(std::string path = "") : path_(std::move(path)) {}

  // fn runs under the lock and must be short: it copies out or changes what it needs and calls
  // no other Settings operation (the lock is not re-entrant). Read and Set never write the file.
  void Read(const std::function<void(const SettingsFields&)>& fn) const;
  void Set(const std::function<void(SettingsFields&)>& fn);
  // Set, then Save.
  void Update(const std::function<void(SettingsFields&)>& fn);
  // Writes the file; any thread. Failures leave the previous file and are retried by the next
  // save with newer contents; nothing is reported.
  void Save();
  // The path of settings.json; other files of the data folder are found next to it.
  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<Settings> LoadSettings(const std::string& path);

  const std::string path_;
  mutable std::mutex mu_;
  SettingsFields f_;
  uint64_t gen_ = 0;  // under mu_
  std::mutex saveMu_;
  uint64_t written_ = 0;  // under saveMu_
};

// Writes the whole file beside path and renames it over path. The data and then the folder are
// flushed to disk, so that after a power cut the file is the old one or the new one, never an
// empty one. A failure says which step failed and leaves the old file as it was.
base::Status writeFileAtomically(const std::string& path, const std::string& bytes);

// The data folder, $XDG_DATA_HOME/Palimbrosa or ~/.local/share/Palimbrosa, made owner-only with
// its parents when missing.
std::string DataDir();
// Never fails: a missing or broken file starts from the defaults, with a fresh id and fresh
// names that are saved at once.
std::shared_ptr<Settings> LoadSettings(const std::string& path);

// The settings as settings.json holds them (two-blank indentation, keys in field order); nullopt
// when a field cannot be encoded.
std::optional<std::string> encodeSettings(const SettingsFields& f);
// Reads settings.json text over f: keys it does not know are ignored, a key of the wrong kind
// leaves its field as it was, text that is not a JSON object changes nothing.
void decodeSettings(std::string_view text, SettingsFields& f);

// Cleans the remembered per-route tunes: at most 16, one per id (the newest wins), a non-empty
// id under 513 bytes, ms within ±900; the kept ones stay in file order.
std::vector<RouteTune> sanitizeRouteNudge(const std::vector<RouteTune>& list);
// Cleans the remembered places: clean ids of 1..64 units, paths of at most 200, names through the
// name guard, sound marks only (the last 5 desk and 9 round marks), the last 48 places.
std::vector<PlaceMem> sanitizePlaces(const std::vector<PlaceMem>& list);

}  // namespace palimbrosa::app
