// The capture chain on hand-set times, as one table of cases: frames cut from blocks of any
// length, the dead microphone, the gate and its fades, the measured input latency, the stamps'
// anchor, a howl proven in a room that sends the phone's voice back, the come-closer hint and the
// status line. Also a chain that allocates nothing but its frames' bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "../allocation_count.h"
#include "jrt/voicemath.h"
#include "voice/frame.h"
#include "voice/gate.h"
#include "voice/hash.h"
#include "voice/micchain.h"

namespace palimbrosa::voice {
namespace micchain_test {

constexpr char kSinger[] = "pc-0123456789abcdef";
constexpr int64_t kPartyStart = 100000;
constexpr int64_t kLatency = 500;  // how long before its party end a block was captured

// A block of n samples whose RMS is exactly rms: +rms, -rms, ... (a tone at 8 kHz, above every
// band the howl guard watches).
std::vector<int16_t> buzz(int rms, int n = kFrameSamples) {
  std::vector<int16_t> b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    b[size_t(i)] = static_cast<int16_t>(i % 2 ? -rms : rms);
  return b;
}

std::string str(int64_t v) {
  return std::to_string(v);
}

// A singer's chain fed blocks that end 10 ms apart (mono 10, 20, ...; party kPartyStart + the
// same), each captured kLatency ms before its party end plus an offset; what it said is kept as
// text.
struct Mic {
  MicChain chain;
  std::vector<MicFrame> frames;  // the last block's
  std::vector<MicFrame> all;
  std::vector<std::string> events;
  int64_t mono = 0;
  int64_t party = kPartyStart;

  explicit Mic(int rate = 16000) : chain(kSinger, rate, 0) {
    chain.OnReanchor = [this](int64_t disagreement, int64_t moved) {
      events.push_back("moved " + str(moved) + " for " + str(disagreement) + " at " + str(mono) +
                       ": " + std::string(chain.ReanchorWhy()));
    };
    chain.OnHint = [this](bool closer) {
      events.push_back(std::string("hint ") + (closer ? "true" : "false") + " at " + str(mono));
    };
    chain.OnFeedbackCut = [this](int hz) { events.push_back("cut " + str(hz) + " Hz"); };
    chain.OnGuardLine = [this](const std::string& line) { events.push_back(line); };
  }

