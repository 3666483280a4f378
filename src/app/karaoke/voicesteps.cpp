// The voice's smaller steps: the page's microphone blocks into this PC's sender and the
// listener's chunks out to the page (both off the work queue, on the page pump and the
// listener's pump), this PC's own voice output opened and lost, a failed sender, and the host's
// new party voice delay.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/karaoke/nativeout.h"
#include "app/timing/clock.h"
#include "livesync/envelope.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace {

constexpr size_t kMinMicBytes = 2;
constexpr size_t kMaxMicBytes = 64000;

}  // namespace

std::optional<micBlock> micBlockOf(const wire::Object& m) {
  if (auto it = m.find("rate"); it != m.end()) {
    const std::optional<int64_t> rate = wire::toInt64(it->second);
    if (rate && *rate != 16000) return std::nullopt;
  }
  std::string text;
  if (auto it = m.find("pcm"); it != m.end()) text = wire::toString(it->second).value_or("");
  const std::vector<uint8_t> bytes = livesync::Decode(text);
  if (bytes.size() < kMinMicBytes || bytes.size() > kMaxMicBytes) return std::nullopt;
  micBlock b;
  b.samples.resize(bytes.size() / 2);
  for (size_t i = 0; i < b.samples.size(); i++)
    b.samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  b.stamp = voice::Sender::kNoCaptureTime;
  if (auto it = m.find("at"); it != m.end()) {
    const std::optional<double> at = wire::toFloat(it->second);
    if (at && *at > 0 && *at < 9e15) b.stamp = static_cast<int64_t>(std::trunc(*at));
  }
  return b;
}

void Karaoke::karVoiceIn(const wire::Object& m) {
  std::shared_ptr<voice::Sender> s = app.kar.sender.Load();
  if (!s) return;
  std::optional<micBlock> b = micBlockOf(m);
  if (!b) return;
  // A refused block is the sender's own to report; the page keeps sending.
  (void)s->Push(b->samples, b->stamp);
}

wire::Object karChunkMessage(const voice::Chunk& c) {
  wire::Object m = voiceChunkMessage(c);
  m.erase("stamp");
  const bool pcm = c.Voice && !c.PCM.empty();
  if (!pcm) {
    m["pcm"] = std::string();
    return m;
  }
  if (c.Concealed) {
    m["cc"] = true;
  } else {
    m["st"] = int64_t{c.Stamp};
  }
  return m;
}

void Karaoke::karChunk(const voice::Chunk& c) {
  app.emit(karChunkMessage(c));
}

void Karaoke::karSenderFailed(const std::shared_ptr<voice::Sender>& s, const std::string& why) {
  if (!s || s != app.kar.sender.Load()) return;
  app.rec->Note("WARN", "🎤 mic failed: " + why);
  app.karToast("KAR_MIC_FAIL", "");
  karStopSender();
  app.kar.micFailed = true;
  karSyncDuckAt(false, false);
  karEmit();
}

base::Result<std::shared_ptr<nativeHolder>> Karaoke::karNativeStart() {
  auto h = std::make_shared<nativeHolder>();
  // The output's failure reaches the queue through the holder it was opened for; an output
  // already dropped says nothing.
  voiceout::Config c =
      nativeOutConfig([this, weak = std::weak_ptr<nativeHolder>(h)](const std::string& err) {
        std::shared_ptr<nativeHolder> held = weak.lock();
        if (!held) return;
        held->failed.Store(std::make_shared<const std::string>(err));
        karNativeFailed(held);
      });
  base::Result<std::shared_ptr<nativeOutput>> out = openNativeOutput(std::move(c));
  if (!out) return base::Fail(out.error());
  h->out = std::move(*out);
  return h;
}

void Karaoke::karNativeOpened(int64_t gen, std::shared_ptr<nativeHolder> h,
                              const std::string& err) {
  karRun& k = app.kar;
  if (gen != k.outGen || !k.outOpening) {
    stopOutAside(std::move(h));
    return;
  }
  k.outOpening = false;
  std::string why = err;
  if (why.empty() && h) {
    // It failed between opening and now: as good as never opened.
    if (std::shared_ptr<const std::string> failed = h->failed.Load()) {
      stopOutAside(h);
      why = *failed;
    }
  }
  if (why.empty() && h) {
    k.outH = h;
    k.outShared.Store(h);
  } else if (why != kNativeUnsupported) {
    k.nativeFails++;
    k.outGaveUp = true;
    app.rec->Note("WARN", "🔊 this PC's own output could not open (" + why +
                              ") — the voice plays through the page");
  }
  karSyncVoice(app.karSnap());
  karEmit();
}

