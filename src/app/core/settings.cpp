/*
 * Keeps the program's settings in one locked struct and moves them between memory and a JSON file.
 * Loading decodes the file over the defaults, fills in an empty id, names and language, and cleans
 * the remembered lists; after that, callers reach the fields through callbacks run under mu_.
 * Saving encodes a snapshot under mu_ and writes it under saveMu_, so a slow disk does not hold up
 * readers. Encoder and decoder name their keys separately: a new field needs a line in both, with
 * the same key and kind.
 */
#include "app/core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/core/ids.h"
#include "app/core/jsontext.h"
#include "app/core/pkg.h"
#include "base/folders.h"
#include "jrt/text.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

void Settings::Read(const std::function<void(const SettingsFields&)>& fn) const {
  std::lock_guard lock(mu_);
  fn(f_);
}

void Settings::Set(const std::function<void(SettingsFields&)>& fn) {
  std::lock_guard lock(mu_);
  fn(f_);
}

// The lock is let go between the two steps, so the file may also carry a change another thread
// made in between.
void Settings::Update(const std::function<void(SettingsFields&)>& fn) {
  Set(fn);
  Save();
}

// The temporary name is fixed, so two calls for the same path must not overlap; Save holds saveMu_
// across its call. The rename comes after a successful flush and close, so no earlier failure
// touches the old file.
base::Status writeFileAtomically(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  auto failed = [](const std::string& what) {
    return base::Fail(what + ": " + std::strerror(errno));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed("cannot open " + tmp);
  ::fchmod(fd, 0600);  // a stale temporary file may have been made with other rights
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is built before close, which could change errno.
      base::Status out = failed("cannot write " + tmp);
      ::close(fd);
      return out;
    }
    // write may take only part of the bytes: with 100 to write and 60 taken, the next round starts
    // at offset 60 with 40 left.
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    base::Status out = failed("cannot flush " + tmp);
    ::close(fd);
    return out;
  }
  if (::close(fd) != 0) return failed("cannot close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("cannot rename " + tmp);
  base::FlushFolderOf(path);
  return base::Status::Ok();
}

// The number is drawn under the same lock as the snapshot, so a higher number means newer
// contents. If saves 4 and 5 run together and 5 reaches saveMu_ first, written_ becomes 5 and 4
// returns without putting older settings back.
void Settings::Save() {
  if (path_.empty()) return;
  std::optional<std::string> bytes;
  uint64_t g = 0;
  {
    std::lock_guard lock(mu_);
    bytes = encodeSettings(f_);
    if (!bytes) return;
    g = ++gen_;
  }
  std::lock_guard lock(saveMu_);
  if (written_ >= g) return;  // a newer snapshot is already on disk
  if (writeFileAtomically(path_, *bytes)) written_ = g;
}

// ---- the file's text ----

namespace {

// Builds one JSON object as text, in call order: integer("r", 5), integer("t", 9) and done() give
// {"r":5,"t":9}. Keys are not checked for repeats.
class ObjectWriter {
 public:
  void key(const char* k) {
    out_ += first_ ? "{" : ",";
    first_ = false;
    out_ += wire::Quote(k);
    out_ += ':';
  }
  void text(const char* k, const std::string& v) {
    key(k);
    out_ += wire::Quote(v);
  }
  void integer(const char* k, int64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void boolean(const char* k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  // json goes in unchanged, so it must already be a complete JSON value.
  void raw(const char* k, const std::string& json) {
    key(k);
    out_ += json;
  }
  std::string done() { return first_ ? "{}" : out_ + "}"; }

 private:
  std::string out_;
  bool first_ = true;
};

// A list of objects, each written by write.
template <typename T, typename Write>
std::string listJSON(const std::vector<T>& items, Write write) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    ObjectWriter w;
    write(w, items[i]);
    if (i) out += ',';
    out += w.done();
  }
  return out + "]";
}

std::string marksJSON(const std::vector<PlaceMark>& marks) {
  return listJSON(marks, [](ObjectWriter& w, const PlaceMark& m) {
    w.integer("r", m.r);
    w.integer("t", m.t);
  });
}

}  // namespace

