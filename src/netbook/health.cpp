/*
 * Judges from the devices' reports how well they and their shared connection are doing, and picks
 * which device to rest or bring back. Full reports add stall and silence totals to a device's ring
 * of samples, while flips change only its play state. Song opens a window for a song start and
 * Start files how a device began it, so Song has to come first. Tick closes windows that are old
 * enough, counting trouble once per machine, and returns at most one verdict. It never changes
 * Resting itself; MoveRefused takes back its bookkeeping when a rest did not happen.
 */
#include "netbook/health.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

#include "jrt/text.h"
#include "wire/guard.h"
#include "wire/member.h"

namespace palimbrosa::netbook {
namespace {

// Marks of a device that left are used only when it comes back within this.
constexpr int64_t kGoneKeepMs = 600'000;
constexpr size_t kGoneMax = 32;
constexpr size_t kSongsMax = 8;
constexpr size_t kStartsMax = 4;
// A start this late, or one that never began, is bad.
constexpr int64_t kLateStartMs = 500;

// The counted window, and the grace a device has after it entered or came back.
constexpr int64_t kCountWindowMs = 300'000;
constexpr int64_t kSettleGraceMs = 30'000;

// A stop shorter than this is still heard; a device that had this much of a new timeline to
// start and did not is not.
constexpr int64_t kNotPlayingHeardMs = 3000;
constexpr int64_t kTimelineGraceMs = 2000;

// Reason thresholds.
constexpr int64_t kStallWeakMs = 4000;
constexpr int64_t kQuietWeakMs = 10'000;
constexpr int64_t kStallPoorMs = 15'000;
constexpr int64_t kQuietPoorMs = 30'000;
constexpr int kRssiWeakBelow = -77;
constexpr int kLinkWeakMbps = 24;
constexpr int64_t kSilentAfterMs = 35'000;

// Recent windows: the last 3 closed, none older than 20 minutes.
constexpr size_t kRecentMax = 3;
constexpr int64_t kRecentMaxAgeMs = 1'200'000;

// Compares text only, so both the short and the fully written IPv6 form are listed. A loopback
// peer says nothing about which machine a device is, so machine() falls back to the device id for
// it.
bool IsLoopback(std::string_view peer) {
  return peer.starts_with("127.") || peer == "::1" || peer == "0:0:0:0:0:0:0:1";
}

// Texts name a device by its name, or by its id when it has none.
std::string Shown(const Dev& d) {
  return wire::nameOr(d.Name, d.Id);
}

// Playing alone is not enough: a device that plays but is silent out of step neither settles nor
// ends its excuse window.
bool SaysPlayingInStep(const netbook::Report& r) {
  return r.Playing && !r.QuietNow;
}

}  // namespace

// ---- Dev ----

void Dev::sample(int64_t now, int64_t stallRaw, int64_t quietRaw) {
  // Totals going backwards mean a new player page started them again from 0.
  if (prevStallRaw >= 0 && stallRaw < prevStallRaw) stallBase += prevStallRaw;
  if (prevQuietRaw >= 0 && quietRaw < prevQuietRaw) quietBase += prevQuietRaw;
  prevStallRaw = stallRaw;
  prevQuietRaw = quietRaw;
  int at = 0;
  // A full ring overwrites its oldest sample and moves the head on, so slot(0) stays the oldest
  // and slot(sN - 1) the newest.
  if (sN == kSamples) {
    at = sHead;
    sHead = (sHead + 1) % kSamples;
  } else {
    at = slot(sN);
    ++sN;
  }
  sAt[at] = now;
  // The stored total runs on across player pages, less what was excused. Raw totals of 5000 and
  // then 200 give a base of 5000 and a stored 5200, so a difference between two samples stays
  // meaningful.
  sStall[at] = stallRaw + stallBase - excStall;
  sQuiet[at] = quietRaw + quietBase - excQuiet;
}

// Takes the newest total less that of the first sample inside the counted span. Growth before that
// first sample is left out, and a single sample gives 0.
int64_t Dev::countedIn(int64_t now, const std::array<int64_t, kSamples>& column) const {
  if (sN == 0) return 0;
  // The count starts at settledAt or 30 s after settleFrom, whichever is earlier, but never more
  // than 5 minutes back. With settleFrom at 100 000, a settledAt of 112 000 starts it at 112 000,
  // and one of 140 000 starts it at 130 000.
  const int64_t from =
      std::max(now - kCountWindowMs, std::min(settleFrom + kSettleGraceMs, settledAt));
  for (int i = 0; i < sN; ++i) {
    if (sAt[slot(i)] >= from) return std::max<int64_t>(0, column[slot(sN - 1)] - column[slot(i)]);
  }
  return 0;
}

int64_t Dev::StallMsIn(int64_t now) const {
  return countedIn(now, sStall);
}

int64_t Dev::QuietMsIn(int64_t now) const {
  return countedIn(now, sQuiet);
}

// Uses the last sample at or before each end. With samples at 10 000, 20 000 and 30 000, the span
// 15 000 to 32 000 is measured from the first sample to the third. It gives -1 when no held sample
// is as old as a, or when both ends fall on the same sample.
int64_t Dev::stallMsBetween(int64_t a, int64_t b) const {
  int i = -1;
  int j = -1;
  for (int k = 0; k < sN; ++k) {
    if (sAt[slot(k)] <= a) i = k;
    if (sAt[slot(k)] <= b) j = k;
  }
  if (i < 0 || j < 0 || i == j) return -1;
  return std::max<int64_t>(0, sStall[slot(j)] - sStall[slot(i)]);
}

int Dev::LateStarts() const {
  return static_cast<int>(
      std::count_if(starts.begin(), starts.end(), [](const auto& s) { return s.second; }));
}

// ---- Song ----

void Song::endWindow(int64_t now) {
  // The earliest end wins, so a seek after a pause does not lengthen the window; 0 stands for not
  // ended.
  if (EndedAt == 0 || EndedAt > now) EndedAt = now;
}

// ---- Entries ----

Dev& Health::MemberJoin(std::string_view id, std::string_view name, std::string_view ip,
                        bool isHost, bool isMaster, bool canRest, int64_t now, bool fresh) {
  auto it = devs.find(id);
  if (it == devs.end()) {
    it = devs.emplace(std::string(id), Dev{}).first;
    Dev& d = it->second;
    d.Id = std::string(id);
    d.joinedAt = now;
    d.settleFrom = now;
    order.emplace_back(id);
    // The record is taken out whether or not it is still young enough to use.
    std::optional<goneRec> was;
    if (const auto g = gone.find(id); g != gone.end()) {
      was = g->second;
      gone.erase(g);
      std::erase(goneOrder, id);
    }
    if (was && now - was->at <= kGoneKeepMs) {
      d.Kept = (was->flags & kGoneKept) != 0;
      d.NoReturn = (was->flags & kGoneNoReturn) != 0;
      const bool restedAuto = (was->flags & kGoneRestedAuto) != 0;
      // A master's rest survives a short absence; an automatic one only a dropped line.
      if ((was->flags & kGoneResting) != 0 && canRest && !isHost &&
          (!restedAuto || (autoRest && !fresh))) {
        d.Resting = true;
        d.RestedAuto = restedAuto;
        // The rest counts from the return, not from when it first began, and Tick compares this
        // time when it looks for the longest rested device.
        d.RestAt = now;
      }
    }
  }
  // From here on a known device is refreshed as well: name, address, host and master roles are
  // overwritten, while its history, its marks and its join time stay.
  Dev& d = it->second;
  d.Name = std::string(name);
  d.Ip = std::string(ip);
  d.Host = isHost;
  d.Master = isMaster;
  if (canRest) d.CanRest = true;
  return d;
}

void Health::Leave(std::string_view id, int64_t now) {
  const auto it = devs.find(id);
  // The back watch ends with the device's departure, so a later overload is not blamed on a device
  // that is gone.
  if (backId.ok && backId.id == id) backId = {};
  if (it == devs.end()) return;
  const Dev& d = it->second;
  const int64_t flags = (d.Resting ? kGoneResting : 0) | (d.RestedAuto ? kGoneRestedAuto : 0) |
                        (d.NoReturn ? kGoneNoReturn : 0) | (d.Kept ? kGoneKept : 0);
  // The id is copied because erasing the entry destroys what d refers to, and the key is still
  // needed for the order list and the record.
  const std::string key = d.Id;
  devs.erase(it);
  std::erase(order, key);
  if (flags != 0) remember(key, flags, now);
}

// A record that already exists is replaced but keeps its place in goneOrder, so it is dropped by
// when it was first added, not by its latest time.
void Health::remember(std::string_view id, int64_t flags, int64_t at) {
  auto it = gone.find(id);
  if (it == gone.end()) {
    goneOrder.emplace_back(id);
    it = gone.emplace(std::string(id), goneRec{}).first;
  }
  it->second = goneRec{flags, at};
  while (goneOrder.size() > kGoneMax) {
    gone.erase(goneOrder.front());
    goneOrder.erase(goneOrder.begin());
  }
}

// Adds the mark to the flags already remembered and stamps the record with now, which starts its
// 10 minutes again. A device in the book is left alone.
void Health::RememberKept(std::string_view id, int64_t now) {
  if (id.empty() || devs.contains(id)) return;
  const auto it = gone.find(id);
  const int64_t flags = it == gone.end() ? 0 : it->second.flags;
  remember(id, flags | kGoneKept, now);
}

Dev* Health::Entry(std::string_view id) {
  const auto it = devs.find(id);
  return it == devs.end() ? nullptr : &it->second;
}

const Dev* Health::Entry(std::string_view id) const {
  const auto it = devs.find(id);
  return it == devs.end() ? nullptr : &it->second;
}

void Health::RestEnded(std::string_view id, int64_t now) {
  if (Dev* d = Entry(id)) {
    // Clearing the settled time lets afterWord record the next in-step play. The old samples stay
    // in the ring; only the start of the count moves.
    d->settledAt = kNotSettled;
    d->settleFrom = now;
  }
}

// ---- Reports and starts ----

void Health::notePlay(Dev& d, const netbook::Report& r, int64_t now) {
  // The clock is told first because its Since() is read below when the report does not say how
  // long the device has been stopped.
  d.stallClock.Note(r.Playing, now, timelineAt);
  if (r.Playing) return;
  // The device's own figure is preferred: a report at 50 000 that says stopped for 4000 ms gives
  // 46 000. The field keeps its old value during play, and Heard reads it only when the last word
  // was not playing.
  d.NotPlayingSince = r.NotPlayingMs >= 0 ? now - r.NotPlayingMs : d.stallClock.Since();
}

// What a full report and a flip both do once the word is filed.
void Health::afterWord(Dev& d, const netbook::Report& r, int64_t now) {
  d.PlayAt = now;
  if (r.Playing) d.PlayedAt = now;
  if (d.settledAt == kNotSettled && SaysPlayingInStep(r)) d.settledAt = now;
}

void Health::Report(std::string_view id, int64_t now, const netbook::Report& r) {
  Dev* d = Entry(id);
  if (d == nullptr) return;
  notePlay(*d, r, now);
  d->Last = r;
  d->LastAt = now;
  afterWord(*d, r, now);
  d->CanRest = true;
  // Both totals must be known, because -1 in the previous raw totals means that there was no
  // sample yet. excuseReturn has to run before sample, which overwrites the previous totals and
  // the newest sample time it works from.
  if (r.StallMs >= 0 && r.QuietMs >= 0) {
    d->excuseReturn(now, r.StallMs, r.QuietMs);
    d->sample(now, r.StallMs, r.QuietMs);
  }
  // The first in-step word closes the excuse window early. A return at 100 000 that is in step at
  // 112 000 has 12 s to excuse instead of 30.
  if (SaysPlayingInStep(r) && d->retOpen) {
    d->retOpen = false;
    d->retTo = std::min(d->retFrom + kExcuseWindowMs, now);
  }
}

// Needs an earlier full report to amend. It takes no sample and leaves LastAt alone, so flips do
// not keep a device from counting as silent in Reasons.
bool Health::Flip(std::string_view id, int64_t now, const netbook::Report& r) {
  Dev* d = Entry(id);
  if (d == nullptr || !d->Last) return false;
  // Compared before Last is overwritten below; a change of drift alone does not count as a change.
  const bool changed = r.QuietNow != d->Last->QuietNow || r.Playing != d->Last->Playing;
  notePlay(*d, r, now);
  d->Last->QuietNow = r.QuietNow;
  d->Last->Playing = r.Playing;
  d->Last->DriftMs = r.DriftMs;
  afterWord(*d, r, now);
  if (SaysPlayingInStep(r) && d->retOpen) {
    d->retOpen = false;
    d->retTo = std::min(d->retFrom + kExcuseWindowMs, now);
  }
  return changed;
}

void Health::Start(std::string_view id, int64_t seq, int64_t late, bool started, bool midSong) {
  Dev* d = Entry(id);
  if (d == nullptr || midSong) return;
  const bool open = std::any_of(songs.begin(), songs.end(),
                                [&](const netbook::Song& s) { return s.Seq == seq && !s.Closed; });
  // Only an open window takes a start. Word for an unknown sequence, or for one Tick has already
  // judged, is dropped.
  if (!open) return;
  // A second word on the same sequence replaces the verdict but keeps its place in the order, so
  // startOrder and starts hold the same sequences.
  if (!d->starts.contains(seq)) d->startOrder.push_back(seq);
  d->starts[seq] = late >= kLateStartMs || !started;
  while (d->startOrder.size() > kStartsMax) {
    d->starts.erase(d->startOrder.front());
    d->startOrder.erase(d->startOrder.begin());
  }
}

// ---- Song windows and the timeline ----

void Health::Song(int64_t seq, int64_t dueAt) {
  const bool known =
      std::any_of(songs.begin(), songs.end(), [&](const netbook::Song& s) { return s.Seq == seq; });
  // A repeated sequence keeps its first due time and whatever its window has gathered.
  if (known) return;
  songs.push_back(netbook::Song{.Seq = seq, .DueAt = dueAt});
  while (songs.size() > kSongsMax)
    songs.erase(songs.begin());
}

bool Health::Paused(int64_t now) {
  // A window whose song was not due yet never really started: it has nothing to judge.
  const size_t before = songs.size();
  // Windows already due are kept and ended below, so they are still judged on the part that was
  // played.
  std::erase_if(songs, [&](const netbook::Song& s) { return !s.Closed && s.DueAt >= now; });
  for (netbook::Song& s : songs) {
    if (!s.Closed) s.endWindow(now);
  }
  return songs.size() != before;
}

void Health::Seeked(int64_t now) {
  for (netbook::Song& s : songs) {
    // A seek leaves a window that is not due yet open and unended, where a pause would drop it.
    if (!s.Closed && s.DueAt < now) s.endWindow(now);
  }
}

void Health::Timeline(int64_t at, int64_t now) {
  timelineAt = at;
  // The anchor may lie in the future. Taking the earlier time lets play reported between now and
  // the anchor count for the new timeline in Heard.
  timelineSetAt = std::min(at, now);
}

// ---- The automatic-rest switch ----

void Health::SetAuto(bool on) {
  autoRest = on;
  if (on) return;
  // No automatic rest comes back with a returning device once the switch is off.
  for (auto& [id, rec] : gone) {
    // Both rest bits go together, while the kept and no-return marks stay. A master's rest has no
    // automatic bit and passes through unchanged. Devices still in the book go on resting;
    // AutoRested lists them.
    if ((rec.flags & kGoneRestedAuto) != 0) rec.flags &= ~(kGoneResting | kGoneRestedAuto);
  }
}

std::vector<std::string> Health::AutoRested() const {
  std::vector<std::string> ids;
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d != nullptr && d->Resting && d->RestedAuto) ids.push_back(id);
  }
  return ids;
}

