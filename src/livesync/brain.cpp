/*
 * Turns offset readings into corrections, with one tracker per device and trust weights shared by
 * all devices. Offer works in a fixed order: it rates the reading, grades the last correction by
 * it and ages the estimate, then rejects the reading as a spike, re-locks or blends it in. Unless
 * it was rejected, decide then chooses the answer. A correction is booked into the estimate at
 * once, so Applied has to follow when the round sends something else. Grades change the weights
 * through Learn, and the weights set how strongly later readings count.
 */
#include "livesync/brain.h"

#include <algorithm>
#include <cmath>

#include "livesync/jsem.h"
#include "livesync/jsonvalue.h"
#include "wire/codec.h"

namespace palimbrosa::livesync {
namespace {

constexpr double kNewTrackP = 90000;
constexpr int64_t kGradeWithinMs = 180000;
constexpr int64_t kSpikeWithinMs = 120000;
constexpr int64_t kSpikeRunMs = 60000;
constexpr double kRightWithinMs = 45;
constexpr double kShowableMove = 12;
constexpr double kWeightFloor = 0.01;
constexpr double kWeightCeiling = 1000;

std::string sqrtMs(double p) {
  return std::to_string(d2l(std::sqrt(p)));
}

// The verdict's trailer after a reading was taken into the track: wait, in place or a
// correction.
BrainVerdict decide(const SyncBrain& brain, Track& t, int64_t now, double x, int band, double v,
                    const char* prefix) {
  BrainVerdict out;
  const double sure = confidenceOf(t);
  const int64_t est = jround(t.X);
  const std::string tag = readTag(x);
  out.Trust = v;
  out.Sure = sure;
  out.EstMs = est;
  out.Line = prefix;
  // Acting normally takes two accepted readings; one is enough at trust 0.6 or more. With the
  // starting weights that means bands 3 and 4, whose trust is 0.75 and 0.9.
  if (sure < brain.ActConfMin || (t.Accepted < 2 && !(t.Accepted == 1 && v >= 0.6))) {
    out.Kind = 0;
    out.Line += "listening (±" + sqrtMs(t.P) + " ms" + tag + ")";
    return out;
  }
  const double spread = std::sqrt(t.P);
  // Under 20 ms nothing is moved. The spread only decides whether the device is reported as in
  // place or still being checked.
  if (std::fabs(t.X) < 20) {
    if (spread > 70) {
      out.Kind = 0;
      out.Line += "probably together, checking (±" + sqrtMs(t.P) + " ms" + tag + ")";
    } else {
      out.Kind = 2;
      out.Line += "already together (" + std::to_string(d2l(t.X)) + " ms" + tag + ")";
    }
    return out;
  }
  // The move opposes the offset and is damped by trust, and by sureness while that is below 0.5.
  // At X 100, trust 0.75 and sure 0.5 or more, f is 0.8875 * -100 = -88.75, sent as -89.
  double f = (0.55 + 0.45 * v) * (-t.X * std::min(1.0, 2 * sure));
  f = std::clamp(f, -260.0, 260.0);
  const int64_t m = jround(f);
  if (labs(m) < 6) {
    out.Kind = std::fabs(t.X) <= 40 && spread <= 70 ? 2 : 0;
    out.Line += "nothing worth moving (" + std::to_string(d2l(t.X)) + " ms" + tag + ")";
    return out;
  }
  // The estimate takes the move as already made, leaving 11.25 in that example. The pending fields
  // let the next Offer grade it.
  t.X = t.X + f;
  t.PendingBand = band;
  t.PendingAt = now;
  t.PendingReading = x;
  t.PendingMove = f;
  out.Move = m;
  out.Kind = 1;
  out.Line += std::string("correction ") + (-m > 0 ? "+" : "") + std::to_string(-m) +
              " ms (trust " + std::to_string(d2i(100 * v)) + "%, sure " +
              std::to_string(d2i(100 * sure)) + "%" + tag + ")";
  return out;
}

}  // namespace

double confidenceOf(const Track& t) {
  return clamp01(3600 / (t.P + 3600));
}

std::string readTag(double readingMs) {
  const int64_t r = jround(readingMs);
  if (r < 0) return "; read " + std::to_string(labs(r)) + " early";
  return "; read " + std::to_string(r) + " late";
}

double SyncBrain::Quality(const ReadingEvidence& ev) {
  const double a = clamp01(ev.score);
  const double b = clamp01(4 * ev.liveliness);
  const double c = clamp01(1 - ev.flatness);
  const double d = clamp01(ev.steadiness);
  // Each factor has a floor, so one poor measure lowers the quality without making it zero. Low
  // liveliness costs the most, down to 0.1^0.8, about 0.16, while 0.25 already counts as full.
  const double p1 = std::pow(0.75 * a + 0.25, 0.7);
  const double p2 = std::pow(0.9 * b + 0.1, 0.8);
  const double p3 = std::pow(0.45 * c + 0.55, 0.5);
  const double p4 = std::pow(0.35 * d + 0.65, 0.5);
  return clamp01(p4 * (p3 * (p2 * p1)));
}

int SyncBrain::BandOf(double q) {
  // Quality 0.79 gives band 3; quality 1 would give 5 and is held to the last band, 4.
  return std::min(d2i(5 * clamp01(q)), kBrainBands - 1);
}

double SyncBrain::Trust(int band) const {
  const auto b = static_cast<size_t>(band);
  // The band must be 0 to 4, as it is used unchecked as an index. The sum stays above 0 because
  // the weights start positive, are only added to or scaled, and are loaded only from 0.01 up.
  return good[b] / (good[b] + bad[b]);
}

void SyncBrain::Learn(int band, bool right) {
  const auto b = static_cast<size_t>(band);
  if (right) {
    good[b] += 1;
  } else {
    bad[b] += 1;
  }
  // Old evidence fades, so the trust can still follow a room that changed.
  if (good[b] + bad[b] > 60) {
    good[b] *= 0.8;
    bad[b] *= 0.8;
  }
}

BrainVerdict SyncBrain::Offer(std::string_view id, int64_t now, double x,
                              const ReadingEvidence& ev) {
  auto it = tracks.find(id);
  if (it == tracks.end()) it = tracks.emplace(std::string(id), Track{}).first;
  Track& t = it->second;
  const double q = clamp01(Quality(ev));
  const int band = BandOf(q);
  // Read before the grading below, so this reading is weighed by the trust held before its own
  // verdict on the last correction.
  const double v = Trust(band);

  if (t.PendingBand >= 0 && now - t.PendingAt < kGradeWithinMs) {
    // The effect shows when the reading lies nearer to the predicted place than to the old one.
    // After a reading of 100 and a move of -89 the prediction is 11, so 30 shows it and 80 does
    // not.
    const bool shown =
        std::fabs(x - t.PendingReading) > std::fabs(x - (t.PendingReading + t.PendingMove));
    const bool byResponse = GradeByResponse && std::fabs(t.PendingMove) >= kShowableMove;
    Learn(t.PendingBand, byResponse ? shown : std::fabs(x) <= kRightWithinMs);
    // A move under 12 ms is too small to tell its effect, so it leaves the count alone.
    if (std::fabs(t.PendingMove) >= kShowableMove) t.Unshown = shown ? 0 : t.Unshown + 1;
    t.PendingBand = -1;
  }

  // Uncertainty grows with the time since the last good reading: 10 s adds 250, and 12 s or more
  // adds 300. Past 90 s the variance is raised to at least 40000, a spread of 200 ms.
  if (t.LastGoodAt > 0) {
    const double s = static_cast<double>(now - t.LastGoodAt) / 1000;
    if (s > 90) {
      t.P = std::max(t.P, 40000.0);
    } else if (s > 0) {
      t.P += 25 * std::min(s, 12.0);
    }
  }
  t.P = std::min(t.P, kNewTrackP);

  const double w = x - t.X;
  // The gate needs a recent, settled estimate. It is never tighter than 36 ms, and at the starting
  // jitter of 60 it is 180 ms. Two minutes after the last good reading it no longer applies, so a
  // device cannot be shut out for good.
  const bool spike = t.LastGoodAt >= 1 && now - t.LastGoodAt < kSpikeWithinMs && t.Accepted >= 2 &&
                     std::fabs(w) > 3 * std::max(t.Jitter, 12.0);
  if (spike) {
    ++t.Rejected;
    // Spikes more than a minute apart do not support each other, so the run and its range begin
    // anew.
    if (now - t.RejAt > kSpikeRunMs) t.RejRun = 0;
    if (t.RejRun == 0) {
      t.RejMin = x;
      t.RejMax = x;
    } else {
      t.RejMin = std::min(t.RejMin, x);
      t.RejMax = std::max(t.RejMax, x);
    }
    ++t.RejRun;
    t.RejAt = now;
    const double span = t.RejMax - t.RejMin;
    // Only the present reading's trust is tested here. At the starting weights bands 0 and 1, with
    // 0.15 and 0.3, cannot complete a re-lock.
    const bool relock =
        v >= 0.35 && ((t.RejRun >= 4 && span <= 140) ||
                      (StepTightAfter > 0 && t.RejRun >= StepTightAfter && span <= StepTightMs));
    if (!relock) {
      BrainVerdict out;
      out.Spike = true;
      out.Kind = 3;
      out.EstMs = jround(t.X);
      out.Line =
          "spike (" + std::to_string(d2l(x)) + " ms, jitter " + std::to_string(d2l(t.Jitter)) + ")";
      out.Trust = v;
      out.Sure = confidenceOf(t);
      return out;
    }
    // The readings agree among themselves, far from the estimate: the device really moved.
    t.X = (t.RejMin + t.RejMax) * 0.5;
    t.P = std::min(std::max(span * span, 1600.0), kNewTrackP);
    t.Jitter = std::max(t.Jitter, 12 + span * 0.5);
    // Two accepted readings let decide act at once and keep the spike gate working around the new
    // place.
    t.Accepted = 2;
    t.LastGoodAt = now;
    t.RejRun = 0;
    return decide(*this, t, now, x, band, v, "re-locked · ");
  }

  // A robust update: a big innovation counts for less, and a reading of a band that has
  // proven itself is believed more.
  double r = 400 * std::pow(1806.25, std::pow(1 - v, 0.8));
  if (t.Accepted >= 2 && v >= 0.35) {
    const double j = 2 * std::max(t.Jitter, 12.0);
    // For a settled track the variance is capped at twice the jitter, squared, but the cap is
    // never under 1600.
    r = std::min(r, std::max(j * j, 1600.0));
  }
  // The weight is 1.5 for a reading on the estimate and falls to 0.02 at the least. A new track's
  // first reading of 100 at trust 0.75 gets a gain k of about 0.9, so the estimate lands near 90.
  const double g = std::max(1.5 / (w * w / r + 1), 0.02);
  const double k = t.P / (r / g + t.P);
  t.X = t.X + k * w;
  // The floor of 4 keeps the gain from dying out, so the track can still follow later readings.
  t.P = std::max((1 - k) * t.P, 4.0);
  t.Jitter = 0.25 * std::fabs(w) + 0.75 * t.Jitter;
  t.LastGoodAt = now;
  ++t.Accepted;
  t.RejRun = 0;
  return decide(*this, t, now, x, band, v, "");
}

void SyncBrain::Applied(std::string_view id, int64_t planned, int64_t sent) {
  const auto it = tracks.find(id);
  if (it == tracks.end() || planned == sent) return;
  // The estimate already holds the planned move, so only the difference is added: planned -89 and
  // sent -50 puts 39 back.
  it->second.X += static_cast<double>(sent - planned);
  it->second.PendingBand = -1;
}

double SyncBrain::ConfidenceOf(std::string_view id) const {
  const Track* t = TrackOf(id);
  return t == nullptr ? 0 : confidenceOf(*t);
}

const Track* SyncBrain::TrackOf(std::string_view id) const {
  const auto it = tracks.find(id);
  return it == tracks.end() ? nullptr : &it->second;
}

void SyncBrain::PersonSet(std::string_view id, int64_t now) {
  auto it = tracks.find(id);
  if (it == tracks.end()) it = tracks.emplace(std::string(id), Track{}).first;
  Track& t = it->second;
  t.X = 0;
  // Variance 1600 makes the track about 0.69 sure, and two accepted readings arm the spike gate at
  // once.
  t.P = 1600;
  t.Accepted = 2;
  t.LastGoodAt = now;
  t.RejRun = 0;
  t.RejAt = 0;
  t.PendingBand = -1;
  t.Unshown = 0;
}

void SyncBrain::Forget(std::string_view id) {
  const auto it = tracks.find(id);
  if (it != tracks.end()) tracks.erase(it);
}

void SyncBrain::NewSong() {
  for (auto& [id, t] : tracks) {
    // Sureness drops to about 0.04, below the default ActConfMin, so a new reading is needed
    // before a move. With at most one accepted reading the spike gate also stays off for the next
    // one.
    t.P = kNewTrackP;
    t.PendingBand = -1;
    t.RejRun = 0;
    t.RejAt = 0;
    t.Accepted = std::min(t.Accepted, 1);
    t.Jitter = std::max(t.Jitter, 60.0);
    t.Unshown = 0;
  }
}

std::string SyncBrain::ToJSON() const {
  auto list = [](const std::array<double, kBrainBands>& w) {
    std::string out = "[";
    for (size_t i = 0; i < w.size(); ++i) {
      if (i > 0) out += ',';
      out += jdoubleString(round3(w[i]));
    }
    return out + "]";
  };
  // SyncBrainFromJSON accepts version 3 alone and otherwise keeps the defaults, so both must
  // change together.
  return "{\"v\":3,\"g\":" + list(good) + ",\"b\":" + list(bad) + "}";
}

SyncBrain SyncBrainFromJSON(std::string_view text) {
  SyncBrain brain;
  if (text.empty()) return brain;
  const auto o = wire::Decode(text);
  if (!o.ok() || optInt(field(*o, "v")) != 3) return brain;
  const wire::Value* g = field(*o, "g");
  const wire::Value* b = field(*o, "b");
  const wire::List* gl = g == nullptr ? nullptr : g->ifList();
  const wire::List* bl = b == nullptr ? nullptr : b->ifList();
  if (gl == nullptr || bl == nullptr || gl->size() != kBrainBands || bl->size() != kBrainBands)
    return brain;
  // A NaN weight would poison every trust it touches, so it ends the copy like any other
  // weight outside the range.
  auto usable = [](double w) { return w >= kWeightFloor && w <= kWeightCeiling; };
  for (size_t band = 0; band < kBrainBands; ++band) {
    const double gw = optDouble(&(*gl)[band], brain.good[band]);
    const double bw = optDouble(&(*bl)[band], brain.bad[band]);
    // Both weights are checked before either is stored, so a band never mixes a loaded weight with
    // a default. Bands before the bad one keep their loaded values, later ones the defaults.
    if (!usable(gw) || !usable(bw)) break;
    brain.good[band] = gw;
    brain.bad[band] = bw;
  }
  return brain;
}

}  // namespace palimbrosa::livesync
