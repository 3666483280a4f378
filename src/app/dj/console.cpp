// The DJ console's glue: the console page's messages, the role they are judged by, the party's
// transport, the host's load and handover, and the words the page and the log hear of them.
#include "app/dj/console.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "app/app.h"
#include "app/core/settings.h"
#include "app/dj/automix.h"
#include "app/dj/dj.h"
#include "app/songs/songs.h"
#include "app/timing/clock.h"
#include "app/timing/timing.h"
#include "party/client.h"
#include "party/djconsole.h"
#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

// The pause between two looks of the console's watch, so a changed role reaches the page after at
// most about this long.
constexpr int64_t kDjcTickMs = 500;
// Six hours in milliseconds. A seek beyond it is dropped, while a handover that starts beyond it
// starts at 0 instead.
constexpr int64_t kDjcMostPosMs = 21600000;
// The planner looks again this soon after the console opened or closed.
constexpr int64_t kDjcKickMs = 150;
// Length limits for text that goes on to the host, the queue or the log; the log's titles are cut
// shorter than the queue's.
constexpr int kDjcStyleUnits = 16;
constexpr int kDjcTitleUnits = 160;
constexpr int kDjcLineUnits = 80;

// A missing field, or one that does not convert, counts as false, so a malformed "on" pauses or
// closes rather than plays or opens.
bool djcFlag(const wire::Object& m, std::string_view key) {
  return wire::toBool(djField(m, key)).value_or(false);
}

std::string djcText(const wire::Object& m, std::string_view key) {
  return wire::toString(djField(m, key)).value_or("");
}

// Tempos and beat counts from the page reach the host as finite numbers: a missing field, a NaN or
// an infinity all become 0.
double djcNumber(const wire::Object& m, std::string_view key) {
  const double v = wire::toFloat(djField(m, key)).value_or(0);
  return std::isfinite(v) ? v : 0;
}

// The one shape of a refusal to the page: what was asked, and the reason word that djcWhyLine can
// put into words. djcLive adds "floor" and "inMs" to it before sending.
wire::Object djcRefusal(const std::string& what, const std::string& why) {
  return {{"m", "djcNo"}, {"what", what}, {"why", why}};
}

}  // namespace

// The page's messages arrive at the App's call surface; this only passes them to the DJ facet,
// where Dj::djcMessage sorts them by name.
void AppCalls::djcMessage(const std::string& name, const wire::Object& m) {
  self().djFacet().djcMessage(name, m);
}

// The first match wins, so the order matters: a host whose deck another DJ holds gets "deck" even
// while a speech has the floor, and "floor" is reported only to a host that holds its own deck.
// The empty word means free to drive.
std::string djcWord(const djcRoleView& r) {
  if (!r.inParty) return "party";
  if (!r.deck) return "deck";
  if (r.host) return r.floor.empty() ? "" : "floor";
  return "member";
}

// Built on djcWord, so the log and the page judge the role by the same rules. The last line is the
// empty word's: a host with the deck and a clear floor.
std::string djcSentence(const djcRoleView& r) {
  const std::string word = djcWord(r);
  if (word == "party") return "outside a party: both decks are this PC's own";
  if (word == "deck") return "in preview: another DJ holds the deck — nothing reaches the party";
  if (word == "floor")
    return "it drives the party — " + djFloorText(r.floor) + ": no handover until it ends";
  if (word == "member")
    return "this PC holds the deck as a member: the live deck's play, seek and effects reach the "
           "party; the next song and the handover are the host's";
  return "it drives the party: the live deck is the party's song";
}

std::string djcDeck(const wire::Object& m) {
  const wire::Value& v = djField(m, "deck");
  return v.kind() == wire::Value::Kind::Text && v.text() == "B" ? "B" : "A";
}