// Several keys are left out when their field is empty, false or zero. Decoding leaves a field
// alone when its key is missing, and loading starts from the defaults, so such a field reads back
// as it was.
std::optional<std::string> encodeSettings(const SettingsFields& f) {
  ObjectWriter w;
  w.text("id", f.Id);
  w.text("name", f.Name);
  w.text("lang", f.Lang);
  w.integer("nudge", f.NudgeMs);
  w.text("partyName", f.PartyName);
  w.boolean("lockMaster", f.LockMaster);
  w.boolean("keepSync", f.KeepSync);
  w.boolean("onboarded", f.Onboarded);
  w.integer("tourSeen", f.TourSeen);
  w.integer("startLead", f.StartLead);
  w.integer("volume", f.Volume);
  w.boolean("micEnabled", f.MicEnabled);
  w.boolean("beatListen", f.BeatListen);
  w.integer("audioPathMs", f.AudioPathMs);
  w.integer("nudgeSeed", f.NudgeSeed);
  w.boolean("nudgeOwned", f.NudgeOwned);
  w.boolean("earSet", f.EarSet);
  w.integer("earNudgeMs", f.EarNudgeMs);
  if (!f.EarPath.empty()) w.text("earPath", f.EarPath);
  if (!f.SyncAnchor.empty()) w.text("syncAnchor", f.SyncAnchor);
  w.integer("winW", f.WinW);
  w.integer("winH", f.WinH);
  w.integer("winX", f.WinX);
  w.integer("winY", f.WinY);
  w.boolean("winMax", f.WinMax);
  w.text("lastHostIp", f.LastHostIp);
  w.integer("nudgeHome", f.NudgeHome);
  w.boolean("nudgeHomeSet", f.NudgeHomeSet);
  if (!f.NudgePath.empty()) w.text("nudgePath", f.NudgePath);
  if (!f.NudgeHomePath.empty()) w.text("nudgeHomePath", f.NudgeHomePath);
  if (!f.RouteNudge.empty()) {
    w.raw("routeNudge", listJSON(f.RouteNudge, [](ObjectWriter& e, const RouteTune& t) {
            e.text("id", t.id);
            e.integer("ms", t.ms);
          }));
  }
  w.integer("voiceTrimDb", f.VoiceTrimDb);
  w.boolean("radioOff", f.RadioOff);
  if (f.VolKeysOff) w.boolean("volKeysOff", true);
  if (!f.SyncBrain.empty()) w.text("syncBrain", f.SyncBrain);
  w.boolean("earsLeadOff", f.EarsLeadOff);
  w.integer("leadTrimMs", f.LeadTrimMs);
  w.integer("leadTrimBtMs", f.LeadTrimBtMs);
  w.integer("singerMonitor", f.SingerMonitor);
  w.integer("leadTrimSpeakerMs", f.LeadTrimSpeakerMs);
  if (!f.VoiceOutLearned.empty()) {
    ObjectWriter m;
    for (const auto& [k, v] : f.VoiceOutLearned) {
      std::optional<std::string> num = wire::EncodeValue(wire::Value(v));
      if (!num) return std::nullopt;  // NaN or infinite
      m.raw(k.c_str(), *num);
    }
    w.raw("voiceOutLearned", m.done());
  }
  if (f.VoiceOutPage) w.boolean("voiceOutPage", true);
  if (f.SongTrimMs != 0) w.integer("songTrimMs", f.SongTrimMs);
  if (!f.Places.empty()) {
    w.raw("places", listJSON(f.Places, [](ObjectWriter& e, const PlaceMem& p) {
            e.text("id", p.id);
            if (!p.out.empty()) e.text("out", p.out);
            if (!p.n.empty()) e.text("n", p.n);
            e.raw("ear", marksJSON(p.ear));
            e.raw("mic", marksJSON(p.mic));
          }));
  }
  if (f.DjcMidiOn) w.boolean("djcMidiOn", true);
  if (!f.DjcMidi.empty()) {
    // Only a text that reads as JSON may be written as JSON; anything else is left out rather
    // than making the whole file unwritable.
    base::Result<wire::Object> midi = wire::Decode(f.DjcMidi);
    if (midi.ok()) w.raw("djcMidi", wire::Encode(*midi));
  }
  return indentJSON(htmlEscape(w.done())) + "\n";
}

