// The host's listening rounds end to end: a host on loopback with a hand-moved clock, scripted
// phones R (the reference), B and C on their own 127.0.0.x addresses sending real "env" lines,
// and a listener that records the windows, the corrections and the reports. This PC has no ear
// (HostHasEar false), so the rounds never wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_peers.h"
#include "livesync/envelope.h"
#include "livesync/facts.h"
#include "party/host.h"
#include "party/timing_lines.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_live_test {

// The id under which the host itself appears among the devices: as a reference, as the owner of an
// envelope and as a key in the corrections.
constexpr const char* kHostId = "pc-00000000000000aa";
// At 5 ms a value this is 10020 ms, just enough to cover the default window of 10000 ms.
constexpr size_t kValues = 2004;
constexpr int kBLate = 8;  // values: about 40 ms

// Stands in for the PC's own side of the rounds and records what the host tells it. ear and
// ownNudge are atomic, and the lists are read under mu or through the Copy, Count and WaitFor
// helpers, because the host can call in from other threads while the test body reads.
class LiveListener : public NotingListener, public HostEarListener {
 public:
  bool HostHasEar() override { return ear.load(); }
  int64_t HostOwnNudgeMs() override { return ownNudge.load(); }
  void OnListenWindow(int64_t t0, int32_t ms, const std::string& ref, bool) override {
    add(windows, std::to_string(t0) + "/" + std::to_string(ms) + "/" + ref);
  }
  void OnLiveReport(const std::string& text) override { add(reports, text); }
  // The half is applied before the call returns, so a host that then reads HostOwnNudgeMs finds
  // +15 where it sent +30. The message about this PC's leash in a later case rests on that.
  void OnCalAdj(const MsById& adj) override {
    std::lock_guard lock(mu);
    adjs.push_back(adj);
    // This PC does only half of what it is sent, as a leash would.
    if (auto own = adj.find(kHostId); own != adj.end()) ownNudge.fetch_add(own->second / 2);
  }

  std::atomic<bool> ear{false};
  std::atomic<int64_t> ownNudge{0};
  std::vector<std::string> windows;
  std::vector<std::string> reports;
  std::vector<MsById> adjs;
};

// A music-like envelope: a beat every 100 values with some texture between, then shifted so
// that the device hears it late by the given number of values.
std::vector<float> Music(size_t n, int late) {
  // The 64 spare values leave room on both sides of the copy below: i + 32 - late stays inside src
  // for a late between -32 and 32.
  std::vector<float> src(n + 64);
  // The fixed seed gives the same values on every call, so two envelopes differ only by their
  // shift. With a seed that varied, the noise of two phones would no longer match. The unsigned
  // multiplication wraps, which is well defined.
  uint32_t x = 12345;
  for (size_t i = 0; i < src.size(); ++i) {
    x = x * 1103515245u + 12345u;
    const float noise = static_cast<float>((x >> 16) & 0xff) / 255.0f;
    // The two pulse trains have periods of 100 and 37 values, which share no factor, so together
    // they repeat only after 3700 values. That is longer than an envelope of kValues, so a shift
    // by one whole beat does not fit as well as the true one.
    src[i] = 0.15f + 0.25f * noise + ((i % 100) < 6 ? 0.6f : 0.0f) + ((i % 37) < 2 ? 0.3f : 0.0f);
  }
  std::vector<float> out(n);
  // With late 8, out[i] is src[i + 24], so what an on-time device has at index i stands at i + 8
  // here, 40 ms later.
  for (size_t i = 0; i < n; ++i)
    out[i] = src[i + 32 - static_cast<size_t>(late)];
  return out;
}

std::string Data(const std::vector<float>& env) {
  return livesync::Encode(livesync::Quantise(env));
}

wire::Object Env(int64_t t0, const std::string& data) {
  return wire::Object{{"type", "env"}, {"t0", t0}, {"data", data}};
}

// Three scripted phones on one host. Their lines travel over real connections, so a case needs
// Barrier or an answer before it looks at the host. The round's state is guarded by Live().mu:
// cases hold it just for reading or planting values, or for host calls that expect it held, and
// let it go before they start a round or wait for a peer.
class HostLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The racing case below shares these joins; a late welcome there is no fault of its own.
    r = f.Join("127.0.0.2", "R", wire::Object{{"name", "R"}}, racing::kDeadlockAfter);
    b = f.Join("127.0.0.3", "B", wire::Object{{"name", "B"}}, racing::kDeadlockAfter);
    c = f.Join("127.0.0.4", "C", wire::Object{{"name", "C"}}, racing::kDeadlockAfter);
    ASSERT_TRUE(r && b && c) << racing::Deadlock("a welcome");
  }
  liveRound& Live() { return HostProbe::Live(*f.host); }
  // Copies the round's envelopes as "id:count" strings under the lock, so the result can be
  // compared after it is released. It is empty both before the first envelope is accepted and
  // after the round is solved.
  std::vector<std::string> Held() {
    std::lock_guard lock(Live().mu);
    std::vector<std::string> ids;
    for (const auto& [id, env] : Live().envs)
      ids.push_back(id + ":" + std::to_string(env.size()));
    return ids;
  }
  // Every line a peer sent before this is handled once its pong is back.
  static void Barrier(Peer& p) {
    // This covers the lines of this one peer only. Each connection is read on its own, so a case
    // that waits for R and B needs a barrier for both.
    p.Say(wire::Object{{"type", "ping"}, {"t0", 1}});
    ASSERT_TRUE(p.NextOf("pong"));
  }
  // The three zeros ask for the defaults: a 10000 ms window, a lag of 600 ms and a lead of 900 ms.
  // The returned t0 names the round, and an envelope must carry it to be taken. The check is an
  // EXPECT because a function that returns a value cannot use ASSERT.
  int64_t Open() {
    EXPECT_TRUE(f.host->HostLiveStart("R", false, 0, 0, 0));
    return f.host->LiveRoundInFlight();
  }
  // The "cal_adj" that reached every peer, the same everywhere.
  wire::Object CalAdjEverywhere() {
    // Each call takes one "cal_adj" from each of the three phones, so a case with several rounds
    // should call it once for each, or a later call would read an earlier round's line.
    std::optional<wire::Object> first = r->NextOf("cal_adj");
    EXPECT_TRUE(first);
    if (!first) return {};
    for (Peer* p : {b.get(), c.get()}) {
      std::optional<wire::Object> other = p->NextOf("cal_adj");
      EXPECT_TRUE(other);
      if (other) {
        EXPECT_EQ(wire::Encode(*other), wire::Encode(*first));
      }
    }
    return *first;
  }
  // Keeps two outcomes apart: "{}" is a round that moves nobody, while "none" means the line
  // carried no "adj" object at all.
  std::string Adj(const wire::Object& calAdj) {
    const wire::Object* adj = wire::OptObject(&calAdj, "adj");
    return adj ? wire::Encode(*adj) : "none";
  }
  // The tune has been handled when this returns, so the next statement may read its effect. The
  // type is added with emplace, which leaves a "type" already given in extra as it is.
  void SayTune(Peer& p, wire::Object extra) {
    extra.emplace("type", "tune");
    p.Say(extra);
    Barrier(p);
  }

  // Declared before the peers and so destroyed after them: the phones go away while the host still
  // exists.
  HostFixtureOf<LiveListener> f;
  std::unique_ptr<Peer> r, b, c;
};

