// The one-tap mic check. On a PC that does not sing the check is local: the page streams the
// microphone here, the first second teaches the judge the room, a three-second take follows and
// the page plays it back; the take gets one verdict. On the singer's own PC the check is the live
// microphone, judged from the voice sender's readings. Verdicts are measured against the ceiling
// a voice would get in this room now. Everything but micTestIn runs on the karaoke work queue;
// the ticker only posts.
#include <fmt/format.h>

#include <cmath>

#include "app/app.h"
#include "app/karaoke/karaoke.h"

namespace palimbrosa::app {
namespace {

constexpr int64_t kTickMs = 100;
constexpr int64_t kCheckMaxMs = 120000;
constexpr int64_t kNoFrameMs = 4000;
constexpr int64_t kPlayMaxMs = 6000;
constexpr int kFrame = 160;       // 10 ms at 16 kHz
constexpr int kLearnFrames = 100;  // the first second teaches the gate the room
constexpr int kTakeFrames = 300;   // the take: three seconds

// NaN marks a level that was not measured, which would read badly in the log as a number.
std::string orNone(double v, const char* form) {
  return std::isnan(v) ? "none" : fmt::format(fmt::runtime(form), v);
}

}  // namespace

// The verdict keeps its default unless a voice is heard now and the level is above 1; the meter is
// filled in either way.
liveMic liveMicOf(double ceilingDb, double rms, bool voiceNow) {
  liveMic r;
  r.ceilingDb = ceilingDb;
  r.meter = voice::MicMeter(rms);
  if (voiceNow && rms > 1)
    r.verdict = voice::MicTooQuiet(rms, ceilingDb) ? voice::kMicTooQuiet : voice::kMicGood;
  return r;
}

liveMic liveMicReading(const voice::Sender& s) {
  return liveMicOf(s.CeilingInForceDb(), s.InputRms(), s.VoiceNow());
}

void AppCalls::micTestStart() {
  self().karaoke().micTestStart();
}
void AppCalls::micTestClose(const std::string& why, bool tellPage) {
  self().karaoke().micTestClose(why, tellPage);
}
void AppCalls::micTestIn(const wire::Object& m) {
  self().karaoke().micTestIn(m);
}
void AppCalls::micTestPlayed(bool on) {
  self().karaoke().micTestPlayed(on);
}

void Karaoke::micTestStart() {
  if (!app.karSnap().inParty) return;
  micTestRun& t = app.kar.mt;
  // An earlier check is ended quietly before its fields are overwritten, so its ticker stops and
  // the page gets no "off" just before the new phase.
  micTestClose("", false);
  // The ticker below captures this number, and micTestTick drops a tick that carries an older one.
  t.gen++;
  t.on = true;
  t.startedAt = app.now();
  t.frames = 0;
  t.takeN = 0;
  t.playing = false;
  t.playDue = 0;
  // -1 means no take has been judged; micTestSummary adds the take's part from 0 up.
  t.result = -1;
  t.ceil = roomCeilingDb();
  // A voice sender on this PC means it is singing, so its readings are used and no MicVerdict is
  // made. Otherwise the page has to be allowed the microphone before it can stream blocks here.
  if (app.kar.sender.Load()) {
    t.live = true;
    t.v.reset();
    t.phase = "live";
    app.rec->Note("PARTY", "🎙 mic check opened (live: this PC is the singer)");
  } else {
    t.live = false;
    t.v = std::make_shared<voice::MicVerdict>();
    t.phase = "ready";
    if (std::shared_ptr<Shell> window = app.sh()) window->SetMicAllowed(true);
    app.rec->Note("PARTY", "🎙 mic check opened (local, nothing sent)");
  }
  // The ticker has a stop source of its own so that micTestClose can end it; the stop callback
  // passes the app's end on to the same source.
  auto stop = std::make_shared<std::stop_source>();
  t.stopCh = stop;
  app.go("the mic check's ticker", [this, stop, gen = t.gen](std::stop_token st) {
    std::stop_callback ends(st, [stop] { stop->request_stop(); });
    // The next time is counted from the previous one, not from now, so a late wake-up does not
    // shift the later ticks.
    for (int64_t next = app.now() + kTickMs; app.waitUntil(stop->get_token(), next);
         next += kTickMs)
      app.karQ.post([this, gen] { micTestTick(gen); });
  });
  micTestEmit();
}

void Karaoke::micTestIn(const wire::Object& m) {
  std::optional<micBlock> b = micBlockOf(m);
  if (!b) return;
  // The arrival time is taken here, before queueing, so a wait on the work queue does not move the
  // frames' time stamps.
  app.karQ.post([this, s = std::move(b->samples), at = app.now()] { micTestFrames(s, at); });
}

void Karaoke::micTestFrames(const std::vector<int16_t>& samples, int64_t at) {
  micTestRun& t = app.kar.mt;
  if (!t.on || t.live || !t.v || t.playing) return;
  if (t.phase != "ready" && t.phase != "recording") return;
  // Whole 160-sample frames are used and a remainder is dropped: 400 samples make 2 frames and
  // leave 80 unused.
  const int n = static_cast<int>(samples.size()) / kFrame;
  for (int i = 0; i < n; i++) {
    // The arrival time belongs to the block's last frame and the others count back 10 ms apiece: 3
    // frames arriving at 1000 are stamped 980, 990 and 1000.
    const int64_t stamp = at - static_cast<int64_t>(n - 1 - i) * 10;
    t.v->Frame(std::span<const int16_t>(samples.data() + static_cast<ptrdiff_t>(i) * kFrame, kFrame),
               stamp);
    t.frames++;
    if (t.phase == "ready") {
      // The 100th frame still teaches the room; the take begins 10 ms after its stamp, with frame
      // 101.
      if (t.frames == kLearnFrames) {
        t.v->BeginTake(stamp + 10);
        t.takeN = 0;
        t.phase = "recording";
        micTestEmit();
      }
      continue;
    }
    // The 300th frame of the take falls through to the verdict, and the return below drops
    // whatever is left of the block.
    if (++t.takeN < kTakeFrames) continue;
    t.result = t.v->TakeVerdict(t.ceil);
    t.phase = "playing";
    // If the page does not report the end of playback, micTestTick ends it once this time has
    // come.
    t.playDue = at + kPlayMaxMs;
    micTestEmit();
    return;
  }
}

void Karaoke::micTestPlayed(bool on) {
  micTestRun& t = app.kar.mt;
  if (!t.on || t.live || !t.v) return;
  if (on) {
    t.playing = true;
    return;
  }
  // An end report counts only while a take is being played back, so one that arrives in another
  // phase changes nothing.
  if (t.phase != "playing") return;
  t.playing = false;
  t.phase = "done";
  app.rec->Note("PARTY", "🎙 mic test: " + std::string(voice::MicVerdictWords(t.result)) + " — " +
                             micTestSummary());
  // The page gets "done" with the verdict first; the silent close that follows leaves that result
  // on its screen.
  micTestEmit();
  micTestClose("", false);
}

void Karaoke::micTestTick(int64_t gen) {
  micTestRun& t = app.kar.mt;
  if (!t.on || gen != t.gen) return;
  const int64_t elapsed = app.now() - t.startedAt;
  if (elapsed > kCheckMaxMs) {
    micTestClose("the test ran its two minutes", true);
    return;
  }
  // Four seconds without a single full frame is taken as a microphone that did not open. "busy" is
  // sent before the quiet close, so the page keeps showing it.
  if (!t.live && t.phase == "ready" && t.frames == 0 && elapsed >= kNoFrameMs) {
    app.rec->Note("WARN", "🎙 mic check could not open the microphone: no sound reached the app");
    t.phase = "busy";
    micTestEmit();
    micTestClose("", false);
    return;
  }
  if (!t.live && t.phase == "playing" && t.playDue > 0 && app.now() >= t.playDue) {
    micTestPlayed(false);
    // micTestPlayed has closed the run and sent its last state; going on would send it a second
    // time.
    if (!t.on) return;
  }
  if (t.live && !app.kar.sender.Load()) {
    micTestClose("the singer's turn ended", true);
    return;
  }
  micTestEmit();
}

void Karaoke::micTestEmit() {
  micTestRun& t = app.kar.mt;
  int verdict = 0;
  double meter = 0;
  if (t.live) {
    // A live check follows the ceiling as it changes: the room's value first, then the one the
    // sender has in force. A local check keeps the ceiling read at its start.
    t.ceil = roomCeilingDb();
    if (std::shared_ptr<voice::Sender> s = app.kar.sender.Load()) {
      const liveMic r = liveMicReading(*s);
      verdict = r.verdict;
      meter = r.meter;
      t.ceil = r.ceilingDb;
    }
  } else if (t.v) {
    meter = t.v->Meter();
    // Once the take is judged its verdict stands; before that the verdict is worked out afresh
    // from the frames so far.
    verdict = t.phase == "done" || t.phase == "playing" ? t.result : t.v->Verdict(app.now(), t.ceil);
  }
  if (t.phase == "done" || t.phase == "busy") meter = 0;
  app.emit(wire::Object{{"m", "micTest"},
                        {"phase", t.phase},
                        {"meter", meter},
                        {"goodFrom", voice::GoodFrom(t.ceil)},
                        {"verdict", verdict}});
}

std::string Karaoke::micTestSummary() {
  const micTestRun& t = app.kar.mt;
  if (t.live || !t.v) return "the singer's live microphone";
  std::string s = fmt::format("voiced {}/{} frames, voice {}, level stage would need {}, peak {}",
                              t.v->VoicedFrames(), t.v->Frames(),
                              orNone(t.v->VoiceDbfs(), "{:.1f} dBFS"),
                              orNone(t.v->NeedDb(), "{:+.1f} dB"),
                              static_cast<int64_t>(t.v->Peak()));
  if (t.result >= 0) s += "; " + t.v->TakeSummary();
  return s;
}

void Karaoke::micTestClose(const std::string& why, bool tell) {
  micTestRun& t = app.kar.mt;
  if (!t.on) return;
  // Clearing on makes a second close return at once, and the new gen drops ticks that are already
  // waiting on the queue.
  t.on = false;
  t.gen++;
  if (t.stopCh) t.stopCh->request_stop();
  t.stopCh.reset();
  if (!why.empty())
    app.rec->Note("PARTY", "🎙 mic check closed (" + why + "): " + micTestSummary());
  // A local check had allowed the page the microphone. With a sender present the permission is
  // left alone, since this PC has begun to sing.
  if (!t.live && !app.kar.sender.Load()) karRestoreMicPermission();
  if (!tell) return;
  // A close that does not tell the page keeps the last phase, such as "done" or "busy".
  t.phase = "off";
  app.emit(wire::Object{{"m", "micTest"},
                        {"phase", "off"},
                        {"meter", 0},
                        {"goodFrom", voice::GoodFrom(t.ceil)},
                        {"verdict", 0}});
}

}  // namespace palimbrosa::app
