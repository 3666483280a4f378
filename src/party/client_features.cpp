// The member's reading of the host lines that belong to the party's features: network health,
// songs and karaoke, DJ effects and games. The feature's own side reads what it alone knows.
#include "party/client.h"
#include "party/client_read.h"
#include "party/games.h"
#include "wire/codec.h"
#include "wire/djfx.h"
#include "wire/guard.h"
#include "wire/kar_stage.h"
#include "wire/karaoke_state.h"

namespace palimbrosa::party {
namespace {

using detail::NameOf;
using detail::TextOf;
using wire::Object;

}  // namespace

// Serves four line types, "nets", "rest", "ident" and "renamed", so it reads the type again to
// choose the call. A listener that does not implement ClientNetListener gets none of them.
void Client::parseNet(const Object& m) {
  auto* net = dynamic_cast<ClientNetListener*>(listener_);
  if (net == nullptr) return;
  const std::string type = wire::OptString(&m, "type", "");
  if (type == "nets") {
    // One line may carry an event, a view, or both.
    if (wire::Has(&m, "ev")) {
      const int32_t ev = wire::OptInt(&m, "ev", 0);
      // An event number outside 1 to 99 drops only the event; a view in the same line is still
      // delivered below.
      if (ev >= 1 && ev <= 99)
        net->OnNetEvent(ev, TextOf(m, "id", 64), NameOf(m, "name", 24), NameOf(m, "by", 24));
    }
    if (wire::Has(&m, "m")) net->OnNets(m);
  } else if (type == "rest") {
    // Only the number 1 turns a flag on: "on" 1 without "auto" gives true, false, and a line
    // without "on" reports the rest as over.
    net->OnRest(wire::OptInt(&m, "on", 0) == 1, wire::OptInt(&m, "auto", 0) == 1,
                NameOf(m, "by", 24));
  } else if (type == "ident") {
    net->OnIdent(NameOf(m, "by", 24));
  } else if (type == "renamed") {
    const std::string name = NameOf(m, "name", 24);
    if (!name.empty()) net->OnRenamed(name, NameOf(m, "by", 24));
  }
}

void Client::onStageAll(const Object& m) {
  // A line without "on" counts as on, and one without "by" is credited to "DJ".
  listener_->OnStageAll(wire::OptBool(&m, "on", true),
                        wire::Name(wire::OptString(&m, "by", "DJ"), 24));
}

void Client::onKaraoke(const Object& m) {
  listener_->OnKaraoke(wire::KaraokeStateFromJSON(&m));
}

void Client::onKStage(const Object& m) {
  const std::optional<wire::KarStage> stage = wire::KarStageFromJSON(&m);
  // A stage that cannot be read is dropped, unlike a karaoke state, which always reaches the
  // listener.
  if (!stage) return;
  if (auto* l = dynamic_cast<KarStageListener*>(listener_)) l->OnKarStage(*stage);
}

void Client::onLyrics(const Object& m) {
  static const wire::List kNoLines;
  const wire::List* lines = wire::OptArray(&m, "lines");
  // Missing "lines" still make a call, with an empty list, so the listener hears of the key "k"
  // either way.
  listener_->OnLyrics(TextOf(m, "k", 200), lines ? *lines : kNoLines);
}

void Client::parseDjFx(const Object& m) {
  auto* fx = dynamic_cast<ClientDjFxListener*>(listener_);
  if (fx == nullptr) return;
  if (wire::OptString(&m, "type", "") == "djfx_all") {
    const auto [seq, kept] = wire::DjFxAllFromJSON(m);
    fx->OnDjFxAll(seq, kept);
  } else if (const std::optional<wire::DjFx> event = wire::DjFxFromJSON(m, partyNow())) {
    // A single effect is read against party time: own time 10,000 with offset 250 passes 10,250.
    // Without a readable effect nothing is reported.
    fx->OnDjFx(*event);
  }
}

void Client::SendCmdDjFx(const wire::DjFx& fx) {
  // The result of send is not passed on, so the caller does not learn of a dropped effect.
  send(fx.ToJSON("cmd_djfx"));
}

void Client::onGameLine(const Object& m) {
  auto* games = dynamic_cast<GameListener*>(listener_);
  if (games == nullptr) return;
  // Only a line that readGameLine accepts reaches the listener.
  if (const std::optional<GameLine> line = readGameLine(m)) games->OnGame(line->from, *line->g);
}

}  // namespace palimbrosa::party
