// The catalogue of what members may send the host: who may send each type, whether it costs a
// unit of the sender's command budget, and where it goes. Types whose feature lives elsewhere on
// the host are listed too, so that their senders and costs hold; until that feature is there
// they pass the shared rules and change nothing.
#include <algorithm>

#include "party/caladj.h"
#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kReqDjEveryMs = 5000;
constexpr const char* kDenyEnd = "Only a master the host chose can end the party for everyone.";
constexpr const char* kDenyMaster = "Only the master or the host can assign the master.";
constexpr const char* kDenyKaraoke = "Only the party master controls karaoke.";
constexpr const char* kDenyAsked = "Asked — every phone is told, and the host decides.";

std::string str(const LineCall& c, std::string_view key, std::string_view def = "") {
  return wire::OptString(&c.msg, key, def);
}
int64_t int64(const LineCall& c, std::string_view key, int64_t def = 0) {
  return wire::OptInt64(&c.msg, key, def);
}
int32_t int32(const LineCall& c, std::string_view key, int32_t def = 0) {
  return wire::OptInt(&c.msg, key, def);
}

void deny(Host& host, const LineCall& c, const char* reason) {
  host.send(c.line, wire::Object{{"type", "deny"}, {"reason", reason}});
}

// A type whose work belongs to a feature the host does not run yet.
void notYet(Host&, const LineCall&) {}

void add(LineTypes& t, std::string_view type, Sender sender, bool costed, LineHandler handle,
         bool runsOverBudget = false) {
  t[std::string(type)] = LineType{sender, costed, runsOverBudget, handle};
}

// A game payload for other devices' hubs; the relay meters it by its own ration.
void game(Host& h, const LineCall& c) {
  h.relayGame(c.member, c.msg, c.text);
}

// ---- the transport and the reports about the song ----

void load(Host& h, const LineCall& c) {
  h.DjLoad(str(c, "videoId"), str(c, "title"));
}
void loadFile(Host& h, const LineCall& c) {
  h.DjLoadFile(str(c, "fileId"), str(c, "fileName", "Song"), int64(c, "fileSize"), str(c, "srvIp"),
               int32(c, "srvPort"), wire::OptBool(&c.msg, "pre", false));
}
void play(Host& h, const LineCall&) {
  h.DjPlay();
}
void pause(Host& h, const LineCall&) {
  h.DjPause();
}
void stageAll(Host& h, const LineCall& c) {
  h.BroadcastStageAll(wire::OptBool(&c.msg, "on", true), c.member ? c.member->Name() : "");
}
void seek(Host& h, const LineCall& c) {
  h.DjSeek(int64(c, "posMs"));
}
void songStart(Host& h, const LineCall& c) {
  const auto [report, ok] = engine::SongStartFromJSON(&c.msg);
  if (!ok) return;
  remote& m = *c.member;
  // A report sent twice for one song counts once.
  if (m.songStartSeen.load() && m.lastSongStartSeq.load() == report.seq) return;
  m.lastSongStartSeq.store(report.seq);
  m.songStartSeen.store(true);
  h.noteSongStart(m.id, report);
}
void songEnd(Host& h, const LineCall& c) {
  h.songEndFrom(*c.member, c.msg);
}
void unplayable(Host& h, const LineCall& c) {
  h.unplayableFrom(c.line, *c.member, c.msg);
}

// ---- the party, its members and the deck ----

void end(Host& h, const LineCall& c) {
  if (!h.MasterLocked()) {
    deny(h, c, kDenyEnd);
    return;
  }
  h.EndParty(c.member->id, c.member->Name());
}
void kick(Host& h, const LineCall& c) {
  h.KickMember(wire::Text(str(c, "id"), 64), c.member->id);
}
void volume(Host& h, const LineCall& c) {
  h.cmdVolume(c.member.get(), int32(c, "pct", -1), int32(c, "press", 0));
}
void rename(Host& h, const LineCall& c) {
  std::string name = wire::Name(str(c, "name"), 24);
  if (name.empty()) return;
  c.member->name.Store(std::move(name));
  h.broadcastMembers();
}
void reqDj(Host& h, const LineCall& c) {
  h.reqDjFrom(c);
}
void setMaster(Host& h, const LineCall& c) {
  if (!h.holdsDeck(c.line)) {
    deny(h, c, kDenyMaster);
    return;
  }
  h.setDjIfMember(str(c, "id"));
}
void karaoke(Host& h, const LineCall& c) {
  if (!h.holdsDeck(c.line)) {
    deny(h, c, kDenyKaraoke);
    return;
  }
  wire::Object command = c.msg;
  command.erase("type");
  const std::string why = h.KaraokeCommandWhy(&command);
  if (!why.empty()) h.send(c.line, wire::Object{{"type", "deny"}, {"reason", why}});
}
void singRequest(Host& h, const LineCall& c) {
  h.singRequestFrom(c.line, *c.member, c.msg);
}

