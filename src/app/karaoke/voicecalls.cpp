// The karaoke side's part in the voice: the voice's party clock, the record lines of the audio
// and network threads, and the callbacks behind the relay's and the listener's configurations.
// Deciding when to build the voice objects is the karaoke side's turn logic, not this file's.
#include "app/karaoke/voicecalls.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/karaoke/nativeout.h"
#include "app/timing/timing.h"
#include "livesync/envelope.h"
#include "party/host.h"
#include "voice/frame.h"
#include "voice/hash.h"

namespace palimbrosa::app {

void rtLines::note(std::string channel, std::string line) {
  if (!q.TryPush({std::move(channel), std::move(line)})) dropped.fetch_add(1);
}

void rtLines::drain(const Write& write) {
  while (std::optional<std::pair<std::string, std::string>> l = q.TryPop())
    write(l->first, l->second);
  if (const int64_t n = dropped.exchange(0); n > 0)
    write("WARN", "🔊 " + std::to_string(n) +
                      " record lines from the audio thread were dropped (the record was busy)");
}

void rtLines::run(std::stop_token stop, const Write& write) {
  while (std::optional<std::pair<std::string, std::string>> l = q.Pop(stop)) {
    write(l->first, l->second);
    drain(write);
  }
  drain(write);
}

hereVoice voiceHereGain(int hereLevel, bool steppedOut, bool speech, double speechFactor) {
  const int level = steppedOut ? 2 : hereLevel;
  double gain = level == 0 ? 1.0 : level == 1 ? 0.5 : 0.0;
  if (speech) gain *= speechFactor;
  return {std::isnan(gain) ? 0.0 : std::clamp(gain, 0.0, 2.0), level != 2};
}

int64_t Karaoke::voiceNow() {
  const int64_t now = app.now();
  // The audio threads call this every period: they wait on no task that holds the main lock,
  // and take the estimate they last found while it is held.
  std::shared_ptr<const clock::Sync> sync;
  if (std::unique_lock lock(app.mu, std::try_to_lock); lock.owns_lock()) {
    sync = app.timing().liveSyncLocked();
    lock.unlock();
    vo.sync.store(sync);
  } else {
    sync = vo.sync.load();
  }
  if (!sync) return now;  // the host's own clock is the party's
  if (sync->IsReady()) {
    const int64_t offset = sync->OffsetMs();
    vo.lastGoodOffset.store(offset);
    return now + offset;
  }
  return now + vo.lastGoodOffset.load();
}

void Karaoke::noteRT(const std::string& channel, std::string line) {
  vo.rt.note(channel, std::move(line));
}

namespace {

// The drain task of the record lines, started when the first voice object is configured.
void startRtDrain(App& app, karVoiceRun& vo, Recorder& rec) {
  std::call_once(vo.rtStarted, [&] {
    app.go("voice record lines", [&vo, &rec](std::stop_token stop) {
      vo.rt.run(stop, [&rec](const std::string& ch, const std::string& l) { rec.Note(ch, l); });
    });
  });
}

}  // namespace

voice::RelayConfig Karaoke::voiceRelayConfig(const std::shared_ptr<party::Host>& host) {
  startRtDrain(app, vo, *app.rec);
  voice::RelayConfig c;
  c.Addr = ":" + std::to_string(voice::VoicePort);
  c.Mono = [this] { return voiceNow(); };
  c.OnLine = [rec = app.rec](const std::string& l) { rec->Note("PARTY", l); };
  std::weak_ptr<party::Host> h = host;
  c.Trusted = [h] {
    std::shared_ptr<party::Host> host = h.lock();
    return host ? host->VoiceBurstIds() : std::vector<std::string>{};
  };
  c.Capped = [h, me = app.ownId()] {
    std::vector<std::string> ids{me};
    if (std::shared_ptr<party::Host> host = h.lock()) {
      std::vector<std::string> more = host->VoiceCappedIds();
      ids.insert(ids.end(), more.begin(), more.end());
    }
    return ids;
  };
  c.Member = [h](const std::string& ip, int32_t hash) {
    std::shared_ptr<party::Host> host = h.lock();
    if (!host) return false;
    const std::vector<std::string> ids = host->VoiceIdsAt(ip);
    return std::any_of(ids.begin(), ids.end(),
                       [hash](const std::string& id) { return voice::HashID(id) == hash; });
  };
  c.LegacyCapMs = 240;
  c.OnPartyDelay = [this](const voice::PartyDelayChange& ch) {
    app.karQ.post([this, ch] { karPartyDelay(ch); });
  };
  // Naming the device reads the members: on the queue, not the relay's poll.
  c.OnBurst = [this](const voice::PartyBurst& b) {
    app.karQ.post([this, b] { app.rec->Note("PARTY", partyBurstLine(b, neediest(b.NeedHash))); });
  };
  return c;
}

voice::ListenerConfig Karaoke::voiceListenerConfig(
    const std::string& relayAddr, const std::string& localIp,
    std::shared_ptr<std::weak_ptr<voice::Listener>> self) {
  startRtDrain(app, vo, *app.rec);
  voice::ListenerConfig c;
  // The party's id of this PC, which the host ties to this PC's address: not its device name.
  c.MyID = app.ownId();
  c.RelayAddr = relayAddr;
  c.LocalIP = localIp;
  c.Party = [this] { return voiceNow(); };
  c.Mono = [this] { return app.now(); };
  c.OnLine = [this](const std::string& l) { noteRT("PARTY", l); };
  c.OnChunk = [this](const voice::Chunk& ch) { karChunk(ch); };
  // A late report of a replaced listener finds another one current and changes nothing.
  c.OnVoiceActive = [this, self = std::move(self)](bool on) {
    app.karQ.post([this, self, on] { karVoiceActive(self->lock(), on); });
  };
  return c;
}

voiceout::Config Karaoke::nativeOutConfig(std::function<void(const std::string&)> onFailed) {
  startRtDrain(app, vo, *app.rec);
  voiceout::Config c;
  c.Party = [this] { return voiceNow(); };
  c.OnLine = [this](const std::string& l) { noteRT("PARTY", l); };
  // The output calls these on its audio and watch threads: saving the settings waits for the
  // work queue.
  std::shared_ptr<Settings> settings = app.settings;
  c.Learned = [settings](const std::string& id) { return voiceOutLearned(*settings, id); };
  c.OnLearned = [this, settings](const std::string& id, double ms) {
    app.karQ.post([settings, id, ms] { voiceOutLearn(*settings, id, ms); });
  };
  c.Name = [this](const std::string& id) {
    const std::shared_ptr<const audioout::Output> o = app.kar.lastOut.load();
    return o && o->Id == id ? o->Name : std::string();
  };
  c.OnFailed = [this, onFailed = std::move(onFailed)](const std::string& err) {
    app.karQ.post([onFailed, err] {
      if (onFailed) onFailed(err);
    });
  };
  return c;
}

void Karaoke::voicePageLatency(int ms) {
  // Only while the page renders for the listener: this PC's own output measures its lead itself,
  // and a report still on its way when the voice moved there would overwrite that lead.
  app.karQ.post([this, ms] {
    if (vo.listener && vo.listener->IsRunning() && !app.kar.native.load())
      vo.listener->SetPageLatencyMs(ms);
  });
}

void Karaoke::voicePageLate(int n) {
  app.karQ.post([this, n] {
    if (vo.listener && vo.listener->IsRunning() && !app.kar.native.load())
      vo.listener->ReportUnderrun(n);
  });
}

wire::Object voiceChunkMessage(const voice::Chunk& c) {
  std::vector<uint8_t> bytes;
  bytes.reserve(c.PCM.size() * 2);
  for (int16_t v : c.PCM) {
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  return wire::Object{{"m", "voiceChunk"},
                      {"seq", static_cast<int64_t>(c.Seq)},
                      {"restart", c.Restart},
                      {"at", c.AtMs},
                      {"rate", int64_t{c.Rate}},
                      {"n", int64_t{c.Samples}},
                      {"pcm", bytes.empty() ? std::string() : livesync::Encode(bytes)},
                      {"delay", c.DelayMs},
                      {"stamp", int64_t{c.Stamp}}};
}

wire::Object voiceMicMessage(bool on) {
  return wire::Object{{"m", "voiceMic"}, {"on", on}};
}

wire::Object voiceStopMessage() {
  return wire::Object{{"m", "voiceStop"}};
}

}  // namespace palimbrosa::app