TEST_F(HostLive, ARoundOpensForEveryoneAndSolvesOnItsDeadlineWithoutTheSilentOne) {
  const int64_t opened = f.clock.NowMs();
  const int64_t t0 = Open();
  EXPECT_EQ(t0, opened + 900);
  for (Peer* p : {r.get(), b.get(), c.get()}) {
    std::optional<wire::Object> listen = p->NextOf("listen");
    ASSERT_TRUE(listen);
    EXPECT_EQ(wire::Encode(*listen),
              wire::Encode(wire::Object{
                  {"type", "listen"}, {"t0", t0}, {"ms", 10000}, {"ref", "R"}, {"quiet", false}}));
  }
  EXPECT_EQ(f.events.Copy(f.events.windows),
            std::vector<std::string>{std::to_string(t0) + "/10000/R"});

  r->Say(Env(t0, Data(Music(kValues, 0))));
  b->Say(Env(t0, Data(Music(kValues, kBLate))));
  Barrier(*r);
  Barrier(*b);
  EXPECT_EQ(Held(), (std::vector<std::string>{"B:2004", "R:2004"}));

  // C has sent nothing, so only the deadline can end the round. It falls 13400 ms after the
  // opening: 900 of lead, 10000 of window and 2500 beyond its end. One millisecond earlier the
  // round must still be in flight and nobody told.
  f.Advance(13399);
  EXPECT_EQ(f.host->LiveRoundInFlight(), t0);
  EXPECT_FALSE(r->NextOf("cal_adj", 50ms));
  f.Advance(1);
  EXPECT_EQ(f.host->LiveRoundInFlight(), 0);
  const wire::Object calAdj = CalAdjEverywhere();
  // Eight values of 5 ms make 40. A device that is late gets a positive correction. The reference
  // and the silent C have no entry, rather than an entry of zero.
  EXPECT_EQ(Adj(calAdj), R"({"B":40})");
  const livesync::SyncFacts facts =
      livesync::ParseSyncFacts(wire::OptString(&calAdj, "report", ""));
  EXPECT_EQ(facts.text,
            "B: was 40 ms late → moved ✓\n"
            "R: reference ✓\n"
            "Host PC: this PC is not listening (its microphone is off) — not measured\n"
            "C: didn't answer — is Palimbrosa open on it? ⚠\n"
            "\nRun it again to confirm; a second pass should say ✓ everywhere.");
  EXPECT_EQ(f.host->LiveLastRef(), std::make_pair(std::string("R"), true));
}

TEST_F(HostLive, TheLastExpectedEnvelopeSolvesAtOnceAndTheReportCountsWhatItHeard) {
  const int64_t t0 = Open();
  r->Say(Env(t0, Data(Music(kValues, 0))));
  b->Say(Env(t0, Data(Music(kValues, kBLate))));
  // With no ear on this PC the round expects three envelopes, so this one completes it, and the
  // answer comes although the clock has not moved since the opening.
  c->Say(Env(t0, Data(Music(kValues, 0))));
  const wire::Object calAdj = CalAdjEverywhere();
  EXPECT_EQ(f.host->LiveRoundInFlight(), 0);
  EXPECT_EQ(Adj(calAdj), R"({"B":40})");
  const std::string report = wire::OptString(&calAdj, "report", "");
  const livesync::SyncFacts facts = livesync::ParseSyncFacts(report);
  // The reference is not counted among the heard: B and C make 2. Only B is moved, and the
  // residual is the 40 ms it was off.
  EXPECT_EQ(facts.heard, 2);
  EXPECT_EQ(facts.moved, 1);
  EXPECT_EQ(facts.residual, 40);
  EXPECT_FALSE(facts.voided);
  EXPECT_EQ(facts.text,
            "B: was 40 ms late → moved ✓\n"
            "C: already together ✓\n"
            "R: reference ✓\n"
            "Host PC: this PC is not listening (its microphone is off) — not measured\n"
            "\nRun it again to confirm; a second pass should say ✓ everywhere.");
  // The phones can have their line before the listener has been called, so the case waits for the
  // report before it reads the recorded corrections.
  EXPECT_TRUE(f.events.WaitFor(f.events.reports, "C: already together ✓"));
  std::lock_guard lock(f.events.mu);
  ASSERT_EQ(f.events.adjs.size(), 1u);
  EXPECT_EQ(f.events.adjs[0], (MsById{{"B", 40}}));
}

TEST_F(HostLive, TheOpeningsLimitsAndWhoMayAskForARound) {
  struct Row {
    int32_t ms, lag;
    int64_t lead;
    int32_t wantMs, wantLag;
    int64_t wantLead;
  } rows[] = {
      {0, 0, 0, 10000, 600, 900},
      {25000, 3000, 20000, 20000, 2000, 15000},
      {100, -5, -1, 100, 600, 900},
  };
  // Zero or less picks the default, and larger values are cut to 20000 ms of window, 2000 ms of
  // lag and 15000 ms of lead. A window as short as 100 ms is kept. Each pass also replaces the
  // round of the pass before, and its lock ends with the pass, before the next start.
  for (const Row& row : rows) {
    const int64_t opened = f.clock.NowMs();
    ASSERT_TRUE(f.host->HostLiveStart("R", true, row.ms, row.lag, row.lead));
    std::lock_guard lock(Live().mu);
    EXPECT_EQ(Live().t0, opened + row.wantLead) << row.ms;
    EXPECT_EQ(Live().windowMs, row.wantMs);
    EXPECT_EQ(Live().maxLagMs, row.wantLag);
  }

  // Idle-only does not replace a round; the deck holder's start does, and the old round's
  // envelopes are ignored.
  const int64_t old = f.host->LiveRoundInFlight();
  EXPECT_FALSE(f.host->HostLiveStartIdle("R", false, 0, 0, 0));
  EXPECT_EQ(f.host->LiveRoundInFlight(), old);
  // t0 is the clock plus the lead, so without this step the new round would have the same t0 as
  // the old one, and the envelope sent for the old round would be taken.
  f.clock.Advance(5);
  ASSERT_TRUE(f.host->HostLiveStart("R", false, 0, 0, 0));
  r->Say(Env(old, Data(Music(kValues, 0))));
  Barrier(*r);
  EXPECT_TRUE(Held().empty());

  // "cmd_live" from a member without the deck does nothing; from the deck holder it opens a
  // round with the defaults for what is 0 or less, and R is the reference.
  const int64_t before = f.host->LiveRoundInFlight();
  b->Say(wire::Object{{"type", "cmd_live"}, {"ms", 0}, {"lag", -5}});
  Barrier(*b);
  EXPECT_EQ(f.host->LiveRoundInFlight(), before);
  ASSERT_TRUE(f.host->HostHandDeck("R"));
  // Moves the clock so that the round R opens cannot be mistaken for the one already in flight,
  // whose t0 would otherwise be equal.
  f.clock.Advance(7);
  const int64_t asked = f.clock.NowMs();
  r->Say(wire::Object{{"type", "cmd_live"}, {"ms", 0}, {"lag", -5}});
  Barrier(*r);
  std::lock_guard lock(Live().mu);
  EXPECT_EQ(Live().t0, asked + 900);
  EXPECT_EQ(Live().windowMs, 10000);
  EXPECT_EQ(Live().maxLagMs, 600);
  EXPECT_EQ(Live().refId, "R");
  EXPECT_FALSE(Live().ours);
}

