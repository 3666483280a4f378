// A started host whose listener also records what the playback, the end of the party and the
// volume report, with the helpers their tests share.
#pragma once

#include <string>
#include <vector>

#include "host_peers.h"

namespace palimbrosa::party::hosttest {

class PlayListener : public NotingListener, public MemberEndListener, public PartyEndedListener {
 public:
  void OnState(const wire::PlaybackState& s) override {
    add(calls, "OnState " + std::to_string(s.Seq));
  }
  void OnVolume(int32_t pct) override { add(calls, "OnVolume " + std::to_string(pct)); }
  void OnBeep(bool on, int64_t t0) override {
    add(calls, "OnBeep " + std::to_string(on) + " " + std::to_string(t0));
  }
  void OnDjAsked(const std::string& name, const std::string& id) override {
    add(calls, "OnDjAsked " + name + " " + id);
  }
  void OnUnplayable(const std::string& id, const std::string& peer, const std::string& videoId,
                    int32_t code, int64_t seq) override {
    add(calls, "OnUnplayable " + id + " " + peer + " " + videoId + " " + std::to_string(code) +
                   " " + std::to_string(seq));
  }
  void OnMemberEnded(const std::string& id, const std::string& name, int64_t seq,
                     const std::string& videoId, int64_t lenMs) override {
    add(calls, "OnMemberEnded " + id + " " + name + " " + std::to_string(seq) + " " + videoId +
                   " " + std::to_string(lenMs));
  }
  void OnPartyEnded(const std::string& byId, const std::string& byName) override {
    add(calls, "OnPartyEnded " + byId + " " + byName);
  }

  std::vector<std::string> calls;
};

class PlayFixture {
 public:
  PlayFixture() {
    HostOptions o;
    o.clock = &clock;
    o.timersByHand = true;
    o.listenIp = "127.0.0.1";
    host = NewHost("pc-00000000000000aa", "Host PC", "192.168.1.10", "Linux PC", &events, o);
    port = host->Start(0);
  }
  ~PlayFixture() {
    std::vector<std::weak_ptr<LineConn>> lines;
    for (const auto& line : host->snapshotConns())
      lines.push_back(line);
    host->Stop();
    std::weak_ptr<Host> gone = host;
    host.reset();
    Eventually([&] {
      for (const auto& line : lines)
        if (!line.expired()) return false;
      return gone.expired();
    });
  }

  std::unique_ptr<Peer> Join(const std::string& srcIp, const std::string& id,
                             wire::Object extra = {}) {
    auto peer = std::make_unique<Peer>(srcIp, port);
    peer->Hello(id, std::move(extra));
    if (!peer->NextOf("welcome") || !peer->NextOf("members")) return nullptr;
    return peer;
  }
  void Advance(int64_t ms) {
    clock.Advance(ms);
    host->RunDueTimers();
  }
  // Sends the line and a ping after it: once the pong is back the host has handled the line.
  static bool Handled(Peer& peer, const wire::Object& line) {
    peer.Say(line);
    peer.Say(R"({"type":"ping"})");
    return peer.NextOf("pong").has_value();
  }

  mono::Manual clock{1'000'000};
  PlayListener events;
  std::shared_ptr<Host> host;
  int port = -1;
};

}  // namespace palimbrosa::party::hosttest