// The floor text matters only for "floor" and inMs only for "wait", where 2300 gives "2.3 s more".
// A word that is not listed comes back as it is, so a new refusal of the host's still shows up in
// the log.
std::string djcWhyLine(const std::string& word, const std::string& floor, int64_t inMs) {
  if (word == "over") return "the party has ended";
  if (word == "deck") return "another DJ holds the deck";
  if (word == "file") return "no file the party can play (not shared from this PC, not in the queue)";
  if (word == "full") return fmt::format("the queue holds {} songs", party::kConsoleMaxQueue);
  if (word == "live") return "it is the party's song already";
  if (word == "late")
    return fmt::format("its moment left the phones less than {} ms", party::kConsoleLeastAheadMs);
  if (word == "far")
    return fmt::format("its moment was more than {} s ahead", party::kConsoleMostAheadMs / 1000);
  if (word == "wait")
    return fmt::format("the phones may still be copying it ({:.1f} s more)",
                       static_cast<double>(inMs) / 1000.0);
  if (word == "floor") return djFloorText(floor);
  return word;
}

// Only a known style over 4, 8 or 16 beats counts as a blend: "echo" with 8 gives "echo over 8
// beats", while "echo" with 6, or an empty style, falls to the plain cut.
std::string djcBlendPhrase(const std::string& style, double beats) {
  const bool styled = style == "cut" || style == "fade" || style == "bass" || style == "echo";
  if (styled && (beats == 4 || beats == 8 || beats == 16))
    return fmt::format("the PCs blend ({} over {:g} beats), the phones cut on the moment", style,
                       beats);
  return "the PCs cut on the moment as the phones do";
}

