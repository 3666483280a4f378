/*
 * Receives voice frames, from a relay over UDP or handed in directly, and turns them into a steady
 * series of 10 ms chunks for a renderer. Both ways in meet in accept, which feeds the playout rule
 * and the arrival statistics; pump then pulls one slot after another from the playout and passes
 * the chunks to the callbacks. Receiving and pumping can run on separate threads that share the
 * playout, while pumpMu guards the chunk grid and shapeMu the arrival statistics. Start must
 * succeed before frames are accepted, and Stop joins both threads before it clears what they
 * share.
 */
#include "voice/listener.h"

#include <algorithm>
#include <cmath>

#include "voice/hash.h"
#include "voice/level.h"

namespace palimbrosa::voice {

namespace detail {

// Lateness is gathered in blocks aligned to multiples of kBlockMs. A block enters the ring only
// when a later arrival falls outside it, so the block still open never counts in Verdict.
void ArrivalShape::Note(int64_t lateness, int64_t now) {
  if (open && now >= start && now - start < kBlockMs) {
    least = std::min(least, lateness);
    most = std::max(most, lateness);
    return;
  }
  if (open) {
    spreads[slot] = most - least;
    floors[slot] = least;
    slot = (slot + 1) % kRing;
    count = std::min(count + 1, kRing);
  }
  open = true;
  // The double modulo rounds down for negative times too, so blocks stay aligned on either side of
  // zero.
  start = now - ((now % kBlockMs) + kBlockMs) % kBlockMs;
  least = most = lateness;
}

Arrivals ArrivalShape::Verdict() const {
  Arrivals a;
  if (count == 0) return a;
  // Sorting works on copies, because the ring must keep its order for the next overwrite. With 8
  // blocks the median taken is index 4, the fifth smallest.
  std::array<int64_t, kRing> s = spreads, f = floors;
  std::sort(s.begin(), s.begin() + count);
  std::sort(f.begin(), f.begin() + count);
  a.Blocks = count;
  a.SpreadMs = s[count / 2];
  a.FloorMs = f[count / 2];
  // A wide spread alone is not enough: a spread of 40 ms with a floor of 10 means bursts, but with
  // a floor of 30 even the earliest frames come late, and that is not called bursts.
  a.InBursts = count >= 8 && a.SpreadMs >= 35 && a.FloorMs < 26;
  return a;
}

}  // namespace detail

namespace {

// The first multiple of 10 at or after t.
int64_t ceilTen(int64_t t) {
  // The remainder is made non-negative first, so 23 gives 30 and -7 gives 0.
  const int64_t r = ((t % 10) + 10) % 10;
  return r == 0 ? t : t + 10 - r;
}

std::string msOrUnknown(int64_t ms) {
  return ms == Playout::kUnset ? "?" : std::to_string(ms);
}

}  // namespace

std::shared_ptr<Listener> NewListener(ListenerConfig cfg) {
  return std::make_shared<Listener>(std::move(cfg));
}

Listener::Listener(ListenerConfig c)
    : cfg(std::move(c)),
      party(cfg.Party ? cfg.Party : Clock(MonoMs)),
      mono(cfg.Mono ? cfg.Mono : Clock(MonoMs)),
      myHash(HashID(cfg.MyID)),
      playout(newPlayoutRule(2, 0.95, 44.0 / 45.0)),
      resampling(cfg.OutRate > 0 && cfg.OutRate != 16000) {
  if (resampling) {
    resampler.emplace(16000, cfg.OutRate);
    // One frame at the output rate, rounded up, plus six samples of room for a resampler that
    // returns slightly more in some calls.
    resampled.resize(
        static_cast<size_t>((kFrameSamples * int64_t{cfg.OutRate} + 15999) / 16000 + 6));
  }
}

Listener::~Listener() {
  Stop();
}

void Listener::line(const std::string& text) const {
  if (cfg.OnLine) cfg.OnLine(text);
}

// Everything that can fail comes before any state changes, so a failed start leaves the listener
// stopped and ready for another try. Without a relay address there is no socket and no receiver,
// and frames come only through OfferLocal.
base::Status Listener::Start() {
  if (running.load()) return base::Fail("voice: listener already running");
  std::optional<detail::UdpAddr> relay;
  if (!cfg.RelayAddr.empty()) {
    base::Result<detail::UdpAddr> r = detail::ResolveUdp(cfg.RelayAddr, VoicePort);
    if (!r.ok()) {
      line("🔊 voice out: no relay address (" + r.error() + ")");
      return base::Fail(r.error());
    }
    relay = *r;
    detail::UdpAddr bind{0, 0};
    if (!cfg.LocalIP.empty()) detail::ParseIp(cfg.LocalIP, bind.ip);
    auto opened = detail::UdpSocket::Open(bind);
    if (!opened.ok()) {
      line("🔊 voice out: no socket (" + opened.error() + ")");
      return base::Fail(opened.error());
    }
    sock = *opened;
  }
  level.store(0);
  // Each run gets a new signal, since Stop leaves the old one set.
  stop = std::make_unique<detail::StopSignal>();
  {
    std::lock_guard lock(pumpMu);
    started = false;
    lastTick = lastLine = mono();
    framesAtLine = framesIn.load();
  }
  // This must be true before the threads start, because their loops end as soon as they read
  // false.
  running.store(true);
  if (sock) receiver = std::jthread([this, s = sock, r = *relay] { receiveTask(s, r); });
  if (cfg.PumpMs >= 0) pumper = std::jthread([this] { pumpTask(); });
  const int rate = resampling ? cfg.OutRate : 16000;
  line("🔊 voice out on: chunks of 10 ms at " + std::to_string(rate) + " Hz to the renderer, from " +
       (relay ? "relay " + relay->Text() : std::string("the host's own relay")) +
       ", playout delay starts at 60 ms");
  return {};
}

void Listener::Stop() {
  // The exchange lets only one caller do the shutdown; a second call, or the destructor after
  // Stop, returns here.
  if (!running.exchange(false)) return;
  stop->Set();
  if (receiver.joinable()) receiver.join();
  if (pumper.joinable()) pumper.join();
  sock.reset();
  playout->Reset();
  {
    std::lock_guard lock(shapeMu);
    shape.Clear();
    shapeSinger = 0;
  }
  bool wasActive;
  {
    std::lock_guard lock(pumpMu);
    wasActive = voiceActive;
    voiceActive = false;
    started = false;
  }
  level.store(0);
  // The callback runs after pumpMu is released, so it may call Stats, which takes that lock.
  if (wasActive && cfg.OnVoiceActive) cfg.OnVoiceActive(false);
}

std::string Listener::LocalAddr() const {
  return sock && running.load() ? sock->Local().Text() : "";
}

void Listener::receiveTask(std::shared_ptr<const detail::UdpSocket> s, detail::UdpAddr relay) {
  std::vector<uint8_t> buf(65536);
  bool helloSent = false;
  int64_t helloAt = 0, needSent = 0;
  while (running.load()) {
    const int64_t now = mono();
    const int64_t need = CountedNeedMs();
    // A need that has grown is sent at once, so the delay can be raised soon; one that has shrunk
    // waits for the next regular hello.
    if (!helloSent || now - helloAt >= kHelloEveryMs || need > needSent) {
      // A lost hello is made good by the next one, within 2 s.
      (void)s->SendTo(Hello(myHash, need), relay);
      helloSent = true;
      helloAt = now;
      needSent = need;
    }
    size_t n = 0;
    detail::UdpAddr from;
    const detail::RecvResult got = s->RecvRetrying(buf, 500, *stop, n, from);
    if (got == detail::RecvResult::kStopped) return;
    if (got != detail::RecvResult::kData) continue;
    // Only the host plays into this listener: a frame from any other address is not its voice.
    const std::span<const uint8_t> d(buf.data(), n);
    if (from.ip == relay.ip && IsFrame(d)) accept(d);
  }
}

void Listener::OfferLocal(std::span<const uint8_t> frame) {
  if (running.load() && IsFrame(frame)) accept(frame);
}

void Listener::accept(std::span<const uint8_t> frame) {
  playout->SetOutputLatencyMs(LeadMs());
  const int64_t now = party();
  playout->Push(frame, now);
  {
    std::lock_guard lock(shapeMu);
    const int32_t singer = FrameSinger(frame);
    // A new singer starts the statistics afresh, so that the lateness of two devices is never
    // mixed in one verdict.
    if (singer != shapeSinger) {
      shapeSinger = singer;
      shape.Clear();
    }
    const int32_t late = FrameLateMs(frame, now);
    shape.Note(late, now);
  }
  framesIn.fetch_add(1);
}

void Listener::pumpTask() {
  // A PumpMs of 0 means a 5 ms period. A negative one starts no thread at all, and the owner must
  // drive the chunks through Pump or PumpTo.
  const int period = cfg.PumpMs == 0 ? 5 : cfg.PumpMs;
  while (running.load()) {
    pump(std::nullopt);
    if (stop->Wait(period)) return;
  }
}

void Listener::Pump() {
  pump(std::nullopt);
}

void Listener::PumpTo(int64_t partyMs) {
  if (running.load()) pump(partyMs);
}

void Listener::ReportUnderrun(int64_t n) {
  if (n > 0) rendererLate.fetch_add(n);
}

void Listener::SetOutputLatencyMs(int64_t ms) {
  outLatency.store(std::max<int64_t>(ms, 0));
}

void Listener::SetPageLatencyMs(int64_t ms) {
  // Negative values are stored as -1, meaning unknown, and LeadMs then uses the assumed latency.
  // SetOutputLatencyMs turns them into a known 0 instead.
  outLatency.store(ms < 0 ? -1 : ms);
}

int64_t Listener::LeadMs() const {
  const int64_t l = outLatency.load();
  // An output latency of 40 ms gives a lead of 50, or 40 with NoLookahead.
  return (l < 0 ? kAssumedLatencyMs : l) + (cfg.NoLookahead ? 0 : 10);
}

void Listener::SetGain(double g) {
  gain.store(std::isnan(g) ? 0.0 : std::clamp(g, 0.0, 2.0));
}

void Listener::SetCounted(bool counted) {
  uncounted.store(!counted);
}

void Listener::SetPartyDelayAt(int64_t ms, int64_t atPartyMs) {
  playout->SetPartyDelayAt(ms, atPartyMs);
}

int64_t Listener::CountedNeedMs() const {
  // A need of 0 asks for no delay: either the voice is not counted here or nothing has been
  // measured yet.
  if (uncounted.load() || !playout->HasMeasured()) return 0;
  return playout->NeedMs();
}

Arrivals Listener::ArrivalsNow() const {
  std::lock_guard lock(shapeMu);
  return shape.Verdict();
}

// Chunks, the activity change and the status text are collected under pumpMu and delivered after
// it is released, so a callback may use methods that take the lock.
void Listener::pump(std::optional<int64_t> given) {
  std::vector<Chunk> out;
  std::optional<bool> activeChange;
  std::string status;
  {
    std::lock_guard lock(pumpMu);
    const int64_t lead = LeadMs();
    const int64_t partyNow = party(), monoNow = mono();
    const int64_t target = given ? *given : partyNow + lead;
    // A slot at most 30 ms behind is caught up, with up to four chunks in one call. Further
    // behind, or more than 1400 ms ahead, the grid restarts: a target of 1003 puts the next slot
    // at 1010, and nothing is made until the target reaches it.
    if (!started || nextSlot < target - 30 || nextSlot > target + 1400) {
      // The party clock moved or the renderer changed its lead: place the grid afresh.
      started = true;
      nextSlot = gridStart = ceilTen(target);
      produced = 0;
      if (resampler) resampler->Reset();
      restart = true;
    }
    const double g = gain.load();
    for (; nextSlot <= target; nextSlot += 10) {
      out.emplace_back();
      makeChunk(nextSlot, monoNow, g, out.back());
    }
    const bool active = lastVoiced != 0 && monoNow - lastVoiced < kVoiceActiveMs;
    if (active != voiceActive) {
      voiceActive = active;
      activeChange = active;
    }
    if (monoNow - lastTick >= 1000) {
      lastTick = monoNow;
      playout->Tick(partyNow);
    }
    if (monoNow - lastLine >= kLineEveryMs) {
      lastLine = monoNow;
      const int64_t in = framesIn.load();
      // Without new frames since the last line there is no status, so an idle listener does not
      // fill the log.
      if (in != framesAtLine) {
        framesAtLine = in;
        status = statusLine(lead);
      }
    }
  }
  if (activeChange && cfg.OnVoiceActive) cfg.OnVoiceActive(*activeChange);
  if (cfg.OnChunk)
    for (const Chunk& c : out)
      cfg.OnChunk(c);
  if (!status.empty()) line(status);
}

void Listener::makeChunk(int64_t s, int64_t monoNow, double g, Chunk& c) {
  const PlayoutPull pull = playout->PullAt(s, work.data());
  if (pull.sound) {
    // A probe is played like any sound but does not mark the voice as active.
    if (!pull.probe) lastVoiced = monoNow;
    if (g != 1.0)
      for (int16_t& v : work)
        v = static_cast<int16_t>(std::clamp(std::trunc(v * g), -32768.0, 32767.0));
  }
  // The meter reads the frame after the gain and before resampling, so it follows the listener's
  // own volume.
  level.store(screenLevel(work.data(), kFrameSamples, pull.sound, level.load()));
  c.Seq = seq++;
  c.Restart = restart;
  restart = false;
  c.DelayMs = pull.delay;
  c.Stamp = pull.stamp;
  c.Voice = pull.sound;
  c.Concealed = pull.concealed;
  chunks++;
  if (resampler) {
    // Silence goes through the resampler as well, which keeps its state and the produced count
    // continuous. Sound still held inside can come out in a silent slot, so Voice is decided again
    // from the output.
    if (!pull.sound) work.fill(0);
    const int n =
        std::min<int>(resampler->Process(work, resampled, 0), static_cast<int>(resampled.size()));
    // The time comes from the total of samples produced since gridStart, so rounding never adds up
    // over chunks. At 48000 Hz with 480 produced it is (160 - 1) / 16 = 9.9375 ms after gridStart.
    c.AtMs = static_cast<double>(gridStart) +
             1000.0 * ((16000.0 / cfg.OutRate) * static_cast<double>(produced) - 1) / 16000.0;
    c.Rate = cfg.OutRate;
    c.Samples = n;
    c.Voice = std::any_of(resampled.begin(), resampled.begin() + n, [](int16_t v) { return v; });
    // A silent chunk keeps PCM empty, and its length is told by Samples alone.
    if (c.Voice) c.PCM.assign(resampled.begin(), resampled.begin() + n);
    produced += n;
    return;
  }
  c.AtMs = static_cast<double>(s);
  c.Rate = 16000;
  c.Samples = kFrameSamples;
  if (pull.sound) c.PCM.assign(work.begin(), work.end());
}

// pump calls this with pumpMu held, and ArrivalsNow takes shapeMu inside it. Code holding shapeMu
// must therefore not wait for pumpMu, or the two could deadlock.
std::string Listener::statusLine(int64_t lead) const {
  const PlayoutStats st = playout->Stats();
  const int64_t steady = playout->LateSteadyMs();
  const Arrivals a = ArrivalsNow();
  const int64_t late = rendererLate.load();
  std::string s = "🔊 voice: delay in use " + std::to_string(playout->DelayMs()) + " ms (" +
                  (playout->PartyDelayMs() > 0 ? "the party's" : "this PC's own") +
                  "), this PC needs " + std::to_string(playout->NeedMs()) + " ms (frames arrive " +
                  msOrUnknown(playout->LateAvgMs()) + " ms after capture on average, " +
                  msOrUnknown(playout->LateMaxMs()) + " ms at worst in 4 s";
  if (steady != Playout::kUnset) s += ", " + std::to_string(steady) + " ms its 75th percentile";
  s += "), output latency " + std::to_string(lead) + " ms";
  if (outLatency.load() < 0) s += " (assumed)";
  s += ", " + std::to_string(framesIn.load()) + " in, " + std::to_string(st.Played) + " played, " +
       std::to_string(st.Filled) + " filled, " + std::to_string(st.LateDropped) +
       " late-dropped, " + std::to_string(st.SkippedFrames) +
       " skipped (passed over by a lowering or a re-lock), ";
  if (st.Relocked > 0)
    s += "re-locked " + std::to_string(st.Relocked) +
         "x (the singer's stamps left the 10 ms grid), ";
  s += std::to_string(st.Concealed) + " concealed, " + std::to_string(st.Dup) +
       " dup, bursts taken as a loss " + std::to_string(st.Bursts) + " (" +
       std::to_string(st.BurstBlocks) + " half-seconds left out of the need), need raised " +
       std::to_string(st.Raised) + "x, resyncs " + std::to_string(st.Resyncs) + ", delay changes " +
       std::to_string(st.Adopted) + " (" + std::to_string(st.AdoptedInPause) + " in a pause)";
  if (st.CannotKeepUp > 0)
    s += ", CANNOT KEEP UP: " + std::to_string(st.CannotKeepUp) + " frames needed more than 400 ms";
  if (late > 0) s += ", renderer late " + std::to_string(late);
  if (a.Blocks >= 8) {
    s += ", arrivals " + std::to_string(a.FloorMs) + "–" + std::to_string(a.FloorMs + a.SpreadMs) +
         " ms late in a half second (median)";
    if (a.InBursts)
      s += " — IN BURSTS (this machine's Wi-Fi is sleeping between frames, or the channel is "
           "busy)";
  }
  if (uncounted.load()) s += ", the voice is OFF here (the quiet zone): this PC asks for no delay";
  return s;
}

// The values are read one after another and not under one lock, so they may come from slightly
// different moments.
ListenerStats Listener::Stats() const {
  ListenerStats st;
  {
    std::lock_guard lock(pumpMu);
    st.Chunks = chunks;
    st.VoiceActive = voiceActive;
  }
  st.DelayMs = playout->DelayMs();
  st.PartyDelayMs = playout->PartyDelayMs();
  st.NeedMs = playout->NeedMs();
  st.LateAvgMs = playout->LateAvgMs();
  st.LateMaxMs = playout->LateMaxMs();
  st.WantedMs = playout->WantedMs();
  st.Playout = playout->Stats();
  st.FramesIn = framesIn.load();
  st.LeadMs = LeadMs();
  st.LeadKnown = outLatency.load() >= 0;
  // What remains of the need without the output lead and one 10 ms frame: 120 ms with a lead of 50
  // leaves 60, and it never goes below 0.
  st.NetNeedMs = std::max<int64_t>(0, st.NeedMs - st.LeadMs - 10);
  st.Counted = !uncounted.load();
  st.RendererLate = rendererLate.load();
  st.Shape = ArrivalsNow();
  return st;
}

}  // namespace palimbrosa::voice