// ---- Grades ----

bool Health::Heard(const Dev& d, int64_t now) const {
  if (!d.Last) return true;
  if (d.Last->QuietNow) return false;
  // A stopped device stays heard until all three conditions hold: it stopped at least 3 s ago, its
  // last word is no older than the timeline's anchor, and it had a fair chance to start.
  const bool stoppedLongEnough = !d.Last->Playing && now - d.NotPlayingSince >= kNotPlayingHeardMs;
  const bool wordOfThisTimeline = d.PlayAt >= timelineAt;
  // With the anchor at 100 000, set at 98 000, and the last play at 90 000, a stopped word at 101
  // 000 still leaves the device heard; one at 102 000 uses up the grace.
  const bool hadItsChance =
      d.PlayedAt >= timelineSetAt || d.PlayAt >= timelineAt + kTimelineGraceMs;
  return !(stoppedLongEnough && wordOfThisTimeline && hadItsChance);
}

int Health::Reasons(const Dev& d, int64_t now) const {
  int bits = 0;
  if (d.LateStarts() > 0) bits |= W_LATE;
  if (d.StallMsIn(now) >= kStallWeakMs) bits |= W_STALL;
  if (d.QuietMsIn(now) >= kQuietWeakMs) bits |= W_QUIET;
  // Signal and link speed are weighed on Wi-Fi only, and a value the device could not give raises
  // no reason.
  if (d.Last && d.Last->Transport == TR_WIFI) {
    if (Known(d.Last->Rssi) && d.Last->Rssi < kRssiWeakBelow) bits |= W_SIGNAL;
    if (Known(d.Last->LinkMbps) && d.Last->LinkMbps <= kLinkWeakMbps) bits |= W_LINK;
  }
  // A device that has never sent a full report is not called silent, and neither is a resting one.
  if (!d.Resting && d.CanRest && d.LastAt != 0 && now - d.LastAt > kSilentAfterMs) {
    bits |= W_SILENT;
  }
  return bits;
}