// Adding 500 before the whole-number division rounds to the nearest second: 61500 becomes 62 s,
// "1:02". A negative place reads as "0:00".
std::string djcClock(int64_t posMs) {
  const int64_t s = (std::max<int64_t>(0, posMs) + 500) / 1000;
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

void Dj::djcMessage(const std::string& name, const wire::Object& m) {
  // The page asks for the state, so the answer is forced: it goes out even when the console is
  // closed or nothing changed since the last one.
  if (name == "djc?") {
    djcSay(true);
  } else if (name == "djcOpen") {
    djcOpen(djcFlag(m, "on"));
  } else if (name == "djcPlay") {
    if (djcFlag(m, "on")) {
      djcTransport("play", [](party::Host& h) { h.DjPlay(); }, {{"type", "cmd_play"}});
    } else {
      djcTransport("play", [](party::Host& h) { h.DjPause(); }, {{"type", "cmd_pause"}});
    }
  } else if (name == "djcSeek") {
    const std::optional<int64_t> ms = wire::toInt64(djField(m, "ms"));
    // A seek without a usable place is dropped without a djcNo, unlike a refusal for the role,
    // which djcGate reports.
    if (!ms || *ms < 0 || *ms > kDjcMostPosMs) return;
    // The place is captured by value because the call is handed on to hostTransport and must not
    // depend on this message's locals.
    djcTransport(
        "seek", [at = *ms](party::Host& h) { h.DjSeek(at); },
        {{"type", "cmd_seek"}, {"posMs", *ms}});
  } else if (name == "djcLoad") {
    djcLoad(m);
  } else if (name == "djcLive") {
    djcLive(m);
  } else if (name == "midiOpen") {
    midiSet(djcFlag(m, "on"), "the person", true);
  } else if (name == "midiMap") {
    midiMapSave(djField(m, "map"));
  }
}

// Under app.mu only the role, the shared pointers and the heard deck holder are copied. The host
// is asked for its holder and floor after the lock is released, and the copied pointer keeps it
// alive meanwhile.
djcRoleView Dj::djcRole() {
  djcRoleView r;
  const std::string me = app.ownId();
  std::string heard;
  int role = 0;
  {
    std::lock_guard lock(app.mu);
    role = app.role;
    if (role == 1) r.h = app.host;
    if (role == 2) r.c = app.client;
    heard = app.djId;
  }
  r.inParty = role != 0;
  r.host = role == 1;
  if (r.h) {
    const std::string holder = r.h->DjId();
    // An empty holder means nobody took the deck, which leaves it with the host.
    r.deck = holder.empty() || holder == r.h->HostId();
    r.floor = r.h->MixFloorWhy();
  } else if (r.c) {
    // Without the check for an empty own id, a member with no id yet would match an empty djId and
    // seem to hold the deck.
    r.deck = !me.empty() && heard == me;
  }
  return r;
}

// Checks the role in djcWord's order and emits the refusal itself, so a caller that gets nothing
// back just returns. On success the caller goes on with the same view, and so with the same host
// or client that was judged. The floor is not checked here; the host refuses for it in its own
// answer.
std::optional<djcRoleView> Dj::djcGate(const std::string& what, bool memberMay) {
  djcRoleView r = djcRole();
  std::string why;
  if (!r.inParty) {
    why = "party";
  } else if (!r.deck) {
    why = "deck";
  } else if (!r.host && !memberMay) {
    why = "member";
  }
  if (why.empty()) return r;
  app.emit(djcRefusal(what, why));
  return std::nullopt;
}

// One action in two forms: on the host the call runs through the songs facet's hostTransport, on a
// member the matching command line goes to the host. A member holding the deck passes this gate,
// unlike those of load and handover.
void Dj::djcTransport(const std::string& what, std::function<void(party::Host&)> hostCall,
                      const wire::Object& memberLine) {
  const std::optional<djcRoleView> r = djcGate(what, true);
  if (!r) return;
  if (r->h) {
    app.songs().hostTransport(r->h, std::move(hostCall));
  } else if (r->c) {
    // Whether this member may still drive is the host's to judge.
    r->c->send(memberLine);
  }
}

// Turns a file id into a queue item. A malformed id, or a crate track that cannot be shared from
// this PC, gives nothing and the caller refuses with "file". An id outside the crate still gives
// an item, with no address, size or title.
std::optional<Dj::djcFile> Dj::djcItem(const std::string& fileId) {
  if (!wire::OkFileId(fileId)) return std::nullopt;
  if (std::optional<djTrack> t = djTrackOf(fileId)) {
    std::optional<shared> s = djShare(*t);
    if (!s) return std::nullopt;
    const std::string title = wire::Text(djTrackName(*t), kDjcTitleUnits);
    // The page is sent the track's address here as well, before the host is asked to queue or play
    // it.
    djEmitUrl(t->Id, s->kind);
    return djcFile{
        wire::NewQueueItem("", "file", "", title, t->Id, t->Size, s->ip, s->port, "", "", 0, {}),
        title};
  }
  // Not this PC's own: the host may still have that file queued or on air.
  return djcFile{wire::NewQueueItem("", "file", "", "", fileId, 0, "", 0, "", "", 0, {}), ""};
}

void Dj::djcOpen(bool on) {
  // The exchange lets just one of several equal messages do the opening or closing work; a
  // repeated "open" falls through to the forced answer below.
  if (djc.open.exchange(on) != on) {
    if (on) {
      app.rec->Note("HUMAN", "🎛 the DJ console opened on this PC — " + djcSentence(djcRole()));
      djcWatch();
      bool midiOn = false;
      app.settings->Read([&](const SettingsFields& f) { midiOn = f.DjcMidiOn; });
      if (midiOn) midiSet(true, "the console opened", false);
    } else {
      djcUnwatch();
      midiSet(false, "the console closed", false);
      app.rec->Note("HUMAN", "🎛 the DJ console closed");
    }
    djAutoKickIn(kDjcKickMs, "the DJ console");
  }
  djcSay(true);
}

// Called by the watch (unforced) and by the page's messages. An unforced call is silent while the
// console is closed or while the role key equals the last one said.
void Dj::djcSay(bool force) {
  const bool open = djc.open.load();
  if (!open && !force) return;
  const djcRoleView r = djcRole();
  bool midiOn = false;
  std::string map;
  app.settings->Read([&](const SettingsFields& f) {
    midiOn = f.DjcMidiOn;
    map = f.DjcMidi;
  });
  const bool midi = midiAvailable();
  // The key joins the values the message shows, so a change in one of them counts as news. The
  // MIDI map is not in it, and is therefore sent only with a forced answer.
  const std::string key =
      fmt::format("{}|{}|{}|{}|{}|{}|{}", open, r.inParty, r.host, r.deck, r.floor, midiOn, midi);
  bool unchanged = false;
  {
    // A forced answer stores its key too, so the watch's next look does not repeat what the page
    // has just heard. The emit itself waits until the lock is gone.
    std::lock_guard lock(djc.mu);
    unchanged = key == djc.said;
    djc.said = key;
  }
  if (unchanged && !force) return;
  wire::Object m{{"m", "djc"},         {"open", open},    {"host", r.host},
                 {"deck", r.deck},     {"inParty", r.inParty}, {"floor", r.floor},
                 {"why", djcWord(r)},  {"midiOn", midiOn}, {"midi", midi}};
  if (force && !map.empty()) {
    // A map the settings kept in a shape that no longer reads is left out.
    if (base::Result<wire::Object> o = wire::Decode(map); o.ok()) {
      m["midiMap"] = *o;
    } else if (base::Result<wire::List> l = wire::DecodeArray(map); l.ok()) {
      m["midiMap"] = *l;
    }
  }
  app.emit(m);
}

void Dj::djcWatch() {
  std::shared_ptr<std::stop_source> own;
  {
    std::lock_guard lock(djc.mu);
    // A stop source already in place means a watch is running, and a second one would only double
    // the looks. Test and store share one lock, so two openings cannot both start a watch.
    if (djc.stop) return;
    djc.stop = own = std::make_shared<std::stop_source>();
  }
  // The task holds its own stop source by value, so it outlives djcUnwatch dropping the shared
  // one. The callback passes the App's stop on to that source, and the loop then has a single
  // token to wait on for both endings.
  app.go("the DJ console's watch", [this, own](std::stop_token appStop) {
    const std::stop_callback ending(appStop, [own] { own->request_stop(); });
    const std::stop_token st = own->get_token();
    while (app.waitUntil(st, app.now() + kDjcTickMs))
      djcSay(false);
  });
}

void Dj::djcUnwatch() {
  std::shared_ptr<std::stop_source> own;
  {
    std::lock_guard lock(djc.mu);
    // Clearing djc.stop lets the next opening start a new watch at once. The old task is told to
    // stop but not waited for; having its own source, it cannot be mistaken for the new one.
    own = std::exchange(djc.stop, nullptr);
  }
  if (own) own->request_stop();
}

void Dj::djcLoad(const wire::Object& m) {
  const std::string deck = djcDeck(m);
  const std::string fileId = djcText(m, "fileId");
  const std::optional<djcRoleView> r = djcGate("load", false);
  if (!r || !r->h) return;
  const std::optional<djcFile> file = djcItem(fileId);
  if (!file) return app.emit(djcRefusal("load", "file"));
  std::string name;
  app.settings->Read([&](const SettingsFields& f) { name = f.Name; });
  // The host decides whether the file can be the next song. An empty why means it is queued, with
  // qid naming the item and inMs the time the phones still need to copy it.
  const party::ConsoleLoaded got = r->h->DjConsoleLoad(name, file->item);
  if (!got.why.empty()) {
    app.emit(djcRefusal("load", got.why));
    // Loading the song on air asks for nothing the person did not already have.
    if (got.why != "live")
      app.rec->Note("HUMAN", fmt::format("🎛 deck {}'s song not queued as the next: {}", deck,
                                         djcWhyLine(got.why, r->floor, got.inMs)));
    return;
  }
  app.emit({{"m", "djcHead"},
            {"deck", deck},
            {"fileId", fileId},
            {"qid", got.qid},
            {"inMs", got.inMs}});
  std::string line =
      fmt::format("🎛 deck {}: {} is the party's next song", deck,
                  wire::Text(file->title.empty() ? fileId : file->title, kDjcLineUnits));
  if (got.inMs > 0)
    line += fmt::format(" (the phones copy it: ready to hand over in {:.1f} s)",
                        static_cast<double>(got.inMs) / 1000.0);
  app.rec->Note("HUMAN", line);
}

void Dj::djcLive(const wire::Object& m) {
  const std::string deck = djcDeck(m);
  const std::string fileId = djcText(m, "fileId");
  int64_t posMs = wire::toInt64(djField(m, "posMs")).value_or(0);
  // A start place out of range does not refuse the handover; the song then starts from its
  // beginning.
  if (posMs < 0 || posMs > kDjcMostPosMs) posMs = 0;
  const int64_t atHost = wire::toInt64(djField(m, "atHost")).value_or(0);
  const bool force = djcFlag(m, "force");
  const std::string style = wire::Text(djcText(m, "style"), kDjcStyleUnits);
  const double beats = djcNumber(m, "beats");
  const double aBpm = djcNumber(m, "aBpm");
  const double bBpm = djcNumber(m, "bBpm");

  const std::optional<djcRoleView> r = djcGate("live", false);
  if (!r || !r->h) return;
  const std::optional<djcFile> file = djcItem(fileId);
  if (!file) return app.emit(djcRefusal("live", "file"));
  const party::ConsoleLive got =
      r->h->DjConsoleLive(file->item, posMs, atHost, force, style, beats, aBpm, bBpm);
  if (!got.why.empty()) {
    wire::Object no = djcRefusal("live", got.why);
    std::string floor;
    if (got.why == "floor") {
      // The floor may have been taken after the role was read, so the host is asked again. If it
      // was released in the meantime, the floor from the earlier view is used.
      floor = r->h->MixFloorWhy();
      if (floor.empty()) floor = r->floor;
      no["floor"] = floor;
    }
    if (got.waitMs > 0) no["inMs"] = got.waitMs;
    app.emit(no);
    app.rec->Note("HUMAN", fmt::format("🎛 the handover to deck {} refused: {}", deck,
                                       djcWhyLine(got.why, floor, got.waitMs)));
    // A refusal often means that the role moved on, so the page hears the new state now instead of
    // at the watch's next look.
    djcSay(false);
    return;
  }
  app.emit({{"m", "djcLive"},
            {"deck", deck},
            {"fileId", fileId},
            {"seq", got.seq},
            {"posMs", posMs},
            {"at", atHost}});
  // A file from outside this PC's crate has no title here, so the log takes the host's current
  // title, read after the handover was accepted.
  const std::string title = file->title.empty() ? r->h->State().Title : file->title;
  app.rec->Note("HUMAN",
                fmt::format("🎛 the handover: deck {} takes the party — {} from {} in {} ms; {}{}",
                            deck, wire::Text(title, kDjcLineUnits), djcClock(posMs),
                            atHost - app.timing().hostNowMs(), djcBlendPhrase(style, beats),
                            force ? " — forced: a phone still copying it starts when it has it"
                                  : ""));
}

void Dj::djcPageReady() {
  // A reloaded page has lost its console, so an open one is closed as djcOpen(false) would do it.
  // When none was open there is nothing to undo or to log.
  if (!djc.open.exchange(false)) return;
  djcUnwatch();
  midiSet(false, "the page reloaded", false);
  app.rec->Note("HUMAN", "🎛 the page reloaded — the DJ console closed with it");
  djAutoKickIn(kDjcKickMs, "the DJ console");
}

// The closing path does its steps whether or not the console was open, and it neither kicks the
// planner nor logs the console's closing. MIDI is switched off before midiJoin.
void Dj::djcStop() {
  djc.open.store(false);
  djcUnwatch();
  midiSet(false, "the app closing", false);
  midiJoin();
}

}  // namespace palimbrosa::app
