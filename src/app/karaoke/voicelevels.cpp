// The voice's start levels and the words naming the neediest device: how many others may hear a
// singer start (and so how loud the sender may start), and whose need set the party voice delay.
// Also the voice's level for the page ten times a second, what the voice's delay here is made of
// every two seconds, and the power facts, read at most every 10 s.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/karaoke/nativeout.h"
#include "voice/guard.h"
#include "voice/hash.h"
#include "voice/micverdict.h"

namespace palimbrosa::app {
namespace {

// One pass of voiceLevelLoop; kPartsEvery counts these passes, so the parts go out every 20 * 100
// ms = 2 s and shift if this value changes.
constexpr int64_t kLevelEveryMs = 100;
constexpr int kPartsEvery = 20;  // ticks
// While the voice sounds but barely moves, a level still goes out once this long has passed since
// the last one sent.
constexpr int64_t kSteadyMs = 500;
constexpr int64_t kPowerFreshMs = 10000;

// Half away from zero.
double round3(double x) {
  return std::round(x * 1000) / 1000;
}
double round1(double x) {
  return std::round(x * 10) / 10;
}

}  // namespace

// Decides whether this tick's levels are worth a message, by comparing them with the last ones
// sent. A negative mic means there is no microphone reading, and the message then leaves out mic,
// verdict and gf. A change in gf alone sends nothing.
std::optional<wire::Object> vlevStep(vlevMemory& last, double v, double mic, int verdict,
                                     double gf, int64_t now) {
  // Tiny levels become exact zero, so the silence tests below can compare with == 0.
  if (v < 0.005) v = 0;
  if (mic >= 0 && mic < 0.005) mic = 0;
  // A microphone move counts from 0.01 up, or at any size when it goes into or out of silence.
  const bool changed =
      verdict != last.verdict ||
      (mic != last.mic && (std::abs(mic - last.mic) >= 0.01 || (mic == 0) != (last.mic == 0)));
  bool send = true;
  if (v == 0 && last.v == 0) {
    // Silence after silence is sent only for the microphone's sake; a voice that starts or stops
    // matches neither branch and goes out at once.
    send = changed;
  } else if (v > 0 && last.v > 0 && !changed && std::abs(v - last.v) < 0.01) {
    send = now - last.at >= kSteadyMs;
  }
  if (!send) return std::nullopt;
  wire::Object m{{"m", "vlev"}, {"v", round3(v)}};
  if (mic >= 0) {
    m["mic"] = round3(mic);
    m["verdict"] = verdict;
    m["gf"] = round3(gf);
  }
  // Stored only on a send, so slow drift adds up: after a sent 0.100, the steps 0.104 and 0.108
  // wait, and 0.112 goes out.
  last = {v, mic, verdict, now};
  return m;
}

bool setsPartyDelay(int64_t needMs, int64_t partyMs, bool counted) {
  // Rounds the need up to a whole ten and adds 10, within 30 to 400: 100 gives 110, 101 gives 120,
  // and 0 gives 30.
  const int64_t top = std::clamp<int64_t>((needMs + 19) / 10 * 10, 30, 400);
  return counted && partyMs > 0 && partyMs <= top;
}

wire::Object voicePartsOf(const voice::ListenerStats& s, bool native,
                          const voiceout::RendererStats* out, const power::Status& p) {
  wire::Object m{{"m", "voiceParts"},       {"delay", s.DelayMs}, {"wanted", s.WantedMs},
                 {"party", s.PartyDelayMs}, {"need", s.NeedMs},   {"net", s.NetNeedMs},
                 {"out", s.LeadMs},         {"margin", 10},       {"counted", s.Counted},
                 {"native", native},        {"frames", s.FramesIn}};
  // The arrival shape is reported only from eight blocks on.
  if (s.Shape.Blocks > 7) {
    m["bursty"] = s.Shape.InBursts;
    m["floor"] = s.Shape.FloorMs;
    m["spread"] = s.Shape.SpreadMs;
  }
  // out is null when there are no output figures to give; buffer and device are then left out.
  if (out) {
    m["buffer"] = round1(out->TargetMs);
    m["device"] = round1(out->PipelineMs);
  }
  if (setsPartyDelay(s.NeedMs, s.PartyDelayMs, s.Counted)) m["sets"] = true;
  if (p.Known) {
    m["battery"] = p.OnBattery;
    m["saver"] = p.Saver;
    const int mode = p.OnBattery ? p.WifiDC : p.WifiAC;
    // A mode of -1 is left out of the message.
    if (mode != -1) m["wifiSave"] = mode;
  }
  return m;
}

// Takes the list by value because it sorts it. A hash that matches no member gives an empty
// string, so the record line simply names nobody.
std::string neediestOf(std::vector<wire::Member> members, int32_t hash) {
  if (hash == -1) return ", this PC's";
  if (hash == 0) return "";
  // If two ids share a hash, the lowest id wins, whatever order the list came in.
  std::sort(members.begin(), members.end(),
            [](const wire::Member& a, const wire::Member& b) { return a.Id < b.Id; });
  for (const wire::Member& m : members)
    if (!m.Id.empty() && voice::HashID(m.Id) == hash)
      return ", " + m.Name + "'s [" + m.Id.substr(0, 4) + "]";
  return "";
}

std::pair<int, int> startCountsOf(const std::vector<wire::Member>& members, const std::string& me) {
  int phones = 0;
  int laptops = 0;
  for (const wire::Member& m : members) {
    // Members without an id, this PC itself and those marked Out are not counted.
    if (m.Id.empty() || m.Id == me || m.Out) continue;
    (m.Id.starts_with("pc-") ? laptops : phones)++;
  }
  return {phones, laptops};
}

std::string Karaoke::neediest(int32_t hash) {
  if (hash == -1 || hash == 0) return neediestOf({}, hash);
  std::vector<wire::Member> members;
  {
    // Copied under the lock so the sorting and hashing run outside it.
    std::lock_guard lock(app.mu);
    members = app.members;
  }
  return neediestOf(std::move(members), hash);
}

std::pair<int, int> Karaoke::startCounts() {
  std::vector<wire::Member> members;
  std::string me;
  {
    std::lock_guard lock(app.mu);
    members = app.members;
    app.settings->Read([&](const SettingsFields& f) { me = f.Id; });
  }
  return startCountsOf(members, me);
}

double Karaoke::partyStartCeilingDb() {
  const auto [phones, laptops] = startCounts();
  // Remembered so that syncMicStart can tell when the counts have moved.
  app.kar.startPhones = phones;
  app.kar.startLaptops = laptops;
  const double db = voice::StartCeilingDb(phones, laptops);
  app.rec->Note("PARTY", voice::StartCeilingNote(phones, laptops, db));
  return db;
}

void Karaoke::syncMicStart() {
  const std::shared_ptr<voice::Sender> s = app.kar.sender.Load();
  if (!s) return;
  const auto [phones, laptops] = startCounts();
  // Unchanged counts leave the sender alone and add no record line.
  if (phones != app.kar.startPhones || laptops != app.kar.startLaptops)
    s->SetStartDb(partyStartCeilingDb());
}

// The ceiling of the running sender comes first, then a proven learned one. An unproven one may
// only lower the start ceiling: learned -6 against a start of -12 gives -12.
double Karaoke::roomCeilingDb() {
  if (const std::shared_ptr<voice::Sender> s = app.kar.sender.Load()) return s->CeilingInForceDb();
  const double learned = app.kar.ceiling->Db();
  if (app.kar.ceiling->Proven()) return learned;
  const auto [phones, laptops] = startCounts();
  return std::min(learned, voice::StartCeilingDb(phones, laptops));
}

power::Status Karaoke::powerNow() {
  // Held through the read, so callers arriving together share one reading.
  std::lock_guard lock(pw.mu);
  const int64_t t = app.now();
  // A clock that went backwards also forces a new read; otherwise the old reading could stay for
  // long.
  if (!pw.have || t - pw.at > kPowerFreshMs || t < pw.at) {
    pw.st = power::Read ? power::Read() : power::Status{};
    pw.at = t;
    pw.have = true;
  }
  return pw.st;
}

void Karaoke::emitVoiceParts() {
  const std::shared_ptr<voice::Listener> l = vo.listenerShared.Load();
  if (!l || !l->IsRunning()) return;
  const bool native = app.kar.native.load();
  std::optional<voiceout::RendererStats> out;
  // The output may close after the flag was read; out then stays empty.
  if (native)
    if (const std::shared_ptr<nativeHolder> h = app.kar.outShared.Load()) out = h->out->Stats();
  app.emit(voicePartsOf(l->Stats(), native, out ? &*out : nullptr, powerNow()));
}

void Karaoke::voiceLevelLoop(std::stop_token st) {
  vlevMemory last;
  last.at = app.now();
  int64_t tick = 0;
  // Each deadline is the previous one plus 100 ms, so time spent in a pass does not add up as
  // drift.
  for (int64_t next = app.now() + kLevelEveryMs; app.waitUntil(st, next); next += kLevelEveryMs) {
    if (++tick % kPartsEvery == 0) emitVoiceParts();
    double v = 0;
    double mic = -1;
    int verdict = -1;
    double gf = 0;
    // The loaded pointer keeps the sender alive for this pass even if the work queue replaces it
    // meanwhile. While there is a sender, the listener's level is not read.
    if (const std::shared_ptr<voice::Sender> s = app.kar.sender.Load()) {
      v = s->OutLevel();
      const liveMic r = liveMicReading(*s);
      mic = r.meter;
      verdict = r.verdict;
      gf = voice::GoodFrom(r.ceilingDb);
    } else if (const std::shared_ptr<voice::Listener> l = vo.listenerShared.Load()) {
      v = l->Level();
    }
    if (std::optional<wire::Object> m = vlevStep(last, v, mic, verdict, gf, app.now()))
      app.emit(*m);
  }
}

}  // namespace palimbrosa::app