TEST_F(HostLive, ADroppedEnvelopeLeavesTheRoundWaiting) {
  const int64_t t0 = Open();
  const std::string good = Data(Music(kValues, 0));
  struct Row {
    const char* what;
    wire::Object line;
  } rows[] = {
      {"t0 + 1", Env(t0 + 1, good)},
      {"t0 - 1", Env(t0 - 1, good)},
      {"65 537 bytes", Env(t0, good + std::string(65537 - good.size(), '-'))},
      {"no values", Env(t0, "====")},
      {"8 001 values", Env(t0, livesync::Encode(std::vector<uint8_t>(8001, 9)))},
      {"c0 too early", wire::Object{{"type", "env"}, {"t0", t0}, {"data", good}, {"c0", t0 - 6}}},
  };
  // Each row breaks one rule and keeps the rest good, so that rule alone explains the drop: the
  // exact t0, at most 65536 bytes of data, at least one value and at most 8000. In the last row c0
  // is 6 ms before t0, one more than the 5 ms early that AlignEnvelope still accepts.
  for (const Row& row : rows) {
    r->Say(row.line);
    Barrier(*r);
    EXPECT_TRUE(Held().empty()) << row.what;
  }
  // 65 536 bytes of which most are skipped still decode to values.
  std::string padded = good + std::string(65536 - good.size(), '-');
  r->Say(Env(t0, padded));
  Barrier(*r);
  EXPECT_EQ(Held(), std::vector<std::string>{"R:2004"});

  // A stepped-out member's envelope, and any after the solve, are ignored.
  b->Say(wire::Object{{"type", "step"}, {"out", 1}});
  b->Say(Env(t0, good));
  Barrier(*b);
  EXPECT_EQ(Held(), std::vector<std::string>{"R:2004"});
  // Only R has an accepted envelope, so the round ends on its deadline. C's envelope then carries
  // the right t0 but finds no round in flight, and nothing is stored.
  f.Advance(13400);
  ASSERT_TRUE(r->NextOf("cal_adj"));
  c->Say(Env(t0, good));
  Barrier(*c);
  EXPECT_TRUE(Held().empty());
}

TEST(HostLiveAlign, AnEnvelopeIsShiftedToTheWindowsStart) {
  const std::vector<float> values = {1, 2, 3, 4};
  struct Row {
    int64_t d;
    std::optional<std::vector<float>> want;
  } rows[] = {
      {0, values},
      {2, values},  // under half a value
      {3, std::vector<float>{1, 1, 2, 3, 4}},
      {-5, std::vector<float>{2, 3, 4}},
      {-6, std::nullopt},
      {501, std::nullopt},
  };
  // The start is off by d ms, which is rounded to whole values of 5 ms: 2 ms is no value, 3 ms is
  // one. A late start is filled at the front with copies of the first value, an early one loses
  // values from the front. Beyond 5 ms early or 500 ms late there is no result.
  for (const Row& row : rows)
    EXPECT_EQ(AlignEnvelope(values, 1000, 1000 + row.d), row.want) << row.d;
  const std::optional<std::vector<float>> far = AlignEnvelope(values, 1000, 1500);
  // 500 ms is the last start accepted: 100 values of filling before the 4 real ones make 104.
  ASSERT_TRUE(far);
  EXPECT_EQ(far->size(), 104u);
  EXPECT_EQ(AlignEnvelope({5}, 1000, 995), std::nullopt);  // nothing would be left
  std::vector<float> full(8000);
  for (size_t i = 0; i < full.size(); ++i)
    full[i] = static_cast<float>(i);
  // The result never outgrows 8000 values here: 10 ms puts two values in front, and the last two
  // fall off the end, so the back is 7997 instead of 7999.
  const std::optional<std::vector<float>> shifted = AlignEnvelope(full, 0, 10);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->size(), 8000u);
  EXPECT_EQ((*shifted)[1], 0.0f);
  EXPECT_EQ(shifted->back(), 7997.0f);
  // The distance between these two starts does not fit in an int64_t, so it has to be refused
  // without relying on a plain signed subtraction, whose overflow is undefined.
  EXPECT_EQ(AlignEnvelope({1}, INT64_MIN, INT64_MAX), std::nullopt);
}

TEST_F(HostLive, JudgingKeepsOffsetsUpTo500AndFoldsThoseUnderTheFloor) {
  // Builds a reading good enough in score and liveliness that the size of its offset alone decides
  // what happens to it.
  auto reading = [](const std::string& id, int64_t adj) {
    livesync::Reading x = livesync::NewReading(id);
    x.Usable = true;
    x.AdjMs = adj;
    x.LagMs = static_cast<double>(adj);
    x.Score = 0.9;
    x.Liveliness = 0.5;
    return x;
  };
  wire::PlaybackState file = wire::FileState("t", "f1", 1, "192.168.1.10", 8080, true, 0, 0, 1);
  wire::PlaybackState song = wire::YtState("dQw4w9WgXcQ", "t", true, 0, 0, 1);
  struct Row {
    int64_t adj;
    int64_t floor;
    bool usable;
    int64_t want;
  } rows[] = {
      {500, 0, true, 500},
      {-500, 0, true, -500},
      {501, 0, false, livesync::kNone},
      {11, Host::roundFloor(file), true, 0},
      {12, Host::roundFloor(file), true, 12},
      {34, Host::roundFloor(song), true, 0},
      {35, Host::roundFloor(song), true, 35},
  };
  // An offset beyond 500 either way makes the reading unusable and its AdjMs kNone. One smaller
  // than the floor stays usable but becomes 0, and one equal to the floor is kept: for the file 11
  // is folded and 12 is not, for the song 34 is folded and 35 is not. The function expects
  // Live().mu to be held, and the lock lasts through the checks.
  for (const Row& row : rows) {
    const std::vector<livesync::Reading> in = {reading("R", 0), reading("X", row.adj)};
    std::lock_guard lock(Live().mu);
    const std::vector<livesync::Reading>& out =
        f.host->combinedReadingsLocked(in, "R", row.floor, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].Usable, row.usable) << row.adj;
    EXPECT_EQ(out[1].AdjMs, row.want) << row.adj;
    EXPECT_EQ(out[1].Liveliness, -1);
    EXPECT_EQ(out[0].Liveliness, 0.5);  // the reference stays as it was
  }
  // A device's fine by ear counts against the reference's.
  SayTune(*b, wire::Object{{"nu", 0}, {"fn", 10}});
  const std::vector<livesync::Reading> in = {reading("R", 0), reading("B", 30)};
  std::lock_guard lock(Live().mu);
  EXPECT_EQ(f.host->combinedReadingsLocked(in, "R", 0, 0)[1].AdjMs, 40);
}