namespace {

// Readers with the file's strictness: a value of another kind leaves the field as it was.
void readText(const wire::Object& o, const char* k, std::string& out) {
  auto it = o.find(k);
  if (it != o.end() && it->second.kind() == wire::Value::Kind::Text) out = it->second.text();
}
void readBool(const wire::Object& o, const char* k, bool& out) {
  auto it = o.find(k);
  if (it != o.end() && it->second.kind() == wire::Value::Kind::Bool) out = it->second.asBool();
}
void readInt64(const wire::Object& o, const char* k, int64_t& out) {
  auto it = o.find(k);
  if (it != o.end() && it->second.kind() == wire::Value::Kind::Int) out = it->second.asInt();
}
void readInt(const wire::Object& o, const char* k, int& out) {
  auto it = o.find(k);
  if (it == o.end() || it->second.kind() != wire::Value::Kind::Int) return;
  int64_t v = it->second.asInt();
  // The range is tested before the cast: 3000000000 is above INT_MAX, so the field keeps its value
  // instead of a wrapped one.
  if (v >= INT_MIN && v <= INT_MAX) out = static_cast<int>(v);
}
std::optional<double> number(const wire::Value& v) {
  switch (v.kind()) {
    case wire::Value::Kind::Int:
    case wire::Value::Kind::Double:
      return wire::toFloat(v);
    default:
      return std::nullopt;
  }
}
// The objects of a list, each read by read; entries that are not objects are skipped.
template <typename T, typename Read>
std::vector<T> readObjects(const wire::List& l, Read read) {
  std::vector<T> out;
  for (const wire::Value& e : l) {
    const wire::Object* m = e.ifObject();
    if (!m) continue;
    // A new T for each entry: a key missing from one gets the default, not the value of the entry
    // before.
    T t;
    read(*m, t);
    out.push_back(std::move(t));
  }
  return out;
}
std::vector<PlaceMark> readMarks(const wire::Object& o, const char* k) {
  const wire::List* l = wire::OptArray(&o, k);
  if (!l) return {};
  return readObjects<PlaceMark>(*l, [](const wire::Object& m, PlaceMark& mark) {
    readInt64(m, "r", mark.r);
    readInt64(m, "t", mark.t);
  });
}

}  // namespace

