// Ending the party for everyone and removing one member. Both say goodbye first and close the
// line a moment later, so the goodbye has time to reach the member before its line goes.
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kGoodbyeMs = 400;
constexpr const char* kWhyRemoved = "removed by the master";

}  // namespace

void Host::EndParty(const std::string& byId, const std::string& byName) {
  if (ending.exchange(true)) return;
  // Stored before anything is sent: a hello that races the end must find it.
  endedLine.Store(wire::Encode(wire::Object{{"type", "ended"}, {"by", byName}, {"byId", byId}}));
  partyOver.store(true);
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    const std::shared_ptr<remote> member = line->Tag<remote>();
    sayGoodbye(*line, member && member->endsOk);
  }
  timers.After(kGoodbyeMs, [self = weak_from_this(), byId, byName] {
    enter(self, [&](Host& host) {
      if (!host.running.load()) return;
      for (const std::shared_ptr<LineConn>& line : host.snapshotConns())
        line->Close();
      if (auto* ended = host.companion<PartyEndedListener>()) ended->OnPartyEnded(byId, byName);
    });
  });
}

void Host::KickMember(const std::string& id, const std::string& byId) {
  if (id.empty() || id == hostId || id == byId) return;
  std::shared_ptr<LineConn> line = lineFor(id).first;
  if (!line) return;
  line->SetCloseWhy(kWhyRemoved);
  send(*line, wire::Object{{"type", "kicked"}});
  timers.After(kGoodbyeMs, [self = weak_from_this(), gone = std::weak_ptr<LineConn>(line)] {
    enter(self, [&](Host&) {
      if (std::shared_ptr<LineConn> l = gone.lock()) l->Close();
    });
  });
}

}  // namespace palimbrosa::party