TEST_F(HostLive, AMembersAnswerToItsCorrectionTeachesTheBrainWhatItDid) {
  auto br = std::make_shared<Brain>();
  br->Use([](livesync::SyncBrain& sb) { sb.tracks["B"].X = 100; });
  f.host->SetBrain(br);
  auto trackX = [&] {
    double x = 0;
    br->Use([&](livesync::SyncBrain& sb) { x = sb.tracks["B"].X; });
    return x;
  };
  // Plants a correction of +40 ms in the round's book as if it had gone to B at the given time. B
  // answers it with a tune line that carries "ca" 1, and what B did is the change in its nu since
  // the tune before.
  auto sent = [&](int64_t at) {
    std::lock_guard lock(Live().mu);
    Live().corr["B"] = sentCorr{40, 0, at, true, 1, true, "R"};
  };
  const std::string said =
      "🎚 B was sent +40 ms and did +20 ms (its leash or lock) — the brain follows what was "
      "done";

  // An answer counts up to 4000 ms after the sending. At 4001 ms it is an ordinary tune and
  // teaches nothing, while further down one at exactly 4000 ms is still taken.
  sent(f.clock.NowMs() - 4001);
  SayTune(*b, wire::Object{{"nu", 20}, {"ca", 1}});
  EXPECT_EQ(f.events.Count(f.events.syncLines, "was sent"), 0);

  // Puts B's nudge back to 0 without answering anything, so that the next answer is measured from
  // 0.
  SayTune(*b, wire::Object{{"nu", 0}});
  sent(f.clock.NowMs());
  // Since nu is out of range, neither flag has an effect: "ca" answers no correction, and "pm"
  // does not mark B's sound as moved.
  SayTune(*b, wire::Object{{"nu", 801}, {"ca", 1}, {"pm", 1}});  // ignored whole
  EXPECT_EQ(f.events.Count(f.events.syncLines, "was sent"), 0);
  EXPECT_FALSE(HostProbe::WireQuiet(*f.host, "B"));
  SayTune(*b, wire::Object{{"nu", 40}, {"ca", 1}});  // exactly what it was sent
  EXPECT_EQ(f.events.Count(f.events.syncLines, "was sent"), 0);
  EXPECT_EQ(trackX(), 100);

  SayTune(*b, wire::Object{{"nu", 0}});
  sent(f.clock.NowMs() - 4000);
  SayTune(*b, wire::Object{{"nu", 20}, {"ca", 1}});
  EXPECT_EQ(f.events.Count(f.events.syncLines, said), 1);
  // B did 20 of the 40, so the 20 left undone are added to its track: 100 becomes 120. After the
  // exact answer above nothing was left, and X stayed at 100.
  EXPECT_EQ(trackX(), 120);
  SayTune(*b, wire::Object{{"nu", 30}, {"ca", 1}});  // the entry was taken by the first answer
  EXPECT_EQ(f.events.Count(f.events.syncLines, "was sent"), 1);

  // This PC's own correction: the leash did half of it.
  br->Use([&](livesync::SyncBrain& sb) { sb.tracks[kHostId].X = 0; });
  // The same rule for the host itself, with no line to wait for: the listener does 15 of the 30
  // during the call, so the track goes from 0 to 15.
  f.host->liveCalAdj(MsById{{kHostId, 30}}, "", br);
  EXPECT_EQ(
      f.events.Count(f.events.syncLines,
                     "🎚 this PC was sent +30 ms and did +15 ms (its leash or lock) — the "
                     "brain follows what was done"),
      1);
  br->Use([&](livesync::SyncBrain& sb) { EXPECT_EQ(sb.tracks[kHostId].X, 15); });
}

TEST_F(HostLive, AReferenceWhoseSoundMovesVoidsTheWindowAnotherLosesOnlyItsEnvelope) {
  int64_t t0 = Open();
  // R is the reference of the round in the air, so its "pm" spoils every comparison in it. The
  // phones still send good envelopes afterwards, yet the round must move nobody.
  SayTune(*r, wire::Object{{"nu", 0}, {"pm", 1}});
  EXPECT_EQ(
      f.events.Count(f.events.syncLines,
                     "🧠 R's sound path moved — it is the rounds' reference: the brain and "
                     "the rounds start over, the window in the air is dropped"),
      1);
  ASSERT_TRUE(HostProbe::WireQuiet(*f.host, "R"));
  EXPECT_EQ(HostProbe::WireQuiet(*f.host, "R")->reason, "its sound moved");
  r->Say(Env(t0, Data(Music(kValues, 0))));
  b->Say(Env(t0, Data(Music(kValues, kBLate))));
  c->Say(Env(t0, Data(Music(kValues, 0))));
  wire::Object calAdj = CalAdjEverywhere();
  EXPECT_EQ(Adj(calAdj), "{}");
  // The report starts with a line of counts, and its last field, 1, marks a voided round. The
  // literal is split after "\x02" because a hex escape takes in every hex digit that follows, so
  // the 0 would become part of it.
  EXPECT_EQ(wire::OptString(&calAdj, "report", ""),
            "\x02"
            "0,0,0,0,0,0,1\nThe sound moved while the phones listened — listening again.");
  EXPECT_TRUE(f.events.WaitFor(
      f.events.syncLines,
      "🧠 the listening window recorded across the master's sound-path move is dropped"));

  // Gives the second round a t0 of its own, so that no envelope can fit both rounds.
  f.clock.Advance(10);
  t0 = Open();
  // B is not the reference, so the round goes on without it. Its envelope is left out and the
  // report treats it as silent, while C is still measured, which makes heard 1.
  SayTune(*b, wire::Object{{"nu", 0}, {"pm", 1}});
  EXPECT_EQ(f.events.Count(f.events.syncLines,
                           "🧠 B's sound path moved — the brain and the rounds forget it, and "
                           "believe its next readings"),
            1);
  r->Say(Env(t0, Data(Music(kValues, 0))));
  b->Say(Env(t0, Data(Music(kValues, kBLate))));
  c->Say(Env(t0, Data(Music(kValues, 0))));
  calAdj = CalAdjEverywhere();
  EXPECT_EQ(Adj(calAdj), "{}");
  const livesync::SyncFacts facts =
      livesync::ParseSyncFacts(wire::OptString(&calAdj, "report", ""));
  EXPECT_EQ(facts.heard, 1);
  EXPECT_NE(facts.text.find("B: didn't answer"), std::string::npos) << facts.text;
  EXPECT_NE(facts.text.find("C: already together ✓"), std::string::npos) << facts.text;

  // With no round in the air, the deck holder (this PC) is the reference before any round.
  {
    // An empty refId stands for a host that has not had a round yet. The lock has its own block so
    // that it is released before PathMoved is called.
    std::lock_guard lock(Live().mu);
    Live().refId.clear();
  }
  f.host->PathMoved(kHostId);
  EXPECT_EQ(f.events.Count(f.events.syncLines,
                           "🧠 this PC's sound path moved — it is the master (the rounds' "
                           "reference): the brain and the rounds start over"),
            1);
}