// f is changed field by field, so one unusable value costs only its own field. Limits on the lists
// are left to the sanitizers that LoadSettings calls afterwards.
void decodeSettings(std::string_view text, SettingsFields& f) {
  base::Result<wire::Object> decoded = wire::Decode(text);
  if (!decoded.ok()) return;
  const wire::Object& o = *decoded;
  readText(o, "id", f.Id);
  readText(o, "name", f.Name);
  readText(o, "lang", f.Lang);
  readInt64(o, "nudge", f.NudgeMs);
  readText(o, "partyName", f.PartyName);
  readBool(o, "lockMaster", f.LockMaster);
  readBool(o, "keepSync", f.KeepSync);
  readBool(o, "onboarded", f.Onboarded);
  readInt(o, "tourSeen", f.TourSeen);
  readInt64(o, "startLead", f.StartLead);
  readInt(o, "volume", f.Volume);
  readBool(o, "micEnabled", f.MicEnabled);
  readBool(o, "beatListen", f.BeatListen);
  readInt64(o, "audioPathMs", f.AudioPathMs);
  readInt64(o, "nudgeSeed", f.NudgeSeed);
  readBool(o, "nudgeOwned", f.NudgeOwned);
  readBool(o, "earSet", f.EarSet);
  readInt64(o, "earNudgeMs", f.EarNudgeMs);
  readText(o, "earPath", f.EarPath);
  readText(o, "syncAnchor", f.SyncAnchor);
  readInt(o, "winW", f.WinW);
  readInt(o, "winH", f.WinH);
  readInt(o, "winX", f.WinX);
  readInt(o, "winY", f.WinY);
  readBool(o, "winMax", f.WinMax);
  readText(o, "lastHostIp", f.LastHostIp);
  readInt64(o, "nudgeHome", f.NudgeHome);
  readBool(o, "nudgeHomeSet", f.NudgeHomeSet);
  readText(o, "nudgePath", f.NudgePath);
  readText(o, "nudgeHomePath", f.NudgeHomePath);
  if (const wire::List* l = wire::OptArray(&o, "routeNudge")) {
    f.RouteNudge = readObjects<RouteTune>(*l, [](const wire::Object& m, RouteTune& t) {
      readText(m, "id", t.id);
      readInt64(m, "ms", t.ms);
    });
  }
  readInt(o, "voiceTrimDb", f.VoiceTrimDb);
  readBool(o, "radioOff", f.RadioOff);
  readBool(o, "volKeysOff", f.VolKeysOff);
  readText(o, "syncBrain", f.SyncBrain);
  readBool(o, "earsLeadOff", f.EarsLeadOff);
  readInt64(o, "leadTrimMs", f.LeadTrimMs);
  readInt64(o, "leadTrimBtMs", f.LeadTrimBtMs);
  readInt(o, "singerMonitor", f.SingerMonitor);
  readInt64(o, "leadTrimSpeakerMs", f.LeadTrimSpeakerMs);
  if (const wire::Object* m = wire::OptObject(&o, "voiceOutLearned")) {
    f.VoiceOutLearned.clear();
    for (const auto& [k, v] : *m) {
      if (std::optional<double> d = number(v)) f.VoiceOutLearned[k] = *d;
    }
  }
  readBool(o, "voiceOutPage", f.VoiceOutPage);
  readInt64(o, "songTrimMs", f.SongTrimMs);
  if (const wire::List* l = wire::OptArray(&o, "places")) {
    f.Places = readObjects<PlaceMem>(*l, [](const wire::Object& m, PlaceMem& p) {
      readText(m, "id", p.id);
      readText(m, "out", p.out);
      readText(m, "n", p.n);
      p.ear = readMarks(m, "ear");
      p.mic = readMarks(m, "mic");
    });
  }
  readBool(o, "djcMidiOn", f.DjcMidiOn);
  auto midi = o.find("djcMidi");
  if (midi != o.end()) {
    // Any kind of value is turned back into text here; LoadSettings then clears whatever does not
    // start with a brace, so a list such as [1] does not survive loading.
    if (std::optional<std::string> raw = wire::EncodeValue(midi->second)) f.DjcMidi = *raw;
  }
}

// Walking from the end makes the first hit for an id the newest. Given a=10, b=20, a=30 it keeps
// a=30 and b=20, skips a=10, and the second pass turns the order back to b=20, a=30. kept points
// into list, which must stay unchanged meanwhile.
std::vector<RouteTune> sanitizeRouteNudge(const std::vector<RouteTune>& list) {
  std::vector<const RouteTune*> kept;  // newest first
  for (auto it = list.rbegin(); it != list.rend() && kept.size() < 16; ++it) {
    // Tested before the duplicate check, so a bad newest entry does not hide a good older one:
    // a=10, a=950 gives a=10.
    if (it->id.empty() || it->id.size() >= 513 || it->ms < -900 || it->ms > 900) continue;
    bool seen = false;
    for (const RouteTune* k : kept)
      seen = seen || k->id == it->id;
    if (!seen) kept.push_back(&*it);
  }
  std::vector<RouteTune> out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    out.push_back(**it);
  return out;
}