int Health::Grade(const Dev& d, int64_t now) const {
  if (!d.Last && d.starts.empty()) return G_UNKNOWN;
  // Two bad starts among the last four make a device poor even without stall or silence; a single
  // one makes it weak through Reasons.
  if (d.LateStarts() >= 2 || d.StallMsIn(now) >= kStallPoorMs || d.QuietMsIn(now) >= kQuietPoorMs) {
    return G_POOR;
  }
  // A missing report alone does not make a device weak.
  if ((Reasons(d, now) & (W_LATE | W_STALL | W_QUIET | W_SIGNAL | W_LINK)) != 0) return G_WEAK;
  return G_GOOD;
}

// Used to choose whom to rest, so a device with a weak signal that still plays well grades good
// here, though Grade calls it weak.
int troubleGrade(const Dev& d, int64_t now) {
  if (!d.Last && d.starts.empty()) return G_UNKNOWN;
  const int late = d.LateStarts();
  const int64_t stall = d.StallMsIn(now);
  const int64_t quiet = d.QuietMsIn(now);
  if (late >= 2 || stall >= kStallPoorMs || quiet >= kQuietPoorMs) return G_POOR;
  if (late >= 1 || stall >= kStallWeakMs || quiet >= kQuietWeakMs) return G_WEAK;
  return G_GOOD;
}

