// The member's reading of the host's lines: which lines it takes at this moment, and the lines
// of the party itself (welcome, state, queue, members, the deck and its asks, volume, notes).
#include <string_view>
#include <unordered_map>

#include "party/client.h"
#include "party/client_read.h"
#include "party/switch_reset.h"
#include "wire/codec.h"
#include "wire/guard.h"
#include "wire/karaoke_state.h"
#include "wire/member.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"
#include "wire/react_box.h"

namespace palimbrosa::party {
namespace {

using detail::NameOf;
using detail::TextOf;
using wire::Object;

// Stands in for a key that holds no object, so that its reader sees an empty one.
const Object kNoObject;

// An asking member's deck asks beyond this are not shown.
constexpr size_t kMaxAsks = 24;

// The welcome's party volume: only a JSON number counts, narrowed as the phones narrow it.
std::optional<int32_t> volumeOf(const Object& m) {
  const auto it = m.find("vol");
  if (it == m.end() || it->second.kind() == wire::Value::Kind::Text) return std::nullopt;
  return wire::toInt(it->second);
}

}  // namespace

Client::Handler Client::handlerFor(std::string_view type) {
  static const std::unordered_map<std::string_view, Handler> kHandlers = {
      // the party itself
      {"welcome", &Client::onWelcome},
      {"deny", &Client::onDeny},
      {"pong", &Client::onPong},
      {"kicked", &Client::onKicked},
      {"ended", &Client::onEnded},
      {"state", &Client::onState},
      {"queue", &Client::onQueue},
      {"members", &Client::onMembers},
      {"set_dj", &Client::onSetDj},
      {"set_lock", &Client::onSetLock},
      {"ask", &Client::parseAsk},
      {"volume", &Client::onVolume},
      {"said", &Client::onSaid},
      {"react", &Client::onReact},
      {"profile", &Client::onProfile},
      // timing and tuning
      {"tunes", &Client::onTunes},
      {"set_tune", &Client::onSetTune},
      {"synced", &Client::onSynced},
      {"beep", &Client::onBeep},
      {"listen", &Client::onListen},
      {"cal_start", &Client::onCalStart},
      {"cal_adj", &Client::onCalAdj},
      {"drift", &Client::onDrift},
      {"desync", &Client::onDesync},
      // network health
      {"nets", &Client::parseNet},
      {"rest", &Client::parseNet},
      {"ident", &Client::parseNet},
      {"renamed", &Client::parseNet},
      // songs and karaoke
      {"stage_all", &Client::onStageAll},
      {"karaoke", &Client::onKaraoke},
      {"kstage", &Client::onKStage},
      {"lyrics", &Client::onLyrics},
      // DJ effects
      {"djfx", &Client::parseDjFx},
      {"djfx_all", &Client::parseDjFx},
      // the screen wall
      {"merge", &Client::parseMerge},
      {"wprep", &Client::parseWprep},
      {"merge_ask", &Client::onMergeAsk},
      {"mdim", &Client::onMdim},
      {"wcal", &Client::onWcal},
      {"wvis", &Client::onWvis},
      {"guides", &Client::onGuides},
      {"fullscreen", &Client::onFullscreen},
      // games
      {"game", &Client::onGameLine},
      // "stage" (the phones' band roles) and every other type are not for this member.
  };
  const auto it = kHandlers.find(type);
  return it == kHandlers.end() ? nullptr : it->second;
}

void Client::onWelcome(const Object& m) {
  const std::string hostName = wire::Name(wire::OptString(&m, "hostName", "Party"), 40);
  const std::string djId = TextOf(m, "djId", 64);
  const Object* stateObj = wire::OptObject(&m, "state");
  const wire::PlaybackState state = wire::StateFromJSON(stateObj ? stateObj : &kNoObject);
  const std::vector<wire::Member> members = wire::MembersFromJSON(wire::OptArray(&m, "members"));
  const std::vector<wire::QueueItem> queue = wire::QueueFromJSON(wire::OptArray(&m, "queue"));
  const Object* karObj = wire::OptObject(&m, "karaoke");
  const wire::KaraokeState karaoke = wire::KaraokeStateFromJSON(karObj ? karObj : &kNoObject);

  // Every flag is stored before the listener hears of the welcome, which may read them.
  hostEnds_.store(wire::OptInt(&m, "en", 0) == 1);
  const int32_t rounds = wire::OptInt(&m, "lr", -1);
  hostRounds_.store(rounds == 0 ? 2 : rounds == 1 ? 1 : 0);
  hostGames_.store(wire::OptInt(&m, "gm", 0) > 0);
  hostWalls_.store(wire::OptInt(&m, "wa", 0) > 0);
  const bool rest = wire::OptInt(&m, "rt", 0) == 1;
  welcomeRest_.store(!rest ? 0 : wire::OptInt(&m, "ra", 0) == 1 ? 2 : 1);
  const std::optional<int32_t> vol = volumeOf(m);
  welcomeVol1_.store(vol && *vol >= 0 && *vol <= 100 ? *vol + 1 : 0);
  welcomed_.store(true);
  if (o_.freshTok && saidFj_.load()) o_.freshTok->spent.store(true);
  const bool locked = wire::OptBool(&m, "locked", false);

  listener_->OnWelcome(hostName, members, state, djId, queue, locked);
  if (stopped_.load()) return;
  listener_->OnKaraoke(karaoke);
  // The catch-up "ask" line that follows the welcome fills the asks again.
  if (auto* asks = dynamic_cast<ClientAskListener*>(listener_)) asks->OnDeckAsksReset({});
}

void Client::onDeny(const Object& m) {
  listener_->OnDenied(wire::Text(wire::OptString(&m, "reason", "Not allowed."), 600));
}

void Client::onPong(const Object& m) {
  const int64_t arrived = now();
  clock_.AddSample(wire::OptInt64(&m, "t0", 0), wire::OptInt64(&m, "th", 0), arrived);
  listener_->OnClockSync(clock_.OffsetMs(), clock_.LastRttMs());
}

void Client::onKicked(const Object&) {
  goodbye_.store(true);
  listener_->OnKicked();
}

void Client::onEnded(const Object& m) {
  goodbye_.store(true);
  const std::string by = NameOf(m, "by", 24);
  const std::string byId = TextOf(m, "byId", 64);
  if (auto* ended = dynamic_cast<PartyEndedListener*>(listener_)) {
    ended->OnPartyEnded(byId, by);
  } else {
    listener_->OnKicked();
  }
}

void Client::onState(const Object& m) {
  if (IsSwitchReset(m)) {
    switchResetDropped(m);
    return;
  }
  listener_->OnState(wire::StateFromJSON(&m));
}

void Client::switchResetDropped(const Object& m) {
  if (resetSaid_.exchange(true)) return;
  if (auto* reset = dynamic_cast<ClientResetListener*>(listener_))
    reset->OnSwitchResetIgnored(wire::OptInt64(&m, "seq", 0));
}

void Client::onQueue(const Object& m) {
  listener_->OnQueueChanged(wire::QueueFromJSON(wire::OptArray(&m, "list")));
}

void Client::onMembers(const Object& m) {
  listener_->OnMembersChanged(wire::MembersFromJSON(wire::OptArray(&m, "list")));
}

void Client::onSetDj(const Object& m) {
  listener_->OnDjChanged(TextOf(m, "djId", 64));
}

void Client::onSetLock(const Object& m) {
  listener_->OnLockChanged(wire::OptBool(&m, "locked", false));
}

void Client::parseAsk(const Object& m) {
  auto* asks = dynamic_cast<ClientAskListener*>(listener_);
  if (asks == nullptr || wire::OptString(&m, "k", "") != "deck") return;
  if (const wire::List* all = wire::OptArray(&m, "all")) {
    AskPairs pairs;
    for (const wire::Value& v : *all) {
      if (pairs.size() >= kMaxAsks) break;
      const Object* ask = v.ifObject();
      if (ask == nullptr) continue;
      std::string id = TextOf(*ask, "id", 64);
      if (!id.empty()) pairs.emplace_back(std::move(id), NameOf(*ask, "name", 24));
    }
    asks->OnDeckAsksReset(pairs);
    return;
  }
  const std::string id = TextOf(m, "id", 64);
  if (id.empty()) return;
  asks->OnDeckAsk(id, NameOf(m, "name", 24), wire::OptBool(&m, "on", false), TextOf(m, "why", 16));
}

void Client::onVolume(const Object& m) {
  const auto it = m.find("pct");
  if (it == m.end()) return;
  const std::optional<int32_t> pct = wire::toInt(it->second);
  // "press" asks phones to step their own volume; a PC follows the party volume only.
  if (pct && *pct >= 0 && *pct <= 100 && welcomed_.load()) listener_->OnVolume(*pct);
}

void Client::onSaid(const Object& m) {
  const std::string text = NameOf(m, "text", 160);
  if (!text.empty()) listener_->OnAnnounce(text);
}

void Client::onReact(const Object& m) {
  if (const std::optional<wire::ReactCounts> counts = wire::ReactParse(&m))
    listener_->OnReact(*counts, NameOf(m, "by", 24));
}

void Client::onProfile(const Object& m) {
  const std::string tbl = wire::OptString(&m, "tbl", "");
  if (!tbl.empty()) listener_->OnProfiles(tbl);
}

}  // namespace palimbrosa::party