TEST_F(HostLive, AStageCallKeepsThisPCsRoundsOffButNotTheDeckHolders) {
  wire::KarStage call;
  call.Seq = 3;
  call.EndHostMs = f.clock.NowMs() + 5000;
  HostProbe::SetStageCall(*f.host, call);
  EXPECT_TRUE(f.host->StageCountingDown());
  // Both ways of starting from this PC are refused while the countdown runs, and the two refusals
  // leave a single note.
  EXPECT_FALSE(f.host->HostLiveStart("R", false, 0, 0, 0));
  EXPECT_FALSE(f.host->HostLiveStartIdle("R", false, 0, 0, 0));
  EXPECT_EQ(f.events.Count(f.events.notes, "🎤 no round while a stage call counts down"), 1);
  EXPECT_EQ(f.host->LiveRoundInFlight(), 0);

  // Enters the call in the room's record too. R, as deck holder, may still open a round, but the
  // countdown lies in its window, so three good envelopes end in a voided report.
  f.host->Room().noteStage(f.clock.NowMs(), call);
  ASSERT_TRUE(f.host->HostHandDeck("R"));
  r->Say(wire::Object{{"type", "cmd_live"}});
  std::optional<wire::Object> listen = c->NextOf("listen");
  ASSERT_TRUE(listen);
  const int64_t t0 = wire::OptInt64(&*listen, "t0", 0);
  r->Say(Env(t0, Data(Music(kValues, 0))));
  b->Say(Env(t0, Data(Music(kValues, kBLate))));
  c->Say(Env(t0, Data(Music(kValues, 0))));
  const wire::Object calAdj = CalAdjEverywhere();
  EXPECT_EQ(Adj(calAdj), "{}");
  EXPECT_EQ(wire::OptString(&calAdj, "report", ""),
            "\x02"
            "0,0,0,0,0,0,1\nA stage call's countdown or line was in the window — "
            "listening again.");

  // The clock now stands exactly on EndHostMs, which already counts as over. Setting the same call
  // again does not revive it, and no second note appears.
  f.clock.Advance(5000);
  EXPECT_FALSE(f.host->StageCountingDown());
  EXPECT_TRUE(f.host->HostLiveStart("R", false, 0, 0, 0));
  HostProbe::SetStageCall(*f.host, call);  // a countdown over is a countdown over
  EXPECT_TRUE(f.host->HostLiveStart("R", false, 0, 0, 0));
  EXPECT_EQ(f.events.Count(f.events.notes, "🎤 no round while a stage call counts down"), 1);
}