// Walks from the newest window back, passing over open ones and stopping at the first closed one
// that is too old. The pointers lead into songs and hold only until that list changes.
std::vector<const netbook::Song*> Health::recent(int64_t now) const {
  std::vector<const netbook::Song*> out;
  for (auto it = songs.rbegin(); it != songs.rend() && out.size() < kRecentMax; ++it) {
    if (!it->Closed) continue;
    if (now - it->DueAt > kRecentMaxAgeMs) break;
    out.push_back(&*it);
  }
  return out;
}

int Health::SharedRecent(int64_t now) const {
  const std::vector<const netbook::Song*> r = recent(now);
  return static_cast<int>(std::count_if(r.begin(), r.end(), [](auto s) { return s->Shared(); }));
}

namespace {

template <typename Devs, typename Pred>
bool AnyInOrder(const std::vector<std::string>& order, const Devs& devs, Pred pred) {
  return std::any_of(order.begin(), order.end(), [&](const std::string& id) {
    const auto it = devs.find(id);
    return it != devs.end() && pred(it->second);
  });
}

}  // namespace

// Two shared windows among the recent three mean overloaded. One shared window, a thin one or a
// poor device that is not resting only strains the party, and Tick rests nobody for that.
int Health::Party(int64_t now) const {
  const int shared = SharedRecent(now);
  if (shared >= 2) return P_OVERLOADED;
  if (shared == 1) return P_STRAINED;
  const std::vector<const netbook::Song*> r = recent(now);
  if (std::any_of(r.begin(), r.end(), [](auto s) { return s->Thin(); })) return P_STRAINED;
  if (AnyInOrder(order, devs, [&](const Dev& d) { return !d.Resting && Grade(d, now) == G_POOR; }))
    return P_STRAINED;
  return P_OK;
}

