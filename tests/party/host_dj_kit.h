// The DJ set's tests share this: a host on a hand-moved clock from 1,000,000 ms whose listener
// records every published effect (with the host's clock at publication) and every mix report, a
// file song playing, and the lines a peer was sent up to a ping's answer.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host_play_fixture.h"
#include "wire/djfx.h"

namespace palimbrosa::party::hosttest {

inline constexpr const char* kDjSrv = "192.168.1.20";
inline constexpr int32_t kDjPort = 8080;

class DjEvents : public PlayListener, public HostDjSetListener {
 public:
  void OnDjFx(const wire::DjFx& fx) override {
    std::function<void(const wire::DjFx&)> then;
    {
      std::lock_guard lock(mu);
      fxs.push_back(fx);
      fxAt.push_back(clock ? clock->NowMs() : 0);
      then = onFx;
    }
    if (then) then(fx);
  }
  // "armed pubAt barAt" or "off pubAt barAt".
  void OnDjMix(bool armed, int64_t pubAt, int64_t barAt) override {
    add(mixes, std::string(armed ? "armed " : "off ") + std::to_string(pubAt) + " " +
                   std::to_string(barAt));
  }
  std::vector<wire::DjFx> Fxs() {
    std::lock_guard lock(mu);
    return fxs;
  }

  const mono::Clock* clock = nullptr;
  std::vector<wire::DjFx> fxs;
  std::vector<int64_t> fxAt;
  std::vector<std::string> mixes;
  // Runs after each effect is recorded, on the publishing thread.
  std::function<void(const wire::DjFx&)> onFx;
};

class DjFixture : public PlayFixtureOf<DjEvents> {
 public:
  DjFixture() { events.clock = &clock; }

  // A music file that plays from 0 at now + 1200 ms.
  void PlayFile(const std::string& fileId, int64_t size = 1000) {
    host->DjLoadFile(fileId, "Song " + fileId, size, kDjSrv, kDjPort, true);
  }
  // The lines the peer was sent until the answer to a ping sent after the line (none: just the
  // ping), pongs left out.
  static std::vector<wire::Object> LinesAfter(Peer& peer, const wire::Object* line = nullptr) {
    if (line) peer.Say(*line);
    peer.Say(R"({"type":"ping"})");
    std::vector<wire::Object> got;
    while (std::optional<std::string> text = peer.Next()) {
      base::Result<wire::Object> o = wire::Decode(*text);
      if (!o.ok()) continue;
      if (wire::OptString(&*o, "type", "") == "pong") break;
      got.push_back(*o);
    }
    return got;
  }
  static std::vector<wire::Object> Of(const std::vector<wire::Object>& lines,
                                      std::string_view type) {
    std::vector<wire::Object> out;
    for (const wire::Object& o : lines)
      if (wire::OptString(&o, "type", "") == type) out.push_back(o);
    return out;
  }
};

inline wire::DjFx Fx(const std::string& name, bool on, double v = 0.5, double div = 0) {
  wire::DjFx fx;
  fx.Fx = name;
  fx.On = on;
  fx.V = v;
  fx.Div = div;
  return fx;
}

}  // namespace palimbrosa::party::hosttest