TEST_F(HostLive, AVoiceInTheRoomDropsTheWindowItOverlaps) {
  const auto cmd = [&](const char* json) {
    const base::Result<wire::Object> o = wire::Decode(json);
    ASSERT_TRUE(o.ok()) << json;
    EXPECT_EQ(f.host->KaraokeCommandWhy(&*o), "") << json;
  };
  // Past a turn's stage call and a voice's tail: neither may be what spoils the next window.
  const auto later = [&] { f.clock.Advance(15000); };
  const struct {
    const char* what;
    std::function<void()> start, end;
    const char* reason;
    const char* report;
  } rows[] = {
      {"B sings",
       [&] {
         b->Say(R"({"type":"sing_request","kw":2})");
         // The host must have B's request before the approval on the next line can refer to it.
         Barrier(*b);
         cmd(R"({"approve":"B"})");
         later();
       },
       [&] { cmd(R"({"on":false})"); }, "a singer's voice was in the window",
       "A singer's voice was in the window — listening again."},
      {"B speaks", [&] { cmd(R"({"speech":true,"spk":"B"})"); },
       [&] { cmd(R"({"speech":false})"); }, "a speech was in the window",
       "A speech was in the window — listening again."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.start();
    // Both a singer and a speaker are held in SingerId, so one check serves both rows. It shows
    // that the voice is in the room before the window opens.
    ASSERT_EQ(f.host->KaraokeState().SingerId, "B");
    const int64_t t0 = Open();
    r->Say(Env(t0, Data(Music(kValues, 0))));
    b->Say(Env(t0, Data(Music(kValues, kBLate))));
    c->Say(Env(t0, Data(Music(kValues, 0))));
    const wire::Object calAdj = CalAdjEverywhere();
    EXPECT_EQ(Adj(calAdj), "{}");
    EXPECT_EQ(wire::OptString(&calAdj, "report", ""), std::string("\x02"
                                                                  "0,0,0,0,0,0,1\n") +
                                                          row.report);
    const std::string said = std::string("🎧 the listening window is dropped: ") + row.reason +
                             " — it moves nobody and counts nothing";
    EXPECT_TRUE(f.events.WaitFor(f.events.syncLines, said));
    row.end();
    later();
  }

  // Once the voice has left the room and its tail has passed, a window is heard again.
  const int64_t t0 = Open();
  // These are the same envelopes that moved nobody in the rows above. That B now gets its 40 ms
  // shows that the voice, and not the sound data, had dropped those windows.
  r->Say(Env(t0, Data(Music(kValues, 0))));
  b->Say(Env(t0, Data(Music(kValues, kBLate))));
  c->Say(Env(t0, Data(Music(kValues, 0))));
  EXPECT_EQ(Adj(CalAdjEverywhere()), R"({"B":40})");
}

TEST_F(HostLive, ASeekUnderTheWindowDropsIt) {
  f.host->DjLoad("dQw4w9WgXcQ", "Song");
  const int64_t plays = f.host->DjPlays();
  EXPECT_EQ(plays, 1);
  const int64_t t0 = Open();
  // The seek does not end the round: the envelopes are still taken and the solve still runs, but
  // its result is voided because the music changed after the opening.
  f.host->DjSeek(30000);
  r->Say(Env(t0, Data(Music(kValues, 0))));
  b->Say(Env(t0, Data(Music(kValues, kBLate))));
  c->Say(Env(t0, Data(Music(kValues, 0))));
  const wire::Object calAdj = CalAdjEverywhere();
  EXPECT_EQ(wire::OptString(&calAdj, "report", ""),
            "\x02"
            "0,0,0,0,0,0,1\nThe music changed while the phones listened (a pause, a seek "
            "or a new song) — listening again.");
  EXPECT_TRUE(f.events.WaitFor(
      f.events.syncLines,
      "🎧 the listening window is dropped: the music changed while the phones listened (a "
      "pause, a seek or a new song) — it moves nobody and counts nothing"));
}

TEST_F(HostLive, EarphonesLeaveADeviceOutAndMoveTheReference) {
  SayTune(*r, wire::Object{{"nu", 0}, {"ea", 1}});
  SayTune(*b, wire::Object{{"nu", 0}, {"ea", 2}});  // only exactly 1 counts
  EXPECT_TRUE(f.host->InEarphones("R"));
  EXPECT_FALSE(f.host->InEarphones("B"));
  EXPECT_FALSE(f.host->InEarphones(kHostId));
  // B, C and this PC remain. The host counts as hearable even though it has no ear of its own.
  EXPECT_EQ(f.host->hearableCount(), 3);
  EXPECT_TRUE(f.host->earphonesLeftOutId("R"));
  EXPECT_EQ(f.host->earphonesLines(),
            "\nR: in earphones or on Bluetooth — no microphone hears it, not measured (tuned by "
            "ear) 🎧");

  // The second argument says whether this PC has an ear, and the second result whether another
  // device stands in. With an ear, the PC replaces R; without one, B does. A reference that is not
  // in earphones is kept.
  EXPECT_EQ(f.host->refForRound("R", true), std::make_pair(std::string(kHostId), true));
  EXPECT_EQ(f.host->refForRound("R", false), std::make_pair(std::string("B"), true));
  EXPECT_EQ(f.host->refForRound("B", false), std::make_pair(std::string("B"), false));

  // No ear here: B stands in for R, and the note comes once per change.
  ASSERT_TRUE(f.host->HostLiveStart("R", false, 0, 0, 0));
  ASSERT_TRUE(f.host->HostLiveStart("R", false, 0, 0, 0));
  EXPECT_EQ(f.events.Count(f.events.notes, "🎧 R is in earphones: the rounds are lined up to B"), 1);
  {
    std::lock_guard lock(Live().mu);
    EXPECT_EQ(Live().refId, "B");
  }
  b->Say(wire::Object{{"type", "step"}, {"out", 1}});
  Barrier(*b);
  // Sets the flag directly on the member's record instead of going through what would make the
  // host rest it. With R in earphones, B and this PC stepped out and C resting, nobody is left to
  // hear.
  f.host->lineFor("C").second->rest.store(true);
  f.host->SetHostOut(true);
  EXPECT_EQ(f.host->hearableCount(), 0);
  // Leaving R out would leave the rounds with no device, so it is no longer left out, and its line
  // goes from the report as well.
  EXPECT_FALSE(f.host->earphonesLeftOutId("R"));  // all the rounds would have
  EXPECT_EQ(f.host->earphonesLines(), "");
  EXPECT_FALSE(f.host->HostLiveStart("R", false, 0, 0, 0));
  EXPECT_FALSE(f.host->HostLiveStart("R", false, 0, 0, 0));
  EXPECT_EQ(f.events.Count(f.events.notes,
                           "🎧 no round: R is in earphones and no other device can be the "
                           "reference"),
            1);
  EXPECT_EQ(f.host->steppedOutLines(),
            "\nHost PC: stepped out — silent, still in sync, not measured 🔇"
            "\nB: stepped out — silent, still in sync, not measured 🔇"
            "\nC: resting — its stream stopped to give the network room, not measured 😴");
}

TEST_F(HostLive, TheRoundWaitsForTheEnvelopesItCanHear) {
  struct Row {
    bool ear;
    bool bEarphones;
    size_t want;
  } rows[] = {{false, false, 3}, {true, false, 4}, {true, true, 3}};
  // The three phones count, plus this PC when it has an ear, minus a phone in earphones: 3, then 3
  // + 1 = 4, then 4 - 1 = 3. The tune is handled before the lock is taken, because its handler may
  // need the same mutex.
  for (const Row& row : rows) {
    f.events.ear.store(row.ear);
    SayTune(*b, wire::Object{{"nu", 0}, {"ea", row.bEarphones ? 1 : 0}});
    std::lock_guard lock(Live().mu);
    EXPECT_EQ(f.host->liveMemberCount(row.ear), row.want) << row.ear << row.bEarphones;
  }
}

TEST(HostLiveHolds, TwentyFourEnvelopesAtMostThisPCsOwnAmongThem) {
  HostFixtureOf<LiveListener> f;
  f.events.ear.store(true);  // 25 expected: the round does not solve at 24
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 24; ++i) {
    peers.push_back(f.Join("127.0.0." + std::to_string(10 + i / 4), "M" + std::to_string(i)));
    ASSERT_TRUE(peers.back()) << i;
  }
  ASSERT_TRUE(f.host->HostLiveStart("M0", false, 0, 0, 0));
  const int64_t t0 = f.host->LiveRoundInFlight();
  // This PC's envelope goes in first and takes one of the 24 places, so 23 of the 24 phones fill
  // the rest and M23 finds no room, even when it tries again.
  f.host->LiveLocalEnvelope(t0, std::vector<float>(500, 0.25f));
  const std::string data = Data(Music(kValues, 0));
  for (int i = 0; i < 23; ++i)
    peers[static_cast<size_t>(i)]->Say(Env(t0, data));
  // Every phone has its own connection, so each must answer a ping before the envelopes can be
  // counted.
  for (int i = 0; i < 24; ++i) {
    peers[static_cast<size_t>(i)]->Say(wire::Object{{"type", "ping"}, {"t0", 1}});
    ASSERT_TRUE(peers[static_cast<size_t>(i)]->NextOf("pong"));
  }
  liveRound& live = HostProbe::Live(*f.host);
  auto held = [&] {
    std::lock_guard lock(live.mu);
    return std::make_pair(live.envs.size(), live.envs.contains("M23"));
  };
  EXPECT_EQ(held(), std::make_pair(size_t{24}, false));
  peers[23]->Say(Env(t0, data));
  peers[23]->Say(wire::Object{{"type", "ping"}, {"t0", 1}});
  ASSERT_TRUE(peers[23]->NextOf("pong"));
  EXPECT_EQ(held(), std::make_pair(size_t{24}, false));
  // A full round refuses new devices but still takes a newer envelope from one it holds: M0's 2004
  // values are replaced by 100 and the count stays 24.
  peers[0]->Say(Env(t0, Data(Music(100, 0))));
  peers[0]->Say(wire::Object{{"type", "ping"}, {"t0", 1}});
  ASSERT_TRUE(peers[0]->NextOf("pong"));
  std::lock_guard lock(live.mu);
  // The size is checked before the lookups below, since operator[] would add an empty entry for a
  // missing id and change the count.
  EXPECT_EQ(live.envs.size(), 24u);
  EXPECT_EQ(live.envs["M0"].size(), 100u);
  EXPECT_EQ(live.envs[kHostId].size(), 500u);
}