// The bits are independent of each other. A thin window strains the party in Party but sets no bit
// here.
int Health::PartyReasons(int64_t now) const {
  int bits = 0;
  if (SharedRecent(now) >= 1) bits |= PW_SHARED;
  if (AnyInOrder(order, devs, [&](const Dev& d) { return !d.Resting && Grade(d, now) == G_POOR; }))
    bits |= PW_POOR;
  // The party runs on a phone's hotspot.
  if (AnyInOrder(order, devs, [](const Dev& d) {
        return d.Last &&
               (d.Last->Sharing == 1 || (d.Last->Transport == TR_WIFI && d.Last->Metered == 1));
      }))
    bits |= PW_HOTSPOT;
  return bits;
}

// ---- Machines ----

std::map<std::string, std::string, std::less<>> Health::v6Machines() const {
  // All IPv4 line addresses are gathered before any IPv6 line is looked at, since the matching
  // IPv4 device may come later in the order.
  std::set<std::string, std::less<>> v4;
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d == nullptr) continue;
    const std::string& p = d->Peer;
    if (!p.empty() && p.find(':') == std::string::npos && !p.starts_with("127.")) v4.insert(p);
  }
  std::map<std::string, std::string, std::less<>> m;
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d == nullptr) continue;
    const std::string& p = d->Peer;
    if (p.find(':') == std::string::npos || IsLoopback(p)) continue;
    const std::string own = "@" + p;
    std::string& key = m.try_emplace(p, own).first->second;
    // A device reaching the host over IPv6 is the same machine as the line from the IPv4
    // address it claims.
    if (!d->Ip.empty() && v4.contains(d->Ip) && wire::LanIp(d->Ip)) {
      std::string candidate = "@" + d->Ip;
      // When devices behind one IPv6 address claim different IPv4 addresses, the smallest by
      // jrt::Compare wins, whatever the entry order.
      if (key == own || jrt::Compare(candidate, key) < 0) key = std::move(candidate);
    }
  }
  return m;
}

std::string Health::machine(const Dev& d,
                            const std::map<std::string, std::string, std::less<>>& m) {
  // Without a telling address each device counts as a machine of its own; the different prefix
  // keeps ids and addresses apart.
  if (d.Peer.empty() || IsLoopback(d.Peer)) return "#" + d.Id;
  if (d.Peer.find(':') != std::string::npos) {
    if (const auto it = m.find(d.Peer); it != m.end()) return it->second;
  }
  return "@" + d.Peer;
}

int Health::Active() const {
  const auto m = v6Machines();
  // A set of keys, so two devices on the same line address add one machine, and one playing device
  // is enough for it to count.
  std::set<std::string, std::less<>> keys;
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d != nullptr && !d->Resting && !d->Out) keys.insert(machine(*d, m));
  }
  return static_cast<int>(keys.size());
}