namespace {

// Bad marks go before the count is taken, so they use up no room: with keep 5 and 7 good marks,
// the first 2 are erased and the last 5 stay.
std::vector<PlaceMark> lastSound(const std::vector<PlaceMark>& marks, size_t keep) {
  std::vector<PlaceMark> out;
  for (const PlaceMark& m : marks) {
    if (m.r >= -900 && m.r <= 900 && m.t > 0) out.push_back(m);
  }
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(keep));
  return out;
}

}  // namespace

// An id that wire::Text would change drops the entry, while a name is replaced by what wire::Name
// returns. Entries sharing an id are all kept, unlike in sanitizeRouteNudge.
std::vector<PlaceMem> sanitizePlaces(const std::vector<PlaceMem>& list) {
  std::vector<PlaceMem> out;
  for (const PlaceMem& p : list) {
    if (p.id.empty() || jrt::Len(p.id) > 64 || wire::Text(p.id, 64) != p.id ||
        jrt::Len(p.out) > 200) {
      continue;
    }
    PlaceMem c = p;
    c.n = wire::Name(p.n, 40);
    c.ear = lastSound(p.ear, 5);
    c.mic = lastSound(p.mic, 9);
    if (c.ear.empty() && c.mic.empty()) continue;
    out.push_back(std::move(c));
  }
  if (out.size() > 48) out.erase(out.begin(), out.end() - 48);
  return out;
}

// ---- the folder and loading ----

namespace {

// For /a/b this makes /a at i = 2 and /a/b at i = 4; starting at 1 steps over the leading slash.
// The result of mkdir is ignored because it fails for a folder that exists already, and the walk
// must go on; such a folder keeps its rights.
void makeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
  }
}

}  // namespace

// An XDG path that is unset, empty or relative falls back to HOME, and an unset or empty HOME to
// the current folder. The folders are made on each call, which changes nothing when they exist.
std::string DataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Relative XDG paths are to be ignored, by the XDG rules.
  std::string base = xdg && xdg[0] == '/'      ? std::string(xdg)
                     : home && home[0] != '\0' ? std::string(home) + "/.local/share"
                                               : std::string(".");
  std::string dir = dataDirFor(base, "", PackageFamilyName());
  makeDirs(dir);
  return dir;
}

std::shared_ptr<Settings> LoadSettings(const std::string& path) {
  auto s = std::make_shared<Settings>(path);
  SettingsFields& f = s->f_;  // not shared with anyone yet
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (in.good() || in.eof()) decodeSettings(text.str(), f);
  }
  bool made = false;
  if (f.Id.empty()) {
    f.Id = freshSettingsId();
    made = true;
  }
  if (f.Name.empty()) {
    f.Name = PersonName();
    made = true;
  }
  if (f.PartyName.empty()) {
    f.PartyName = PartyName();
    made = true;
  }
  // Does not set made: the same value is filled in at each load, so it need not be on disk.
  if (f.Lang.empty()) f.Lang = "en";
  // The cleaned lists replace the decoded ones in memory only; the file takes them over at the
  // next save.
  f.RouteNudge = sanitizeRouteNudge(f.RouteNudge);
  f.Places = sanitizePlaces(f.Places);
  if (f.DjcMidi.size() > 16384 || !f.DjcMidi.starts_with("{")) f.DjcMidi.clear();
  // Comes after the cleaning so that this write carries the cleaned values. Without it an id made
  // here would be made again at the next start, unless another save came first.
  if (made) s->Save();
  return s;
}

}  // namespace palimbrosa::app
