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

// The host fixture on a clock from 1,000,000 ms, reporting to a PlayListener or one derived
// from it.
template <typename L = PlayListener>
class PlayFixtureOf : public HostFixtureOf<L> {
 public:
  PlayFixtureOf() : HostFixtureOf<L>(nullptr, 1'000'000) {}

  // Sends the line and a ping after it: once the pong is back the host has handled the line.
  static bool Handled(Peer& peer, const wire::Object& line) {
    peer.Say(line);
    peer.Say(R"({"type":"ping"})");
    return peer.NextOf("pong").has_value();
  }
};

using PlayFixture = PlayFixtureOf<>;

}  // namespace palimbrosa::party::hosttest