optId Health::hotspotId() const {
  // A device that says it is sharing wins over the guess below, which takes the first device whose
  // claimed address another device reports as its gateway.
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d != nullptr && d->Last && d->Last->Sharing == 1) return {id, true};
  }
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d == nullptr || d->Ip.empty()) continue;
    const bool someonesGateway = AnyInOrder(
        order, devs, [&](const Dev& o) { return &o != d && o.Last && o.Last->Gateway == d->Ip; });
    if (someonesGateway) return {id, true};
  }
  return {};
}

std::string Health::Describe(const Dev& d, int64_t now) const {
  std::string s = std::to_string(d.LateStarts()) + " late of its last " +
                  std::to_string(d.StartsN()) + " starts, " + SecondsTenths(d.StallMsIn(now)) +
                  " s stalled and " + SecondsTenths(d.QuietMsIn(now)) +
                  " s silent out of step in 5 min";
  if (d.Last) s += "; " + d.Last->Describe();
  return s;
}

// ---- Automatic rest and bring-back ----

namespace {

// Closing is judged this long after the window was due; its stall is measured over the first
// 40 s of the song at most.
constexpr int64_t kCloseAfterMs = 42'000;
constexpr int64_t kJudgedMs = 40'000;
constexpr int64_t kTroubleStallMs = 1000;
// A party of fewer playing machines is not thinned.
constexpr int kThinFrom = 4;
constexpr int kBackWatchSongs = 3;
// Windows that must close after one automatic move before the next; the back watch in Tick does
// not wait for them.
constexpr int kSongsBetweenMoves = 2;
constexpr int kCleanRunToReturn = 3;
constexpr int64_t kReturnAfterMs = 240'000;

}  // namespace

void Health::closeWindow(size_t i) {
  netbook::Song& w = songs[i];
  w.Closed = true;
  // The judged span ends at the earliest of 40 s after the due time, the next due time and the
  // early end. Due at 100 000, with the next song at 125 000 and a pause at 118 000, it ends at
  // 118 000.
  int64_t end = w.DueAt + kJudgedMs;
  for (const netbook::Song& o : songs) {
    if (o.DueAt > w.DueAt && o.DueAt < end) end = o.DueAt;
  }
  if (w.EndedAt > 0 && w.EndedAt < end) end = w.EndedAt;

  const auto m = v6Machines();
  std::set<std::string, std::less<>> marked;
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    // A device that joined after the song was due could not have started it on time, so it is not
    // judged.
    if (d == nullptr || d->Resting || d->joinedAt > w.DueAt) continue;
    if (d->Last && d->Last->OwnData == 1) continue;
    const std::string key = machine(*d, m);
    if (marked.contains(key)) continue;
    const auto start = d->starts.find(w.Seq);
    const int64_t stall = end > w.DueAt ? d->stallMsBetween(w.DueAt, end) : -1;
    // A device with nothing to judge does not mark its machine, so another device on the same
    // machine can still speak for it. Once one has spoken, the others are skipped.
    if (start == d->starts.end() && stall < 0) continue;
    marked.insert(key);
    ++w.Counted;
    const bool badStart = start != d->starts.end() && start->second;
    // A stall of -1, not measurable, stays below the threshold, so such a device is in trouble
    // only through a bad start.
    if (badStart || stall >= kTroubleStallMs) {
      ++w.Trouble;
      w.Who.push_back(id);
    }
  }
  // The copy is taken after the counting so that it carries the final figures.
  justClosed.push_back(w);
  ++songsSinceMove;
  ++songsSinceBack;
  // Only shared trouble breaks the run; a window with one troubled machine, or a thin one, still
  // lengthens it.
  cleanRun = w.Shared() ? 0 : cleanRun + 1;
}

// Roles are looked at for all devices before mobile data is. A role ends a master's rest as well,
// while own data ends only an automatic one. Nothing is changed here, so the same verdict comes
// again on each Tick until the device no longer rests.
std::optional<TickVerdict> Health::compulsoryReturn() const {
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d == nullptr || !d->Resting) continue;
    const char* role = d->Host     ? " hosts the party"
                       : d->Master ? " holds the deck"
                       : d->Singer ? " has the mic"
                       : d->Kept   ? " is kept playing by the master"
                                   : nullptr;
    if (role != nullptr) {
      return TickVerdict{kTickBack, id,
                         Shown(*d) + role + " now — a resting device cannot, so it plays again"};
    }
  }
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d != nullptr && d->Resting && d->RestedAuto && d->Last && d->Last->OwnData == 1) {
      return TickVerdict{kTickBack, id,
                         Shown(*d) + " streams on its own mobile data now — it loads the hotspot" +
                             " no more, so it plays again"};
    }
  }
  return std::nullopt;
}

