// The karaoke voice's whole road, for its test and its benchmark, before the karaoke side wires
// it: a lab of three network namespaces (1 the relay's host, 2 the singer, 3 the listener), each
// with the program's own headless page host showing the real pages; one PulseAudio server
// (voice_air.h) whose stereo 50 kHz null sink "air" carries two remapped mono sinks, "mouth" on its
// left channel and "room" on its right, recorded on one sample clock. The singer's page captures
// what "mouth" plays (the air's left channel, remapped as a source); the listener's page speaker,
// or this PC's own voice output, plays into "room". The glue here does what the karaoke side will:
// "voiceIn" to the sender, the listener's chunks to the page as "voiceChunk" or to the output, the
// page's lead and late chunks to the listener, the party voice delay to the listener and the
// sender, and the page's clock probes answered. Every clock is this process's monotonic clock: the
// party's own.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../netns_thread.h"
#include "../party_e2e/lab.h"
#include "../win/harness.h"
#include "app/karaoke/voicecalls.h"
#include "mono/mono.h"
#include "party_sound.h"
#include "voice/frame.h"
#include "voice/listener.h"
#include "voice/relay.h"
#include "voice/sender.h"
#include "voice_air.h"
#include "voiceout/output.h"
#include "wire/codec.h"

namespace palimbrosa::e2e {

// Where the listener's voice is rendered.
enum class VoiceRoute { Page, Native };

// One page host showing the main page, its messages handed to `onMessage` on the page host's
// thread.
inline std::unique_ptr<win::testing::Harness> voicePage(
    const std::vector<std::string>& env, std::function<void(const wire::Object&)> onMessage) {
  auto h = std::make_unique<win::testing::Harness>([&](win::Options& o) {
    o.WebRoot = std::string(REPO_ROOT) + "/web";
    o.BrowserEnv = env;
    // The singer's page captures the server's mouth, not Chromium's fake microphone.
    win::extraBrowserArgs.clear();
    auto record = o.OnMessage;
    o.OnMessage = [record, onMessage](const std::string& text) {
      record(text);
      base::Result<wire::Object> m = wire::Decode(text);
      if (m.ok()) onMessage(*m);
    };
  });
  if (!h->window()) return nullptr;
  // The page's scripts run some time after the page host is ready, one after another: the
  // karaoke and microphone lines told below need every one of them run (the voice's script may
  // have run while the karaoke page's, which takes the microphone's "on", has not yet).
  const std::string loaded = "document.readyState === 'complete' && !!window.broxVoice";
  for (int i = 0; i < 100 && h->ask(loaded) != "true"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return h;
}

// The page clock's probe answered as the application core answers it, on the party clock.
inline void answerProbe(win::testing::Harness& h, const wire::Object& m) {
  wire::Object a{{"m", "clock"},         {"p", wire::OptFloat(&m, "p", 0)},
                 {"g", voice::MonoMs()}, {"off", int64_t{0}},
                 {"q", int64_t{1}},      {"ready", true}};
  if (int v = wire::OptInt(&m, "v", 0); v != 0) a["v"] = int64_t{v};
  if (auto w = h.window()) w->Eval("window.brox && brox.rx(" + wire::Encode(a) + ")");
}

class VoiceRoad {
 public:
  static constexpr const char* kSinger = "pc-000000000000005a";
  static constexpr const char* kListener = "pc-000000000000005b";

  explicit VoiceRoad(VoiceRoute route) : lab_(3), route_(route) {
    char tmpl[] = "/tmp/palimbrosa-voiceroad-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (!lab_.ok()) {
      why_ = "the network namespaces could not be made (the test runs as root)";
      return;
    }
    air_ = std::make_unique<VoiceAir>(dir_);
    if (!air_->up()) {
      why_ = "the sound server did not start (see " + dir_ + "/pulse.log)";
      return;
    }
    win::testing::goHeadless();
    setenv("PULSE_SERVER", air_->server().c_str(), 1);
    const std::string relayAddr = Lab::ip(1) + ":" + std::to_string(voice::VoicePort);

    testing::RunInNetns(lab_.ns(1), [&] {
      voice::RelayConfig c;
      c.OnLine = [this](const std::string& l) { note(l); };
      c.OnPartyDelay = [this](const voice::PartyDelayChange& ch) { onPartyDelay(ch); };
      c.PollMs = 250;
      relay_ = std::make_shared<voice::Relay>(c);
      if (base::Status st = relay_->Start(); !st.ok()) why_ = "the relay: " + st.error();
      relay_->SetSinger(kSinger, Lab::ip(2));
    });
    if (!why_.empty()) return;

    testing::RunInNetns(lab_.ns(3), [&] { startListener(relayAddr); });
    if (!why_.empty()) return;

    testing::RunInNetns(lab_.ns(2), [&] {
      voice::SenderConfig c;
      c.SingerID = kSinger;
      c.RelayAddr = relayAddr;
      c.OnLine = [this](const std::string& l) { note(l); };
      c.OnFailed = [this](const std::string& e) { note("the sender stopped: " + e); };
      base::Result<std::shared_ptr<voice::Sender>> s = voice::NewSender(c);
      if (!s.ok()) {
        why_ = "the sender: " + s.error();
        return;
      }
      std::atomic_store(&sender_, *s);
      singerPage_ = voicePage({"PULSE_SOURCE=mouthMic", "PULSE_SINK=mouth"},
                              [this](const wire::Object& m) { fromSinger(m); });
    });
    if (!why_.empty()) return;
    if (!singerPage_) {
      why_ = "the singer's page host did not start";
      return;
    }
    singerPage_->window()->SetMicAllowed(true);
    if (!air_->record()) {
      why_ = "parec did not start";
      return;
    }
    // Karaoke on, then the singer's microphone, as the karaoke side would tell the pages.
    for (auto* h : {singerPage_.get(), listenerPage_.get()}) {
      if (h && h->window()) h->window()->Eval(R"(brox.rx({m: "karaoke", state: {on: true}}))");
    }
    singerPage_->window()->Eval(R"(brox.rx({m: "voiceMic", on: true}))");
    ready_ = true;
  }

  ~VoiceRoad() {
    if (std::shared_ptr<voice::Sender> s = std::atomic_load(&sender_)) s->Stop();
    if (out_) out_->Stop();
    if (listener_) listener_->Stop();
    if (relay_) relay_->Stop();
    singerPage_.reset();
    listenerPage_.reset();
    air_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  VoiceAir& air() { return *air_; }
  int64_t partyDelayMs() const { return partyDelay_.load(); }
  // The renderer's lead as the listener uses it, ms.
  int64_t leadMs() const { return listener_ ? listener_->Stats().LeadMs : 0; }
  int64_t framesIn() const { return listener_ ? listener_->Stats().FramesIn : 0; }
  int64_t pushes() const { return pushes_.load(); }
  // The loudest sample the singer's page sent.
  int64_t loudest() const { return loudest_.load(); }
  std::string lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // What the singer's microphone did, with the singer page's log lines, for a failure's message.
  std::string singer() {
    std::string out =
        singerPage_->ask("JSON.stringify([broxVoice.micState, broxVoice._test.mic()])");
    for (const wire::Object& m : singerPage_->named("log"))
      out += "\n" + wire::OptString(&m, "line", "");
    return out;
  }
  // Each burst's way along the road, on the party clock: where the recording puts it in the
  // mouth, and how far each stage put it after that: the singer page's stamp, the listener's
  // chunk (with the playout delay it was taken with) and the room.
  std::string stages(int quietMs = 300) {
    const std::vector<int16_t> rec = air_->recorded();
    const double zero = air_->zeroPartyMs();
    std::vector<double> sung;
    std::vector<std::pair<double, int64_t>> chunks;
    {
      std::lock_guard lock(mu_);
      sung = sung_.onsets();
      chunks = chunks_;
    }
    auto party = [&](int64_t i) { return zero + static_cast<double>(i) * 1000 / kAirRate; };
    const std::vector<int64_t> mouth = onsets(rec, 0, quietMs), room = onsets(rec, 1, quietMs);
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(1);
    for (int64_t m : mouth) {
      const double mp = party(m);
      out << "mouth " << mp - 1073741824.0 << ":";
      std::optional<double> s;
      for (double v : sung)
        if (!s && v > mp - 100 && v < mp + 300) s = v;
      if (s) out << " stamp " << *s - mp;
      std::optional<std::pair<double, int64_t>> c;
      for (const auto& v : chunks)
        if (!c && v.first > mp && v.first < mp + 1500) c = v;
      if (c) out << ", chunk " << c->first - mp << " (delay " << c->second << ")";
      for (int64_t r : room) {
        if (r > m) {
          out << ", room " << party(r) - mp;
          if (c) out << " (" << party(r) - c->first << " after its chunk)";
          break;
        }
      }
      out << "\n";
    }
    return out.str();
  }
  // The playout delay the listener took the burst sung at recording sample `mouth` with: the
  // party voice delay in force for it (a raise waits for a pause in the voice); 0 when no chunk
  // carried it.
  int64_t delayFor(int64_t mouth) {
    const double at = air_->zeroPartyMs() + static_cast<double>(mouth) * 1000 / kAirRate;
    std::lock_guard lock(mu_);
    for (const auto& [t, d] : chunks_)
      if (t > at && t < at + 1500) return d;
    return 0;
  }
  // What the listener's page speaker counted, for a failure's message.
  std::string speaker() {
    if (listenerPage_) return listenerPage_->ask("JSON.stringify(broxVoice._test.out())");
    if (!out_) return "none";
    const voiceout::RendererStats st = out_->Stats();
    std::ostringstream o;
    o << "native: steps " << st.Steps << ", underruns " << st.Underruns << ", longest gap "
      << st.MaxGapMs << " ms, target " << st.TargetMs << " ms, lead " << st.LeadMs
      << " ms, pipeline " << st.PipelineMs << " ms; placed " << st.Placer.Placed << ", behind "
      << st.Placer.Behind << ", steps " << st.Placer.Steps << ", repeats " << st.Placer.Repeats
      << ", drops " << st.Placer.Drops << ", late " << st.Placer.LateChunks << " chunks";
    return o.str();
  }

 private:
  void note(const std::string& l) {
    std::lock_guard lock(mu_);
    if (lines_.size() < 20000) lines_ += l + "\n";
  }

  // The first loud sample of each burst in the listener's chunks, on the party clock by the
  // chunk's `at`, with the playout delay the chunk was taken with.
  void noteChunk(const voice::Chunk& ch) {
    std::lock_guard lock(mu_);
    const int64_t quiet = int64_t{ch.Rate} * 300 / 1000;
    if (ch.PCM.empty()) {
      chunkQuiet_ += ch.Samples;
      return;
    }
    for (size_t i = 0; i < ch.PCM.size(); i++) {
      if (std::abs(int{ch.PCM[i]}) > 2000) {
        if (chunkQuiet_ >= quiet)
          chunks_.push_back({ch.AtMs + static_cast<double>(i) * 1000 / ch.Rate, ch.DelayMs});
        chunkQuiet_ = 0;
      } else {
        chunkQuiet_++;
      }
    }
  }

  void onPartyDelay(const voice::PartyDelayChange& ch) {
    partyDelay_.store(ch.DelayMs);
    if (std::shared_ptr<voice::Listener> l = std::atomic_load(&listener_))
      l->SetPartyDelayAt(ch.DelayMs, ch.AtMs);
    if (std::shared_ptr<voice::Sender> s = std::atomic_load(&sender_))
      s->SetLoopDelayMs(static_cast<int>(ch.DelayMs));
  }

  void startListener(const std::string& relayAddr) {
    voice::ListenerConfig c;
    c.MyID = kListener;
    c.RelayAddr = relayAddr;
    c.LocalIP = Lab::ip(3);
    c.OnLine = [this](const std::string& l) { note(l); };
    if (route_ == VoiceRoute::Native) {
      voiceout::Config oc;
      oc.Party = [] { return voice::MonoMs(); };
      oc.OnLine = [this](const std::string& l) { note(l); };
      base::Result<std::shared_ptr<voiceout::Output>> o = voiceout::Start(oc);
      if (!o.ok()) {
        why_ = "this PC's voice output: " + o.error();
        return;
      }
      out_ = *o;
      c.OutRate = out_->Format().Rate;
      c.PumpMs = -1;
      c.OnChunk = [this, out = out_.get()](const voice::Chunk& ch) {
        noteChunk(ch);
        out->OnChunk(ch);
      };
    } else {
      listenerPage_ =
          voicePage({"PULSE_SINK=room"}, [this](const wire::Object& m) { fromListener(m); });
      if (!listenerPage_) {
        why_ = "the listener's page host did not start";
        return;
      }
      c.OnChunk = [this](const voice::Chunk& ch) {
        noteChunk(ch);
        if (auto w = listenerPage_->window())
          w->Eval("window.brox && brox.rx(" + wire::Encode(app::voiceChunkMessage(ch)) + ")");
      };
    }
    std::shared_ptr<voice::Listener> l = voice::NewListener(c);
    if (base::Status st = l->Start(); !st.ok()) {
      why_ = "the listener: " + st.error();
      return;
    }
    std::atomic_store(&listener_, l);
    if (out_) out_->Attach(l);
  }

  void fromSinger(const wire::Object& m) {
    const std::string name = wire::OptString(&m, "m", "");
    if (name == "clockProbe") {
      answerProbe(*singerPage_, m);
    } else if (name == "voiceIn") {
      const std::vector<int16_t> pcm = blockSamples(m);
      const double at = wire::OptFloat(&m, "at", std::nan(""));
      const int64_t t = std::isfinite(at) && wire::Has(&m, "at") ? std::llround(at)
                                                                 : voice::Sender::kNoCaptureTime;
      // A push refused once the sender stopped is the end of the road, which the test reads.
      if (std::shared_ptr<voice::Sender> s = std::atomic_load(&sender_)) (void)s->Push(pcm, t);
      pushes_.fetch_add(1);
      if (t != voice::Sender::kNoCaptureTime) {
        std::lock_guard lock(mu_);
        sung_.feed(at, pcm);
      }
      for (int16_t v : pcm)
        loudest_.store(std::max<int64_t>(loudest_.load(), std::abs(int{v})));
    }
  }

  void fromListener(const wire::Object& m) {
    const std::string name = wire::OptString(&m, "m", "");
    if (name == "clockProbe") {
      answerProbe(*listenerPage_, m);
    } else if (name == "voiceOutLatency") {
      listener_->SetOutputLatencyMs(wire::OptInt(&m, "ms", -1));
    } else if (name == "voiceUnderrun") {
      listener_->ReportUnderrun(wire::OptInt(&m, "n", 0));
    }
  }

  Lab lab_;
  VoiceRoute route_;
  std::string dir_;
  std::string why_;
  bool ready_ = false;
  std::unique_ptr<VoiceAir> air_;
  std::shared_ptr<voice::Relay> relay_;
  std::shared_ptr<voice::Listener> listener_;  // atomically: the relay's poll reads it
  std::shared_ptr<voiceout::Output> out_;
  std::shared_ptr<voice::Sender> sender_;  // atomically: the singer's page host reads it
  std::unique_ptr<win::testing::Harness> singerPage_;
  std::unique_ptr<win::testing::Harness> listenerPage_;
  std::atomic<int64_t> partyDelay_{0};
  std::atomic<int64_t> pushes_{0};
  std::atomic<int64_t> loudest_{0};
  std::mutex mu_;
  std::string lines_;
  SungStamps sung_;
  int64_t chunkQuiet_ = 1 << 30;
  std::vector<std::pair<double, int64_t>> chunks_;
};

}  // namespace palimbrosa::e2e