// ---- the queue and reactions ----

void queueAdd(Host& h, const LineCall& c) {
  const wire::Object* item = wire::OptObject(&c.msg, "item");
  std::optional<wire::QueueItem> read = wire::QueueItemFromJSON(item);
  if (!read) return;
  if (h.QueueAdd(c.member->Name(), c.member->id, std::move(*read)) == Host::Added::kQueueFull)
    deny(h, c, kQueueFullReason);
}
void queueVote(Host& h, const LineCall& c) {
  h.QueueVote(c.member->id, wire::Text(str(c, "qid"), 40));
}
void queueRemove(Host& h, const LineCall& c) {
  h.QueueRemove(str(c, "qid"));
}
void queueJump(Host& h, const LineCall& c) {
  h.QueueJump(str(c, "qid"));
}
void queueNext(Host& h, const LineCall&) {
  h.QueueNext();
}
void queueTitle(Host& h, const LineCall& c) {
  h.QueueTitle(str(c, "videoId"), str(c, "title"));
}
void react(Host& h, const LineCall& c) {
  h.React(c.member->id, c.member->Name(), int32(c, "e", -1));
}

// ---- tunes, stepping out and the beep ----

void tune(Host& h, const LineCall& c) {
  h.tuneFrom(c);
}
void step(Host& h, const LineCall& c) {
  h.stepFrom(c);
}
void beep(Host& h, const LineCall& c) {
  h.beepFrom(wire::OptBool(&c.msg, "on", false));
}
void pos(Host& h, const LineCall& c) {
  h.posFrom(c);
}
void env(Host& h, const LineCall& c) {
  h.liveEnvFrom(c);
}
void cmdLive(Host& h, const LineCall& c) {
  h.liveCmdFrom(c);
}

// ---- network health ----

void net(Host& h, const LineCall& c) {
  h.noteNet(*c.member, netbook::ReportFromJSON(&c.msg));
}
void netCommand(Host& h, const LineCall& c) {
  h.netCmd(c.line, c.member, wire::OptString(&c.msg, "type", ""), c.msg);
}
void deskTune(Host& h, const LineCall& c) {
  h.djTune(wire::Text(str(c, "id"), 64), int64(c, "nu"), wire::OptBool(&c.msg, "lk", false));
}
void calAdj(Host& h, const LineCall& c) {
  h.calAdj(SanitizeAdj(wire::OptObject(&c.msg, "adj")), c.member->id);
}
// A refusal (music playing, nobody to listen to) is not answered.
void calStart(Host& h, const LineCall& c) {
  h.calStart(c.member->id);
}

// ---- the screen wall ----

void merge(Host& h, const LineCall& c) {
  h.cmdMerge(c);
}
void wprep(Host& h, const LineCall& c) {
  h.cmdWprep(c);
}
void wcal(Host& h, const LineCall& c) {
  h.cmdWcal(c);
}
void mdim(Host& h, const LineCall& c) {
  h.mdimFrom(c);
}
void wvis(Host& h, const LineCall& c) {
  h.wvisFrom(c);
}
void guides(Host& h, const LineCall& c) {
  h.guidesFrom(c);
}
void mergeAsk(Host& h, const LineCall& c) {
  h.mergeAskFrom(c);
}
void fullscreen(Host& h, const LineCall& c) {
  h.BroadcastFullscreen(wire::OptBool(&c.msg, "on", true));
}

}  // namespace

void Host::reqDjFrom(const LineCall& c) {
  remote& m = *c.member;
  if (!masterLocked.load() && takeOpenDeck(m.id)) return;
  const int64_t t = now();
  // Asking again and again tells nobody anything new.
  if (m.lastReqDj.load() != 0 && t - m.lastReqDj.load() < kReqDjEveryMs) return;
  m.lastReqDj.store(t);
  send(c.line, wire::Object{{"type", "deny"}, {"reason", kDenyAsked}});
  openDeckAsk(m.id, wire::Text(wire::nameOr(m.Name(), "Someone"), 24));
  listener->OnDjAsked(wire::Text(wire::nameOr(m.Name(), "Someone"), 40), m.id);
}