// The roles and the own-data case that bar a rest are those for which compulsoryReturn ends one;
// if the two disagreed, a device could be rested and brought back in turn.
bool Health::mayRest(const Dev& d, const optId& hotspot) const {
  if (!d.CanRest || d.Resting || d.Host || d.Master || d.Singer || d.Kept) return false;
  if (hotspot.ok && hotspot.id == d.Id) return false;
  return !(d.Last && d.Last->OwnData == 1);
}

void Health::bookMove(int64_t now) {
  // Keeps the counters from before this move for MoveRefused. There is one level of undo, so a
  // second move overwrites it.
  movedFromSongs = songsSinceMove;
  movedFromAt = lastMoveAt;
  songsSinceMove = 0;
  lastMoveAt = now;
}

TickVerdict Health::Tick(int64_t now) {
  justClosed.clear();
  bool closed = false;
  for (size_t i = 0; i < songs.size(); ++i) {
    if (!songs[i].Closed && now - songs[i].DueAt >= kCloseAfterMs) {
      closeWindow(i);
      closed = true;
    }
  }
  // Worked out after the closing above, so the verdict sees the windows that closed in this very
  // tick.
  lastParty = Party(now);
  if (closed) owed = true;

  // Runs even with automatic rest off. Returning here leaves owed set, so the automatic decision
  // is put off to a later tick, not lost.
  if (std::optional<TickVerdict> back = compulsoryReturn()) return *back;

  if (!autoRest) {
    owed = false;
    return {};
  }
  // At most one decision for each tick in which windows closed.
  if (!owed) return {};
  owed = false;
  // Saved before the watch can change below, so that MoveRefused can put it back.
  undoBackId = backId;
  undoNoReturnId = {};
  const optId hotspot = hotspotId();

  // The back watch: the device last brought back, while fewer than 3 windows closed since.
  if (lastParty == P_OVERLOADED && backId.ok && songsSinceBack < kBackWatchSongs) {
    const std::string id = backId.id;
    // The watch ends here whether or not the device may rest; if it may not, the general choice
    // below still gets its turn.
    backId = {};
    Dev* d = Entry(id);
    // A stepped-out device is rested even below four active machines, because nobody hears it and
    // the room loses nothing.
    if (d != nullptr && mayRest(*d, hotspot) && (d->Out || Active() >= kThinFrom)) {
      undoNoReturnId = {id, true};
      undoNoReturnWas = d->NoReturn;
      d->NoReturn = true;
      bookMove(now);
      return {kTickRest, id,
              "the connection was overloaded again within " + std::to_string(songsSinceBack) +
                  " song(s) of " + Shown(*d) +
                  " coming back — it rests again, until the master brings it back"};
    }
  }

  if (lastParty == P_OVERLOADED) {
    if (songsSinceMove < kSongsBetweenMoves) return {};
    const Dev* d = worst(now, hotspot);
    if (d == nullptr) return {};
    if (!d->Out && Active() < kThinFrom) return {};
    bookMove(now);
    const std::string what =
        d->Out ? " is stepped out (heard by nobody) and in trouble" : " is the most troubled";
    return {kTickRest, d->Id,
            std::to_string(SharedRecent(now)) + " of the last " +
                std::to_string(recent(now).size()) + " songs started badly on " + "2" +
                "+ devices at once — the connection is overloaded; " + Shown(*d) + what + " (" +
                Describe(*d, now) + ")"};
  }

  // Reached only when the party is not overloaded. After a move at 600 000 the earliest return is
  // at 840 000. A return does not reset cleanRun, so the next one needs two more closed windows
  // and another 4 minutes, not three new clean ones.
  if (cleanRun >= kCleanRunToReturn && songsSinceMove >= kSongsBetweenMoves &&
      now - lastMoveAt >= kReturnAfterMs) {
    // The longest rested first; on a tie the earlier in entry order.
    const Dev* back = nullptr;
    for (const std::string& id : order) {
      const Dev* d = Entry(id);
      // Rests made by the master and devices marked NoReturn wait for the master.
      if (d == nullptr || !d->Resting || !d->RestedAuto || d->NoReturn) continue;
      if (back == nullptr || d->RestAt < back->RestAt) back = d;
    }
    if (back != nullptr) {
      bookMove(now);
      // Starts the back watch: an overload before three more windows close sends this device back
      // to rest.
      backId = {back->Id, true};
      songsSinceBack = 0;
      return {kTickBack, back->Id,
              std::to_string(cleanRun) + " songs in a row started well — " + Shown(*back) +
                  " comes back (one at a time)"};
    }
  }
  return {};
}