  // One block lasting ms, captured off ms later than its place (or with no capture time).
  bool push(const std::vector<int16_t>& block, int64_t off = 0, bool measured = true,
            int64_t ms = 10) {
    mono += ms;
    party += ms;
    int64_t captured = measured ? party - kLatency + off : MicChain::kNoCaptureTime;
    bool ok = chain.Chunk(block, mono, party, captured, frames);
    for (const MicFrame& f : frames) {
      chain.NoteSent(f.Sent);
      all.push_back(f);
    }
    return ok;
  }
  // count blocks of 10 ms at 16 kHz, each off by the offset for its mono end.
  void run(
      int count, const std::vector<int16_t>& block,
      const std::function<int64_t(int64_t)>& offAt = [](int64_t) { return 0; }) {
    for (int i = 0; i < count; ++i)
      push(block, offAt(mono + 10));
  }
  std::string eventsText() const {
    std::string s;
    for (const std::string& e : events)
      s += (s.empty() ? "" : "; ") + e;
    return s.empty() ? "none" : s;
  }
};

// --- frames from blocks

std::string twoFramesFrom320() {
  Mic mic;
  mic.push(buzz(30, 320));
  const std::vector<MicFrame>& f = mic.frames;
  if (f.size() != 2) return str(int64_t(f.size())) + " frames";
  return "2 frames, stamps " + str(f[0].Stamp - (mic.party - kLatency)) + " and " +
         str(f[1].Stamp - (mic.party - kLatency)) + ", at end" + str(f[0].At - mic.mono) +
         " and end" + str(f[1].At - mic.mono) + ", seq " + str(f[0].Seq) + " " + str(f[1].Seq);
}

std::string hundredThenHundred() {
  Mic mic;
  mic.push(buzz(30, 100));
  std::string s = str(int64_t(mic.frames.size()));
  mic.push(buzz(30, 100));
  return s + " then " + str(int64_t(mic.frames.size()));
}

// A capture at 8 kHz: the frames stand later by the converter's delay (1.8 ms, whole ms 2).
std::string eightKhzStamp() {
  Mic mic(8000);
  mic.push(buzz(30, 80), 0, false);
  int64_t firstEnd = mic.party;
  mic.push(buzz(30, 80), 0, false);
  if (mic.all.empty()) return "no frame";
  return "stamp end" + str(mic.all[0].Stamp - firstEnd);
}

// --- the dead microphone

std::string zerosThenOne(int zeros) {
  Mic mic;
  bool ok = true;
  for (int i = 0; i < zeros; ++i)
    ok = mic.push(buzz(0)) && ok;
  std::vector<int16_t> one = buzz(0);
  one[7] = 1;
  bool alive = mic.push(one);
  std::string s = std::string(ok ? "ok" : "dead") + " after " + str(zeros) + " zero blocks, " +
                  (alive ? "alive" : "dead") + " after a 1";
  bool later = mic.push(buzz(3000));
  return s + ", then " + (later ? "alive" : "dead") + " with " + str(int64_t(mic.frames.size())) +
         " frames";
}

// --- the gate, on its own where its floor reads best

// The first time (ms) the gate opens over duration ms of blocks 10 ms apart from time 0, the
// first block at firstRms and the rest at rms; -1 when it never does.
int64_t firstOpen(int firstRms, int rms, int64_t duration) {
  Gate g;
  for (int64_t t = 0; t < duration; t += 10)
    if (g.Judge(buzz(t == 0 ? firstRms : rms), t)) return t;
  return -1;
}

// The gate after a quiet first 400 ms, then a loud block at 390 and blocks of 59 from 400 on:
// the level is still high, the block itself too quiet.
int64_t openOn59AfterLoud() {
  Gate g;
  for (int64_t t = 0; t < 2000; t += 10) {
    int rms = t < 390 ? 0 : t == 390 ? 3000 : 59;
    if (g.Judge(buzz(rms), t)) return t;
  }
  return -1;
}

// A steady rms 1000 from 400 ms after a silent start holds the gate until its open floor has
// crept up to it; the floor the gate reads on the block that shuts it.
std::string floorWhenASteadySoundShuts() {
  Gate g;
  bool wasOpen = false;
  for (int64_t t = 0; t < 60000; t += 10) {
    bool open = g.Judge(buzz(t < 400 ? 0 : 1000), t);
    if (wasOpen && !open)
      return "shut at " + str(t) + " with floor " + str(int64_t(g.FloorRms())) + ", level " +
             str(int64_t(g.LevelRms()));
    wasOpen = open;
  }
  return "never shut";
}

// --- fades at the gate's edges

// The frame the chain should have packed from the samples, coded from the state the frame
// itself carries.
std::vector<uint8_t> packedFrom(const MicFrame& f, const std::vector<int16_t>& pcm) {
  AdpcmState st;
  if (f.Bytes.size() == kVoiceFrameBytes) {
    st.Pred = int16_t(f.Bytes[14] << 8 | f.Bytes[15]);
    st.Index = f.Bytes[16];
  }
  return PackFrame(f.Seq, f.Stamp, HashID(kSinger), true, pcm, st);
}

// Each sample of a rms buzz multiplied by a factor of its index, truncated toward zero.
std::vector<int16_t> faded(int rms, const std::function<double(int)>& factor) {
  std::vector<int16_t> b = buzz(rms);
  for (int i = 0; i < kFrameSamples; ++i)
    b[size_t(i)] = static_cast<int16_t>(b[size_t(i)] * factor(i));
  return b;
}

// Quiet (rms 30) for 400 ms, the singer (rms 1000) from 410 to 500, quiet again: the gate opens
// at 410 and holds until 850. What each frame around the edges became.
std::string edges() {
  Mic mic;
  mic.run(40, buzz(30));
  mic.run(10, buzz(1000));
  mic.run(40, buzz(30));
  auto at = [&](int64_t t) -> const MicFrame& { return mic.all[size_t(t / 10 - 1)]; };
  auto rise = [](int i) { return i / 159.0; };
  auto fall = [](int i) { return 1 - i / 159.0; };
  std::string s;
  auto says = [&](int64_t t, const std::vector<int16_t>& want) {
    const MicFrame& f = at(t);
    s += str(t) + (f.Voice ? " open" : " shut") + (f.Sent ? " sent" : "") + ": " +
         (f.Bytes.size() == kSilenceFrameBytes              ? "silence"
          : !want.empty() && f.Bytes == packedFrom(f, want) ? "as wanted"
                                                            : "other samples") +
         "; ";
  };
  says(400, {});
  says(410, faded(1000, rise));
  says(420, buzz(1000));
  says(840, buzz(30));
  says(850, faded(30, fall));
  says(860, {});
  return s;
}

// --- input latency

// The first frame's stamp against its block's party end, and the latency the status line reads,
// for a block captured that long before its end (or with no capture time).
std::string latency(bool measured, int64_t beforeEnd) {
  Mic mic;
  mic.push(buzz(30), kLatency - beforeEnd, measured);
  std::string line = mic.chain.Line();
  size_t from = line.find("input latency ");
  size_t to = line.find(',', from);
  return "stamp end" + str(mic.frames[0].Stamp - mic.party) + ", " + line.substr(from, to - from);
}

// --- the stamps' anchor: what moved them, when and why, blocks off by offAt(mono end)

std::string anchored(int blocks, const std::function<int64_t(int64_t)>& offAt) {
  Mic mic;
  mic.run(blocks, buzz(30), offAt);
  return mic.eventsText();
}

// --- a howl proven

// A room that sends what the phone sends back into its microphone 60 ms later at gain 0.65, and
// a 1000 Hz tone that starts to ring it 400 ms in (a frame is 16 cycles, the loop 60).
std::string howl() {
  Mic mic;
  mic.chain.SetLoopDelayMs(60);
  const int loopFrames = 6;
  std::vector<std::vector<int16_t>> sent;
  for (int k = 0; k < 400; ++k) {
    std::vector<int16_t> block(kFrameSamples, 0);
    if (k >= 40) {
      const std::vector<int16_t>* echo = k >= loopFrames ? &sent[size_t(k - loopFrames)] : nullptr;
      for (int i = 0; i < kFrameSamples; ++i) {
        double v = 800 * std::sin(2 * std::numbers::pi * 1000 * (k * kFrameSamples + i) / 16000);
        if (echo) v += 0.65 * (*echo)[size_t(i)];
        block[size_t(i)] = static_cast<int16_t>(std::lround(v));
      }
    }
    mic.push(block);
    std::vector<int16_t> out(kFrameSamples);
    UnpackFrame(mic.frames.at(0).Bytes, out.data());
    sent.push_back(out);
  }
  // The guard's line up to its measured fall, which is the guard's own business.
  std::string said;
  for (const std::string& e : mic.events)
    said += e.substr(0, e.find(':')) + "; ";
  return said + "ceiling " + jrt::jfmt(1, true, mic.chain.CeilingDb()) + " in force " +
         jrt::jfmt(1, true, mic.chain.CeilingInForceDb()) + ", proofs " + str(mic.chain.Proofs());
}

// --- the come-closer hint

// Quiet until 400 ms, a singer far too quiet for the room (rms 1000) until 3000 ms, then loud
// enough (rms 3000) until 6000.
std::string hints() {
  Mic mic;
  mic.run(40, buzz(30));
  mic.run(259, buzz(1000));
  mic.run(300, buzz(3000));
  return mic.eventsText();
}

// --- the status line

std::string lineAfterAStep() {
  Mic mic;
  mic.run(60, buzz(30));
  mic.run(5, buzz(30), [](int64_t m) { return m == 610 ? 300 : m == 620 ? 310 : 320; });
  return mic.chain.Line();
}

TEST(MicChain, Table) {
  struct Row {
    const char* what;
    std::function<std::string()> got;
    std::string want;
  };
  const Row rows[] = {
      // Frames from blocks.
      {"320 samples at 16 kHz: two frames 10 apart, the last at the block's end", twoFramesFrom320,
       "2 frames, stamps 0 and 10, at end-10 and end0, seq 0 1"},
      {"100 samples, then 100 more: none, then one", hundredThenHundred, "0 then 1"},
      {"8 kHz capture: stamped later by the converter's delay, 2 ms", eightKhzStamp,
       "stamp end-23"},

      // The dead microphone.
      {"299 zero blocks then a single 1: alive", [] { return zerosThenOne(299); },
       "ok after 299 zero blocks, alive after a 1, then alive with 1 frames"},
      {"300 zero blocks: dead then and on every later call", [] { return zerosThenOne(300); },
       "dead after 300 zero blocks, dead after a 1, then dead with 0 frames"},

      // The gate.
      {"nothing opens in the first 400 ms", [] { return str(firstOpen(0, 1000, 2000)); }, "400"},
      {"a block of rms 59 never opens, however quiet the room",
       [] { return str(firstOpen(0, 59, 5000)); }, "-1"},
      {"... nor while the level is still high from a louder one",
       [] { return str(openOn59AfterLoud()); }, "-1"},
      {"a steady sound still 12 dB over the old floor when the gate shuts is the floor at once",
       floorWhenASteadySoundShuts, "shut at 14370 with floor 1000, level 1000"},
      {"fades: in over the first frame, out over the edge frame, then silence", edges,
       "400 shut: silence; 410 open sent: as wanted; 420 open sent: as wanted; "
       "840 open sent: as wanted; 850 shut sent: as wanted; 860 shut: silence; "},

      // Input latency.
      {"no capture time: unmeasured, 25 ms assumed", [] { return latency(false, 0); },
       "stamp end-25, input latency unmeasured"},
      {"captured 40 ms before its end: 30 ms (the block's 10 taken off)",
       [] { return latency(true, 40); }, "stamp end-40, input latency 30 ms"},
      {"captured 1500 ms before its end: not believed, 25 ms assumed",
       [] { return latency(true, 1500); }, "stamp end-25, input latency 15 ms"},
      {"captured after its end: not believed", [] { return latency(true, -5); },
       "stamp end-25, input latency 15 ms"},

      // The anchor.
      {"a median of 4 ms never moves the stamps",
       [] { return anchored(300, [](int64_t m) { return m > 10 ? 4 : 0; }); }, "none"},
      {"first settling on a median of 14: moved 10",
       [] { return anchored(100, [](int64_t m) { return m > 10 ? 14 : 0; }); },
       "moved 10 for 14 at 420: the first anchor settled on the median of its first half "
       "second"},
      {"... on 15: moved 20, halves away from zero",
       [] { return anchored(100, [](int64_t m) { return m > 10 ? 15 : 0; }); },
       "moved 20 for 15 at 420: the first anchor settled on the median of its first half "
       "second"},
      {"... on -15: moved -20",
       [] { return anchored(100, [](int64_t m) { return m > 10 ? -15 : 0; }); },
       "moved -20 for -15 at 420: the first anchor settled on the median of its first half "
       "second"},
      {"after it, 25 ms off for 2 s: within the tolerance",
       [] { return anchored(260, [](int64_t m) { return m > 600 ? 25 : 0; }); }, "none"},
      {"after it, 40 ms off for 250 ms: the median never turned",
       [] { return anchored(200, [](int64_t m) { return m > 600 && m <= 850 ? 40 : 0; }); },
       "none"},
      {"after it, 40 ms off for good: the median turns at 860 and is kept 200 ms",
       [] { return anchored(200, [](int64_t m) { return m > 600 ? 40 : 0; }); },
       "moved 40 for 40 at 1060: the disagreement held: the median of the last half second "
       "stayed past 30 ms for 200 ms"},
      {"three blocks 300..320 ms off the same way: moved at once",
       [] {
         return anchored(100, [](int64_t m) {
           return m < 610 ? 0 : m == 610 ? 300 : m == 620 ? 310 : 320;
         });
       },
       "moved 320 for 320 at 630: the party's clock stepped (three chunks agree)"},
      {"... but not when they spread over more than 30 ms",
       [] {
         return anchored(63, [](int64_t m) {
           return m < 610 ? 0 : m == 610 ? 300 : m == 620 ? 340 : 320;
         });
       },
       "none"},

      // A howl, the hint, the status line.
      {"a howl proven: the cut reported in whole Hz, its ceiling copied", howl,
       "🎤 FEEDBACK at 1000 Hz proven; cut 1000 Hz; hint true at 2410; ceiling -6.0 in force -6.0, "
       "proofs 1"},
      {"come closer after 2 s far under the target, not after 2 s of enough", hints,
       "hint true at 2410; hint false at 5100"},
      {"the status line", lineAfterAStep,
       "🎤 mic: 0/65 frames voice, floor 60, level 30, gate shut, level gain 0.0 dB, input "
       "latency 170 ms, stamps re-anchored 1x, stamps vs capture 0/0/0 ms"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.got(), row.want) << row.what;
}

// A singer's noise at the capture rate, 10 ms blocks, into a chain whose owner keeps its frames'
// vector: after a warm-up, 1000 frames allocate their bytes and nothing else.
long allocationsBeyondFrames(int rate) {
  MicChain chain(kSinger, rate, 0);
  std::vector<MicFrame> out;
  out.reserve(8);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 3000);
  std::vector<int16_t> block(size_t(rate / 100));
  int64_t mono = 0;
  auto push = [&](double scale) {
    for (int16_t& x : block)
      x = static_cast<int16_t>(std::lround(std::clamp(scale * noise(rng), -32768.0, 32767.0)));
    mono += 10;
    chain.Chunk(block, mono, kPartyStart + mono, kPartyStart + mono - 30, out);
  };
  // Quiet while the gate learns the room, then the singer.
  for (int i = 0; i < 100; ++i)
    push(i < 40 ? 0.01 : 1);
  long before = testing::AllocationCount();
  int64_t frames = 0;
  for (int i = 0; i < 1000; ++i) {
    push(1);
    frames += int64_t(out.size());
  }
  long made = testing::AllocationCount() - before;
  EXPECT_EQ(frames, 1000);
  EXPECT_TRUE(chain.VoiceNow());
  return made - long(frames);
}

TEST(MicChain, AllocatesOnlyItsFramesBytes) {
  EXPECT_EQ(allocationsBeyondFrames(16000), 0);
  EXPECT_EQ(allocationsBeyondFrames(48000), 0);
}

}  // namespace micchain_test
}  // namespace palimbrosa::voice