bool Host::holdsDeck(const LineConn& line) const {
  return djConn.Load().get() == &line;
}

void addMemberLines(LineTypes& t) {
  constexpr Sender kMem = Sender::kMember;
  constexpr Sender kDeck = Sender::kDeckHolder;
  constexpr bool kCost = true;
  constexpr bool kFree = false;

  add(t, "step", kMem, kCost, step, /*runsOverBudget=*/true);
  add(t, "tune", kMem, kCost, tune, /*runsOverBudget=*/true);
  add(t, "rename", kMem, kCost, rename);
  add(t, "req_dj", kMem, kCost, reqDj);
  add(t, "profile", kMem, kCost, notYet);
  add(t, "heard", kMem, kFree, notYet);
  add(t, "cmd_beep", kMem, kCost, beep);
  add(t, "songstart", kMem, kCost, songStart);
  add(t, "song_end", kMem, kFree, songEnd);
  add(t, "cmd_unplayable", kMem, kFree, unplayable);

  add(t, "cmd_load", kDeck, kFree, load);
  add(t, "cmd_load_file", kDeck, kFree, loadFile);
  add(t, "cmd_play", kDeck, kFree, play);
  add(t, "cmd_pause", kDeck, kFree, pause);
  add(t, "cmd_seek", kDeck, kFree, seek);
  add(t, "cmd_end", kDeck, kFree, end);
  add(t, "cmd_kick", kDeck, kFree, kick);
  add(t, "cmd_volume", kDeck, kFree, volume);
  // Checked in the handler: other members are told why they cannot.
  add(t, "set_master", kMem, kFree, setMaster);
  add(t, "cmd_karaoke", kMem, kCost, karaoke);

  // Listening rounds and tuning by ear.
  add(t, "env", kMem, kFree, env);
  add(t, "pos", kMem, kFree, pos);
  add(t, "cmd_cal", kDeck, kFree, calStart);
  add(t, "cmd_tune", kDeck, kCost, deskTune);
  add(t, "cmd_live", kDeck, kFree, cmdLive);
  // Its result moves everyone: only the running round's measurer may send it.
  add(t, "cmd_cal_adj", Sender::kMeasurer, kFree, calAdj);
  // Network health; its commands act only for the deck holder, checked by the feature itself.
  add(t, "net", kMem, kFree, net);
  add(t, "cmd_rest", kMem, kCost, netCommand);
  add(t, "cmd_autorest", kMem, kCost, netCommand);
  add(t, "cmd_ident", kMem, kCost, netCommand);
  add(t, "cmd_label", kMem, kCost, netCommand);
  // The video wall.
  add(t, "cmd_wcal", kMem, kCost, wcal);
  add(t, "cmd_wvis", kMem, kCost, wvis);
  add(t, "cmd_mdim", kMem, kCost, mdim);
  add(t, "cmd_wprep", kMem, kCost, wprep);
  add(t, "cmd_merge", kMem, kCost, merge);
  add(t, "cmd_guides", kMem, kCost, guides);
  add(t, "cmd_merge_ask", kMem, kCost, mergeAsk);
  add(t, "cmd_fullscreen", kDeck, kFree, fullscreen);
  // Karaoke, the stage, reactions, the DJ console and games.
  add(t, "sing_request", kMem, kCost, singRequest);
  add(t, "cmd_stage_all", kDeck, kFree, stageAll);
  add(t, "cmd_react", kMem, kFree, react);
  add(t, "cmd_djfx", kMem, kFree,
      [](Host& h, const LineCall& c) { h.djFxFrom(c.line, c.member, c.msg); });
  add(t, "cmd_game", kMem, kFree, game);
  // The queue.
  add(t, "cmd_queue_add", kMem, kCost, queueAdd);
  add(t, "cmd_queue_vote", kMem, kCost, queueVote);
  add(t, "cmd_queue_title", kMem, kCost, queueTitle);
  add(t, "cmd_queue_remove", kDeck, kCost, queueRemove);
  add(t, "cmd_queue_jump", kDeck, kFree, queueJump);
  add(t, "cmd_queue_next", kDeck, kFree, queueNext);
}

}  // namespace palimbrosa::party
