// The sync brain: one Kalman tracker per device of its true offset against the reference,
// fed one listening-round reading at a time. It rejects spikes, re-locks on a steady new
// offset, decides whether a reading is worth a correction and how big, and learns per band of
// reading quality how often its corrections proved right. That learning is kept in the
// settings; the trackers are not. No lock of its own: the host's round logic runs every call
// under its brain lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace palimbrosa::livesync {

// One device's tracker. Offsets in ms, positive when the device sounds late.
struct Track {
  double X = 0;        // estimated offset
  double P = 90000;    // variance of the estimate, ms²
  double Jitter = 60;  // smoothed size of recent innovations
  int64_t LastGoodAt = 0;
  int Accepted = 0;
  int Rejected = 0;
  int PendingBand = -1;  // band of the last correction awaiting its grade, -1 none
  int64_t PendingAt = 0;
  int RejRun = 0;  // spikes in the current run and their range
  double RejMin = 0;
  double RejMax = 0;
  int64_t RejAt = 0;
  double PendingReading = 0;  // the reading the last correction was made on
  double PendingMove = 0;     // that correction's move, before rounding
  int Unshown = 0;            // corrections in a row whose effect the next reading did not show
};

// What one reading rests on, each 0..1 but liveliness (of the envelope, see Liveliness).
struct ReadingEvidence {
  double score = 0;  // correlation peak
  double liveliness = 0;
  double flatness = 0;
  double steadiness = 0;  // from the spread of the reading's windows
};

// The brain's answer to one reading.
struct BrainVerdict {
  int64_t Move = 0;  // change in the device's position, sign of the offset it removes
  bool Spike = false;
  int Kind = 0;  // 0 wait, 1 correction, 2 in place, 3 spike
  int64_t EstMs = 0;
  std::string Line;  // for the round report
  double Trust = 0;
  double Sure = 0;
};

inline constexpr int kBrainBands = 5;

class SyncBrain {
 public:
  // Per quality band: weights of corrections graded right and wrong.
  std::array<double, kBrainBands> good{0.6, 1.2, 2.0, 3.0, 3.6};
  std::array<double, kBrainBands> bad{3.4, 2.8, 2.0, 1.0, 0.4};
  std::map<std::string, Track, std::less<>> tracks;
  // Grade a correction by whether the next reading moved as predicted, rather than by whether
  // it landed within ±45 ms.
  bool GradeByResponse = false;
  double ActConfMin = 0.12;  // least "sure" before the brain acts
  int StepTightAfter = 0;    // spike-run length after which a tight cluster re-locks; 0 off
  double StepTightMs = 40;

  static double Quality(const ReadingEvidence& ev);
  static int BandOf(double q);
  double Trust(int band) const;
  void Learn(int band, bool right);

  // One reading (ms) of device id at now.
  BrainVerdict Offer(std::string_view id, int64_t now, double readingMs, const ReadingEvidence& ev);
  // The round sent another move than the brain planned: the estimate follows what was sent,
  // and that correction goes ungraded.
  void Applied(std::string_view id, int64_t planned, int64_t sent);
  double ConfidenceOf(std::string_view id) const;
  const Track* TrackOf(std::string_view id) const;
  // A person tuned the device by ear: it is where it should be, fairly surely.
  void PersonSet(std::string_view id, int64_t now);
  void Forget(std::string_view id);
  void ForgetAll() { tracks.clear(); }
  // A new song: every estimate becomes uncertain again but is kept.
  void NewSong();

  // {"v":3,"g":[…],"b":[…]}: the learned weights only.
  std::string ToJSON() const;
};

inline SyncBrain NewSyncBrain() {
  return SyncBrain{};
}

// The stored form back; anything unreadable keeps the defaults, band by band.
SyncBrain SyncBrainFromJSON(std::string_view text);

// How sure a tracker is of its estimate: 1 at P 0, 0.5 at P 3600.
double confidenceOf(const Track& t);
// "; read 100 late", "; read 1 early".
std::string readTag(double readingMs);

}  // namespace palimbrosa::livesync