// Calls liveReport directly with readings made by hand, so no round has to be solved to reach each
// wording. A device with a reading is described by it. For the others the report depends on
// whether they sent an envelope and whether there is a reference to compare it with.
TEST_F(HostLive, TheReportSaysWhatEachDeviceWasFoundToBe) {
  auto reading = [](const std::string& id, bool usable, int64_t adj) {
    livesync::Reading x = livesync::NewReading(id);
    x.Usable = usable;
    x.AdjMs = adj;
    return x;
  };
  const livesync::Reading ref = reading("R", true, 0);
  const std::vector<float> env(200, 0.5f);
  const std::string off =
      "Host PC: this PC is not listening (its microphone is off) — not measured\n";
  const std::string bSilent = "B: didn't answer — is Palimbrosa open on it? ⚠\n";
  const std::string cSilent = "C: didn't answer — is Palimbrosa open on it? ⚠\n";
  struct Row {
    const char* what;
    std::vector<livesync::Reading> readings;
    std::vector<std::string> sent;
    std::string ref;
    std::vector<std::string> held;
    bool ear;
    std::string want;
  } rows[] = {
      {"only the reference",
       {ref},
       {"R"},
       "R",
       {},
       false,
       "R: reference ✓\n" + off + bSilent + cSilent},
      {"the reference sent nothing",
       {},
       {"B", "C"},
       "R",
       {},
       false,
       "Nothing to line the party up to this round: R sent nothing ⚠\n" + off +
           "R: didn't answer — is Palimbrosa open on it? ⚠\n"
           "B: heard — nothing to line it up to this round\n"
           "C: heard — nothing to line it up to this round\n"},
      {"this PC the reference, silent",
       {},
       {},
       kHostId,
       {},
       true,
       "Nothing to line the party up to this round: this PC's microphone sent nothing ⚠\n"
       "Host PC: this PC's microphone heard nothing it could send this round ⚠\n"
       "R: didn't answer — is Palimbrosa open on it? ⚠\n" +
           bSilent + cSilent},
      {"a short reference envelope", {}, {"R", "B"}, "R", {}, false, off + cSilent},
      {"a held jump",
       {reading("B", true, -120), reading("C", true, 0), ref},
       {"R", "B", "C"},
       "R",
       {"B"},
       false,
       "B: heard 120 ms — checking that again before moving anything ⏳\n"
       "C: already together ✓\nR: reference ✓\n" +
           off + "\nEverything is together. Nothing to change."},
      {"early and unheard",
       {reading("B", true, -25), reading("C", false, livesync::kNone), ref},
       {"R", "B", "C"},
       "R",
       {},
       false,
       "B: was 25 ms early → moved ✓\n"
       "C: couldn't pick the music out — turn it up a little ⚠\nR: reference ✓\n" +
           off + "\nTurn the music up a little and run it again — it needs to hear a beat."},
  };
  for (const Row& row : rows) {
    livesync::Envelopes envs;
    // One row needs an envelope of only 50 values for R. R did send something, so the report does
    // not call it silent, but there is no reading either: neither R nor B gets a line, and only C
    // is named as not answering.
    for (const std::string& id : row.sent)
      envs[id] = std::string(row.what) == "a short reference envelope" && id == "R"
                     ? std::vector<float>(50, 0.5f)
                     : env;
    // A held device is reported with its offset but not as moved: B at -120 reads as heard and to
    // be checked again, and the closing line still says that nothing has to change.
    livesync::IdMap<bool> held;
    for (const std::string& id : row.held)
      held[id] = true;
    EXPECT_EQ(f.host->liveReport(row.readings, envs, row.ref, held, row.ear), row.want) << row.what;
  }
  // A resting member that also stepped out is only resting.
  b->Say(wire::Object{{"type", "step"}, {"out", 1}});
  Barrier(*b);
  f.host->lineFor("B").second->rest.store(true);
  EXPECT_EQ(f.host->liveReport(std::vector<livesync::Reading>{ref}, {{"R", env}}, "R", {}, false),
            "R: reference ✓\n" + off +
                "B: resting — its stream stopped to give the network room, not measured 😴\n" +
                cSilent);

  // The reference's own reading does not count as something heard, so a list with R alone gives
  // the empty header.
  EXPECT_EQ(f.host->brainHeader(std::vector<livesync::Reading>{ref}, "R"),
            "Heard nothing usable this time.\n");
  EXPECT_EQ(
      f.host->brainHeader(std::vector<livesync::Reading>{ref, reading("C", true, 0)}, kHostId),
      "Host PC is the reference.\n");
}

TEST_F(HostLive, WithABrainTheReportIsTheBrainsNotes) {
  f.host->SetBrain(std::make_shared<Brain>());
  const int64_t t0 = Open();
  r->Say(Env(t0, Data(Music(kValues, 0))));
  b->Say(Env(t0, Data(Music(kValues, kBLate))));
  c->Say(Env(t0, Data(Music(kValues, 0))));
  const wire::Object calAdj = CalAdjEverywhere();
  const livesync::SyncFacts facts =
      livesync::ParseSyncFacts(wire::OptString(&calAdj, "report", ""));
  // The counts still come from the round, with B and C heard, while the text below them is the
  // brain's and not the lines of liveReport.
  EXPECT_EQ(facts.heard, 2);
  EXPECT_TRUE(facts.text.starts_with("R is the reference.\n\n")) << facts.text;
  EXPECT_NE(facts.text.find("\nC: "), std::string::npos) << facts.text;
  EXPECT_EQ(facts.text.find("didn't answer"), std::string::npos) << facts.text;
}

// Three threads work on the same round at once: one opens rounds, moves the clock and runs the
// timers, the other two send envelopes, tunes and path moves until told to stop. Which round wins
// is left open. A failure would mostly show as a hang, a crash or a thread sanitizer's finding,
// and the one final check is that no round is left in flight.
TEST_F(HostLive, RacingEnvelopesTunesPathMovesAndTheStop) {
  f.host->SetBrain(std::make_shared<Brain>());
  f.events.ear.store(true);
  ASSERT_TRUE(f.host->HostHandDeck("R"));
  const std::string data = Data(Music(kValues, 0));
  const std::string late = Data(Music(kValues, kBLate));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      // Short windows and a lead of 1 ms keep rounds turning over quickly, with the reference
      // changing between R and B.
      f.host->HostLiveStart(i % 2 ? "R" : "B", i % 3 == 0, 200, 0, 1);
      f.clock.Advance(400);
      f.host->RunDueTimers();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done.load() && i < 400; ++i) {
      const int64_t t0 = f.host->LiveRoundInFlight();
      r->Say(Env(t0, data));
      b->Say(Env(t0, late));
      b->Say(wire::Object{{"type", "tune"}, {"nu", i % 7}, {"ca", 1}, {"pm", i % 5 == 0 ? 1 : 0}});
      r->Say(wire::Object{{"type", "cmd_live"}, {"ms", 200}, {"lead", 1}});
      std::this_thread::sleep_for(1ms);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done.load() && i < 400; ++i) {
      const int64_t t0 = f.host->LiveRoundInFlight();
      c->Say(Env(t0, data));
      f.host->LiveLocalEnvelope(t0, std::vector<float>(300, 0.5f));
      f.host->PathMoved(i % 2 ? "R" : kHostId);
      f.host->liveForget();
      f.host->liveUnlock();
      std::this_thread::sleep_for(1ms);
    }
  });
  threads[0].join();
  // The stop comes before done is set, so that it runs while the other two threads may still be
  // sending lines and calling the host.
  f.host->Stop();
  done.store(true);
  for (size_t i = 1; i < threads.size(); ++i)
    threads[i].join();
  EXPECT_EQ(f.host->LiveRoundInFlight(), 0);
}