void Karaoke::karNativeFailed(const std::shared_ptr<nativeHolder>& h) {
  karRun& k = app.kar;
  if (!h || h != k.outH) return;
  const std::shared_ptr<const std::string> err = h->failed.Load();
  karCloseOut();
  // A device of another rate is a move, not a fault: the next step opens on it.
  if (!err || *err != kNativeOtherRate) {
    k.nativeFails++;
    k.outGaveUp = true;
  }
  karSyncVoice(app.karSnap());
  karEmit();
}

void Karaoke::karCloseOut() {
  karRun& k = app.kar;
  if (!k.outH) return;
  if (k.native.load()) karStopListener(false);
  stopOutAside(std::move(k.outH));
  k.outH.reset();
  k.outShared.Store(nullptr);
}

void Karaoke::stopOutAside(std::shared_ptr<nativeHolder> h) {
  if (!h || !h->out) return;
  // Stopping waits for the audio thread to let go: never on the queue.
  onOutLane([this, h = std::move(h)] { stopHeld(h); });
}

void Karaoke::onOutLane(std::function<void()> job) {
  std::call_once(vo.outLaneStarted, [this] {
    app.go("voice outputs", [this](std::stop_token st) {
      vo.outLane.run(st, [this](std::exception_ptr failure) { app.karPanic(failure); });
    });
  });
  // Once the lane has closed for good, the App is going: the job runs here.
  if (!vo.outLane.post(job)) job();
}

void Karaoke::stopHeld(const std::shared_ptr<nativeHolder>& h) {
  if (!h->stopped.exchange(true)) h->out->Stop();
  if (vo.laneLast == h) vo.laneLast.reset();
}

void Karaoke::nativeOutTeardown() {
  seamHookSeen("nativeOutTeardown");
  karRun& k = app.kar;
  k.outGen++;
  k.outOpening = false;
  k.outGaveUp = false;
  karCloseOut();
}

void Karaoke::karVoiceActive(const std::shared_ptr<voice::Listener>& l, bool on) {
  if (!l || l != vo.listener) return;
  app.kar.voiceHere = on;
  karSyncDuckAt(false, false);
  karEmit();
}

std::string partyBurstLine(const voice::PartyBurst& b, const std::string& words) {
  return fmt::format(
      "🎤 a burst: a need of up to {} ms{} fell back within {} s — taken as a loss on that "
      "device; the party's voice delay stays {} ms ({} so far)",
      b.NeedMs, words, (b.Ms + 500) / 1000, b.DelayMs, b.Count);
}

std::string partyDelayLine(const voice::PartyDelayChange& c, const std::string& words) {
  std::string why;
  if (c.Repeat) {
    why = fmt::format(
        "; raised at once: burst {} in a row, each within {} s of the last (bursts that repeat "
        "are the link)",
        3, 10);
  } else if (c.Confirmed) {
    why = fmt::format(
        "; raised because a need far over the delay held {} s (to the least of it) — the link "
        "got worse, it was not a burst",
        8);
  }
  if (c.Fresh) why += "; the voice has just started flowing: every need followed at once";
  std::string lowered;
  if (c.WasMs > 0 && c.DelayMs < c.WasMs)
    lowered = fmt::format("; lowered after {} s with room to spare", c.DwellMs / 1000);
  return fmt::format(
      "🎤 party voice delay {} ms{} — the largest need among {} listening device(s){} is {} "
      "ms{}{}{}{}",
      c.DelayMs, c.WasMs > 0 ? fmt::format(" (was {})", c.WasMs) : "", c.Listeners,
      c.Local ? " and this PC" : "", c.NeedMs, words, why, lowered,
      c.WasMs > 0 ? "; every device switches at the singer's next pause" : "");
}

void Karaoke::karPartyDelay(const voice::PartyDelayChange& c) {
  const karSnapshot snap = app.karSnap();
  if (snap.role != 1 || !snap.host || !vo.relay) return;
  snap.host->SetKaraokeDelayAt(c.DelayMs, c.AtMs);
  if (vo.listener) vo.listener->SetPartyDelayAt(c.DelayMs, c.AtMs);
  if (std::shared_ptr<voice::Sender> s = app.kar.sender.Load())
    s->SetLoopDelayMs(static_cast<int>(c.DelayMs));
  app.rec->Note("PARTY", partyDelayLine(c, neediest(c.NeedHash)));
  karSyncDuckAt(false, false);
}

}  // namespace palimbrosa::app