const Dev* Health::worst(int64_t now, const optId& hotspot) const {
  struct Pick {
    const Dev* d;
    int g;
    int t;
    int64_t stall;
  };
  std::optional<Pick> best;
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d == nullptr || !mayRest(*d, hotspot)) continue;
    const int g = troubleGrade(*d, now);
    const int t = troubleSongs(*d, now);
    // A device that plays well or has no grade is passed over, unless it is stepped out and was
    // listed in a recent troubled window.
    if (g <= 0 && !(d->Out && t > 0)) continue;
    const Pick p{d, g, t, d->StallMsIn(now)};
    // Later entries win full ties, so the comparison lets equals through.
    const auto rank = [](const Pick& x) {
      // Compared from left to right, so a stepped-out device that is merely weak goes before a
      // heard one that is poor. Among otherwise equal devices the one that joined last is picked.
      return std::tuple(x.d->Out, x.g, x.t, x.stall, x.d->joinedAt);
    };
    if (!best || rank(p) >= rank(*best)) best = p;
  }
  return best ? best->d : nullptr;
}

// closeWindow lists one id per troubled machine, so a second device on that machine gets no count
// from the same window.
int Health::troubleSongs(const Dev& d, int64_t now) const {
  int n = 0;
  for (const netbook::Song* s : recent(now)) {
    if (std::find(s->Who.begin(), s->Who.end(), d.Id) != s->Who.end()) ++n;
  }
  return n;
}

// Has to come before the next Tick, which may overwrite the saved values.
void Health::MoveRefused() {
  songsSinceMove = movedFromSongs;
  lastMoveAt = movedFromAt;
  backId = undoBackId;
  if (undoNoReturnId.ok) {
    if (Dev* d = Entry(undoNoReturnId.id)) {
      d->NoReturn = undoNoReturnWas;
    } else if (const auto g = gone.find(undoNoReturnId.id); g != gone.end() && !undoNoReturnWas) {
      // The device may have left since the verdict, in which case its mark lives on in the
      // remembered flags and is cleared there, unless it had the mark before.
      g->second.flags &= ~kGoneNoReturn;
    }
  }
  undoNoReturnId = {};
  // Lets the next Tick decide again without waiting for another window to close.
  owed = true;
}

bool Health::AnyRestable(int64_t now) const {
  const Dev* d = worst(now, hotspotId());
  // Applies the same floor of four machines as Tick, but not the spacing between moves.
  return d != nullptr && (d->Out || Active() >= kThinFrom);
}

// ---- The room speaker ----

namespace {

// A playing device with unknown drift scores 600 001 and so loses to a known drift of up to 600
// 000, yet it beats a stopped device with a drift of 20, which scores 1 000 020.
constexpr int64_t kUnknownDriftScore = 600'001;
constexpr int64_t kNotPlayingScore = 1'000'000;

bool OutOfTheRoom(const Dev& d) {
  return d.Resting || d.Out || d.Singer;
}

}  // namespace

optId Health::roomSpeaker(std::string_view previous, int64_t now) const {
  const Dev* winner = nullptr;
  int64_t best = 0;
  bool previousStays = false;
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d == nullptr || OutOfTheRoom(*d)) continue;
    if (!d->Last) return {};  // the room may hear it
    if (!d->Last->QuietNow) {
      // One device that the room hears, or may hear, settles it: no speaker is needed. The choice
      // is therefore only among devices that are silent out of step.
      if (Heard(*d, now)) return {};
      continue;  // plays nothing the room could hear
    }
    // Widened before taking the absolute value, since the most negative 32-bit number has no
    // positive counterpart in 32 bits.
    const int64_t drift =
        !Known(d->Last->DriftMs) ? kUnknownDriftScore : std::abs(int64_t{d->Last->DriftMs});
    const int64_t score = drift + (d->Last->Playing ? 0 : kNotPlayingScore);
    // Equal scores go to the smaller id, so the choice does not depend on who entered first.
    if (winner == nullptr || score < best || (score == best && jrt::Compare(id, winner->Id) < 0)) {
      winner = d;
      best = score;
    }
    if (!previous.empty() && id == previous && d->Last->Playing) previousStays = true;
  }
  // A previous speaker that still plays is kept even when another scores better, which avoids
  // needless switching. This is checked only after the whole walk, because a later device may turn
  // out to be heard.
  if (previousStays) return {std::string(previous), true};
  if (winner == nullptr) return {};
  return {winner->Id, true};
}

// Puts the room's state into one string that can be compared: id, heard or not, out of the room or
// not, then the speaker. A heard device a and an unheard, resting b give "a+ b-x|null".
std::string Health::RoomPicture(std::string_view speaker, int64_t now) const {
  std::string s;
  for (const std::string& id : order) {
    const Dev* d = Entry(id);
    if (d == nullptr) continue;
    s += id;
    s += Heard(*d, now) ? '+' : '-';
    s += OutOfTheRoom(*d) ? 'x' : ' ';
  }
  const optId sp = roomSpeaker(speaker, now);
  s += "|";
  s += sp.ok ? sp.id : "null";
  return s;
}

}  // namespace palimbrosa::netbook