TEST_F(HostLive, RacingEnvelopesThatFindTheRoundCompleteStartOneSolve) {
  // The first solve task waits on the seam while C's envelope comes again and this PC's own
  // comes last: each finds the round complete once more.
  struct Tasks {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> started;
    bool go = false;
  };
  // Shared with the seam, which keeps its own reference: the host belongs to the fixture and
  // outlives this function's locals, so a task that starts late must not find them gone.
  const auto tasks = std::make_shared<Tasks>();
  const auto let = [&] {
    std::lock_guard lock(tasks->mu);
    tasks->go = true;
    tasks->cv.notify_all();
  };
  {
    // The seam is part of the round's state, so it is set under the round's mutex and before any
    // round opens.
    std::lock_guard lock(Live().mu);
    Live().solveTaskSeam = [tasks](int64_t t0) {
      std::unique_lock lock(tasks->mu);
      tasks->started.push_back(t0);
      tasks->cv.notify_all();
      // Only the first task waits, and the wait gives up the lock, so a second task could still
      // enter and record its t0. The time limit keeps a failed test from blocking the host for
      // good.
      if (tasks->started.size() == 1)
        tasks->cv.wait_for(lock, racing::kDeadlockAfter, [&] { return tasks->go; });
    };
  }
  const std::string data = Data(Music(kValues, 0));
  const int64_t t0 = Open();
  r->Say(Env(t0, data));
  b->Say(Env(t0, Data(Music(kValues, kBLate))));
  c->Say(Env(t0, data));
  {
    std::unique_lock lock(tasks->mu);
    // A failure is only added here, without leaving the test, so that let() is still reached and
    // the waiting task is released.
    const bool first =
        tasks->cv.wait_for(lock, racing::kDeadlockAfter, [&] { return !tasks->started.empty(); });
    if (!first) ADD_FAILURE() << racing::Deadlock("the first solve task");
  }
  // The three expected envelopes are already in, so this repeat and the PC's own envelope each
  // meet a complete round whose solve has started but not finished. Neither may start another.
  c->Say(Env(t0, data));
  Barrier(*c);
  f.host->LiveLocalEnvelope(t0, Music(kValues, 0));
  let();
  EXPECT_TRUE(r->NextOf("cal_adj", racing::kDeadlockAfter)) << racing::Deadlock("the solve");

  // By the end of a second round any other task of the first has long started.
  f.clock.Advance(1);
  const int64_t t1 = Open();
  for (Peer* p : {r.get(), b.get(), c.get()})
    p->Say(Env(t1, data));
  EXPECT_TRUE(r->NextOf("cal_adj", racing::kDeadlockAfter)) << racing::Deadlock("the 2nd solve");
  EXPECT_TRUE(Eventually([&] { return f.events.Copy(f.events.reports).size() >= 2; },
                         racing::kDeadlockAfter))
      << racing::Deadlock("two reports");
  // The wait above ends as soon as there are two reports. Checking for exactly two here, and for
  // one start per t0 below, is what would expose a second solve of the same round.
  EXPECT_EQ(f.events.Copy(f.events.reports).size(), 2u);
  std::lock_guard lock(tasks->mu);
  EXPECT_EQ(tasks->started, (std::vector<int64_t>{t0, t1}));
}

TEST_F(HostLive, TheEarsBookKeepsOnlyThePartysDevices) {
  const std::string data = Data(Music(kValues, 0));
  const auto round = [&](const std::vector<Peer*>& peers) {
    const int64_t t0 = Open();
    for (Peer* p : peers)
      p->Say(Env(t0, data));
    for (Peer* p : peers)
      Barrier(*p);
    // Moves to the deadline, for a round that did not already solve when its last expected
    // envelope came in.
    f.Advance(13400);
    // The round is over once the host holds none in flight; whether anyone is told of moves is
    // beside the point here.
    EXPECT_TRUE(Eventually([&] { return f.host->LiveRoundInFlight() == 0; }));
  };
  // Visitors come for one round each and go, C rests in the last: the book forgets the
  // visitors at the next round and keeps C.
  int address = 10;
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<std::unique_ptr<Peer>> visitors;
    std::vector<Peer*> heard{r.get(), b.get(), c.get()};
    for (int i = 0; i < 6; ++i) {
      const std::string id = "visitor-" + std::to_string(batch) + "-" + std::to_string(i);
      visitors.push_back(
          f.Join("127.0.0." + std::to_string(address++), id, wire::Object{{"name", id}}));
      ASSERT_TRUE(visitors.back());
      heard.push_back(visitors.back().get());
    }
    round(heard);
    ASSERT_TRUE(f.host->EarWins().contains("visitor-" + std::to_string(batch) + "-5"))
        << "the visitors were heard";
    for (const std::unique_ptr<Peer>& v : visitors)
      v->Close();
    // R, B, C and the host make 4. The next round must not open before the host has noticed that
    // the visitors left, or they would still count as the party's devices.
    ASSERT_TRUE(Eventually([&] { return f.host->memberIdsNow().size() == 4; }));
  }
  // C sends nothing in the last round but is still a member, which separates the two reasons for
  // silence: the visitors left and are forgotten, C rests and keeps its entry.
  f.host->lineFor("C").second->rest.store(true);
  round({r.get(), b.get()});
  std::vector<std::string> kept;
  for (const auto& [id, wins] : f.host->EarWins())
    kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::string>{"B", "C", "R"}));
}

TEST_F(HostLive, ARestingMemberIsNeitherExcusedNorCounted) {
  auto oldPhone = f.Join("127.0.0.5", "D", wire::Object{{"name", "D"}, {"av", "6.61"}});
  ASSERT_TRUE(oldPhone);
  f.host->lineFor("C").second->rest.store(true);
  f.host->DjLoadFile("f1", "Song", 1000, "192.168.1.10", 8080, true);
  // R and B (no version said) and D (6.61) are excused; this PC owes a report; C rests.
  EXPECT_EQ(f.host->PosFileExcused(), std::make_pair(3, 1));
  // Records made by hand, to try the rule on one property at a time. The "pc-" and "ip-" devices
  // carry no version and still are not excused, although a phone without one is. For phones the
  // line lies between 6.61, excused, and 6.62, not excused.
  remote pc;
  pc.id = "pc-00000000000000bb";
  remote ip;
  ip.id = "ip-192.168.1.20";
  remote newer;
  newer.id = "phone2";
  newer.appVer = "6.62";
  remote older;
  older.id = "phone1";
  older.appVer = "6.61";
  const wire::PlaybackState file = f.host->State();
  EXPECT_FALSE(Host::posExcused(kHostId, pc, file));
  EXPECT_FALSE(Host::posExcused(kHostId, ip, file));
  EXPECT_FALSE(Host::posExcused(kHostId, newer, file));
  EXPECT_TRUE(Host::posExcused(kHostId, older, file));
  // The excuse holds for a file only: the same 6.61 phone is not excused when a YouTube song
  // plays.
  EXPECT_FALSE(Host::posExcused(kHostId, older, wire::YtState("dQw4w9WgXcQ", "t", true, 0, 0, 2)));
}

}  // namespace host_live_test
}  // namespace palimbrosa::party::hosttest
