// The table of every page-to-native message: how its fields are read, capped and defaulted, and
// which route and handler it takes. Rows are grouped by the feature that owns the handler.
#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "app/core/pages.h"
#include "app/core/words.h"
#include "app/timing/clock.h"
#include "engine/wallcells.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

using wire::Object;

// ---- field readers: the forgiving readers, then the guard and its cap ----

std::string text(const Object& m, std::string_view key, std::string_view def = "") {
  // Neither a cap nor a guard is applied to what this returns, unlike T and N. Rows use it where
  // the exact text matters, such as a video id or an address, and whoever takes the value has to
  // judge it.
  return wire::OptString(&m, key, def);
}
// The default goes through the same guard and cap as the page's own text. In createParty, for
// example, the saved party name is also held to 32.
std::string T(const Object& m, std::string_view key, int cap, std::string_view def = "") {
  return wire::Text(wire::OptString(&m, key, def), cap);
}
// There is no default to give: a missing field is handed to the guard as an empty string, and
// setPartyName relies on being able to test the result for empty.
std::string N(const Object& m, std::string_view key, int cap) {
  return wire::Name(wire::OptString(&m, key, ""), cap);
}
int i32(const Object& m, std::string_view key, int def = 0) {
  return wire::OptInt(&m, key, def);
}
int64_t i64(const Object& m, std::string_view key, int64_t def = 0) {
  return wire::OptInt64(&m, key, def);
}
double num(const Object& m, std::string_view key, double def = 0) {
  return wire::OptFloat(&m, key, def);
}
bool flag(const Object& m, std::string_view key, bool def = false) {
  return wire::OptBool(&m, key, def);
}
// The reference points either into m or at the shared empty list, so a caller never has to test
// for null. It lives no longer than the message does: use it up within the row, or copy it before
// queueing any work.
const wire::List& list(const Object& m, std::string_view key) {
  static const wire::List empty;
  const wire::List* l = wire::OptArray(&m, key);
  return l ? *l : empty;
}

// ---- what several rows share ----

std::string ownId(PageHandlers& h) {
  // The id is copied out inside the Read callback, so callers hold their own string and can
  // capture it in work that runs later.
  std::string id;
  h.settingsRef().Read([&](const SettingsFields& s) { id = s.Id; });
  return id;
}

// A member's command line: its type and its fields.
Object line(std::string type, Object fields = {}) {
  // The type is written last, so it wins over a "type" that the fields might already hold.
  fields["type"] = std::move(type);
  return fields;
}

void toast(PageHandlers& h, const char* key) {
  h.emit(toastWords(key));
}

// A party command with its host operation and the line a member sends instead.
void party(PageHandlers& h, std::function<void()> onHost, Object memberLine) {
  // The member's line is built beforehand and moved into the closure, so neither route needs the
  // page's message any more. Both closures may hold h by reference, so h has to outlive whatever
  // h.dj does with them. A row's onHost should capture its fields by value for the same reason.
  h.dj(std::move(onHost), [&h, l = std::move(memberLine)] { h.sendToHost(l); });
}

// ---- the rows with steps of their own ----

void idleTouch(PageHandlers& h, const Object& m) {
  double x = num(m, "x", -1), y = num(m, "y", -1);
  // The test is written as a negated "inside" check so that a NaN is turned away too, since every
  // comparison with NaN is false. The default of -1 makes a missing coordinate fail in the same
  // way; 0 passes and 20000 does not.
  if (!(x >= 0 && x < 20000 && y >= 0 && y < 20000)) return;
  // Without a shell the touch goes nowhere, yet the note below is still written.
  if (auto shell = h.sh()) shell->IdleTouch(x, y);
  h.recorderRef().Note(
      "SYNC", "🫳 idle guard: touch #" + std::to_string(i32(m, "n")) + " over the player");
}

void joinParty(PageHandlers& h, const Object& m) {
  // The way in is handed over before the join begins, so it is already known when joinParty runs.
  // A via other than the two known words is passed on as an empty string, not as the page's own
  // text.
  std::string via = text(m, "via");
  h.joinVia(via == "list"      ? "from the first screen's list"
            : via == "address" ? "an address typed in"
                               : "");
  h.joinParty(text(m, "ip"), i32(m, "port", 42901));
}

void window(PageHandlers& h, const Object& m) {
  auto shell = h.sh();
  // The shell can be absent, and then every op is dropped. An op with another name does nothing
  // either, and a "fullscreen" without "on" leaves fullscreen, because flag() falls back to false.
  if (!shell) return;
  std::string op = text(m, "op");
  if (op == "close") {
    shell->Close();
  } else if (op == "minimize") {
    shell->Minimize();
  } else if (op == "fullscreen") {
    shell->SetFullscreen(flag(m, "on"));
  }
}

void clockProbe(PageHandlers& h, const Object& m) {
  // The reply is the ordinary clock message with the probe's own fields added. p is sent back as
  // read, 0 when missing; v is added only when it is not 0, so a probe without v gets an answer
  // without one.
  Object reply = clockMessage(h);
  reply["p"] = num(m, "p");
  if (int v = i32(m, "v"); v != 0) reply["v"] = v;
  h.emit(reply);
}

void deskTune(PageHandlers& h, const Object& m) {
  std::string id = T(m, "id", 64);
  int64_t ms = i64(m, "ms");
  bool lk = flag(m, "lk");
  // This PC's own tune takes its own path and returns, so no cmd_tune leaves from here for it.
  // Only another device's tune goes on to the host.
  if (id == ownId(h)) {
    h.deskOwnTune(ms, lk, true);
    return;
  }
  // The answer is kept until the tune has been handed to the party. Looking again after the unlock
  // comes last, so it does not run ahead of the command that caused it.
  bool holdOff = h.noteDeskTune(id, ms, lk);
  party(
      h, [&h, id, ms, lk] { h.hostTune(id, ms, lk); },
      line("cmd_tune", {{"id", id}, {"nu", ms}, {"lk", lk}}));
  if (holdOff) h.relookAfterUnlock();
}

void songStart(PageHandlers& h, const Object& m) {
  // The lead is taken from the raw message before the report is parsed, so a message whose report
  // is refused below can still deliver it.
  h.keepStartLead(m);
  auto [report, ok] = engine::SongStartFromJSON(&m);
  if (!ok) return;
  // A player that never moved because the video site's player never loaded on this PC says
  // nothing of the network nor of the lead a start needs: the host's books do not hear of it.
  if (!report.started && flag(m, "noSite")) {
    // Only a start that failed ends here. A report with started set carries on to the anchor and
    // the host even if noSite is set.
    h.recorderRef().Note("SYNC", "🎵 " + report.Describe() +
                                     " — the video site's player never loaded on this PC, so the "
                                     "host's network books are not told");
    return;
  }
  h.recorderRef().Note("SYNC", "🎵 " + report.Describe());
  // The anchor on this PC hears of the start whether it hosts or is a member; only the telling of
  // the host differs between the two routes that follow.
  h.anchorSongStart(report);
  // Named copies: clang before 16, which builds the fuzz targets, cannot capture a binding.
  h.dj([&h, r = report] { h.hostNoteSongStart(r); }, [&h, r = report] { h.sendSongStart(r); });
}

// The page's numbers are doubles: a reading beyond what it can hold exactly is no reading, a trim
// beyond any song's length is no trim, and a spread beyond the page's own "unknown" is unknown,
// so that nothing the position round adds up can run past the 64-bit range.
constexpr int64_t kPageSafeMs = (int64_t{1} << 53) - 1;
// 24 hours in milliseconds: 24 × 3600 × 1000. It bounds the trim in both directions, the bound
// itself included.
constexpr int64_t kDayMs = 86400000;

// A field out of range is replaced by its own neutral value and the rest of the message still
// counts. A spread of -1 becomes kNoSpread, a trim of 86400001 becomes 0, a lead of 801 becomes 0
// while 800 is kept, and a t0 of -1 becomes kUnknown.
void timeline(PageHandlers& h, const Object& m) {
  // t0 is read without i64 because 0 is a real position: a default of 0 would make a missing t0
  // look like the start of the song. The empty optional keeps the two apart until kUnknown is
  // chosen below.
  std::optional<int64_t> t0;
  if (auto it = m.find("t0"); it != m.end()) t0 = wire::toInt64(it->second);
  int64_t spread = i64(m, "spread", kNoSpread);
  int64_t trim = i64(m, "trim");
  int64_t lead = i64(m, "lead");
  h.setTimeline(t0 && *t0 >= 0 && *t0 < kPageSafeMs ? *t0 : engine::kUnknown,
                spread < 0 || spread > kNoSpread ? kNoSpread : spread,
                trim < -kDayMs || trim > kDayMs ? 0 : trim, lead < 0 || lead > 800 ? 0 : lead);
}

void cal(PageHandlers& h, const Object& m) {
  // Singing is checked before anything else, so during a song sung here the page gets this toast
  // whatever the microphone switch says.
  if (h.karSinging()) {
    toast(h, "CAL_NOT_WHILE_SINGING");
    return;
  }
  bool mic = false;
  h.settingsRef().Read([&](const SettingsFields& s) { mic = s.MicEnabled; });
  std::string own = ownId(h);
  std::string measurer = T(m, "measurer", 64);
  // A round nobody else was named for is this PC's to measure: with its microphone off it would
  // hear nothing and the party would wait out the round's watch for nothing.
  if (measurer.empty()) measurer = own;
  // The microphone matters only when this PC measures. A round named for another device goes on
  // with the switch off here, since that device does the listening.
  if (measurer == own && !mic) {
    toast(h, "CAL_MIC_FIRST");
    return;
  }
  // The host can start a round for any named measurer. The member's line has no field for one, so
  // a member sends it only when it is to measure itself.
  h.dj([&h, measurer] { h.hostCalStartBy(measurer); },
       [&h, mine = measurer == own] {
         if (mine) h.sendToHost(line("cmd_cal"));
       });
}

void karaokeCmd(PageHandlers& h, const Object& m) {
  const Object* cmd = wire::OptObject(&m, "cmd");
  if (!cmd) return;
  Object kept;
  // Only these keys are copied and the rest of the command is dropped, so a new karaoke command
  // has to be added here before karCommand can see it. The values are copied as they came: their
  // kinds and ranges are left to karCommand.
  for (const char* key : {"on", "allow", "approve", "deny", "singer", "lyrics", "speech", "spk"}) {
    if (auto it = cmd->find(key); it != cmd->end()) kept[key] = it->second;
  }
  // A command with none of the known keys queues nothing.
  if (kept.empty()) return;
  h.post([&h, kept] { h.karCommand(kept); });
}

void setVolume(PageHandlers& h, const Object& m) {
  // A missing pct reads as -1 and is dropped by the range check, while 0 stays a valid choice of
  // silence.
  int pct = i32(m, "pct", -1);
  if (pct < 0 || pct > 100) return;
  // The new volume is stored before the step is queued, so that step finds it in the settings when
  // it runs.
  h.settingsRef().Update([&](SettingsFields& s) { s.Volume = pct; });
  h.post([&h, pct] { h.restVolumeMoved(pct); });
}

void volume(PageHandlers& h, const Object& m) {
  int pct = i32(m, "pct", -1);
  if (pct >= 0 && pct <= 100) {
    // This PC's own side takes the number before the party command is given, so an answer to the
    // command cannot arrive ahead of it.
    h.volSliderSent(pct);
    h.partyVolumeFromRow(pct);
  }
  party(
      h, [&h, pct] { h.hostVolume(pct); }, line("cmd_volume", {{"pct", pct}}));
}

using Row = void (*)(PageHandlers&, const Object&);

const std::unordered_map<std::string_view, Row>& table() {
  // Built once, on the first call, and never changed after. The keys are views of string literals,
  // which last as long as the program; a key made from a temporary string would dangle. Row is a
  // plain function pointer, so a row's lambda cannot capture: all it needs has to come through h
  // and m. A name listed twice would keep only one of its rows.
  static const std::unordered_map<std::string_view, Row> rows = {
      // ---- this PC in a party, the page frame, logs ----
      {"allLogs", [](PageHandlers& h, const Object&) {
         h.task("the log bundle", [&h] { h.saveAllLogs(); });
       }},
      {"askAnswer", [](PageHandlers& h, const Object& m) {
         // A missing k goes on as -1, so it cannot pass for 0, and a missing yes counts as no.
         h.askAnswer(i32(m, "k", -1), T(m, "id", 64), flag(m, "yes"));
       }},
      {"createParty", [](PageHandlers& h, const Object& m) {
         // The saved choices are read first and serve only as defaults. A message with "lock"
         // false opens the party unlocked even when the saved choice is locked; a message with
         // neither field uses both saved values.
         std::string name;
         bool lock = true;
         h.settingsRef().Read([&](const SettingsFields& s) {
           name = s.PartyName;
           lock = s.LockMaster;
         });
         h.createParty(T(m, "partyName", 32, name), flag(m, "lock", lock));
       }},
      {"endParty", [](PageHandlers& h, const Object&) { h.endParty(); }},
      {"idleList", [](PageHandlers& h, const Object&) { h.idleList(); }},
      {"idleTouch", idleTouch},
      {"invite", [](PageHandlers& h, const Object& m) {
         // Unlike joinParty, this row fills in no usual port: a missing one goes on as 0.
         h.invitePhone(text(m, "ip"), i32(m, "port"), T(m, "nonce", 64), N(m, "name", 24),
                       N(m, "model", 40));
       }},
      {"inviteAnswer", [](PageHandlers& h, const Object& m) {
         h.inviteAnswer(T(m, "id", 64), flag(m, "yes"));
       }},
      {"joinParty", joinParty},
      {"leaveParty", [](PageHandlers& h, const Object&) { h.leaveParty("left the party"); }},
      {"loadYt", [](PageHandlers& h, const Object& m) {
         h.loadYt(text(m, "videoId"), T(m, "title", 160));
       }},
      {"log", [](PageHandlers& h, const Object& m) {
         // Both parts of a page's log line are capped before they reach the record, and a line
         // without a channel goes under SYNC.
         h.recorderRef().Note(T(m, "ch", 8, "SYNC"), T(m, "line", 300));
       }},
      {"onboarded", [](PageHandlers& h, const Object&) {
         // Both fields change in one Update, so no reader can find one without the other.
         // Onboarded simply stays set when the message comes again, while TourSeen grows by one
         // each time.
         h.settingsRef().Update([](SettingsFields& s) {
           s.Onboarded = true;
           s.TourSeen++;
         });
       }},
      {"openExternal", [](PageHandlers& h, const Object& m) {
         std::string url = text(m, "url");
         // The address is judged before the shell is asked for, and a refused one is dropped
         // without a word to the page.
         if (!h.externalAllowed(url)) return;
         if (auto shell = h.sh()) shell->OpenExternal(url);
       }},
      {"queueAdd", [](PageHandlers& h, const Object& m) {
         h.queueAdd(text(m, "videoId"), T(m, "title", 160));
       }},
      {"ready", [](PageHandlers& h, const Object&) {
         // The films follow onPageReady, so whatever it sends to the page goes first.
         h.onPageReady();
         h.emitFilms();
       }},
      {"record", [](PageHandlers& h, const Object&) {
         wire::List lines;
         for (std::string& l : h.recorderRef().Tail(400)) lines.emplace_back(std::move(l));
         h.emit({{"m", "record"}, {"lines", std::move(lines)}});
       }},
      {"reqDj", [](PageHandlers& h, const Object&) { h.reqDj(); }},
      {"setKeepSync", [](PageHandlers& h, const Object& m) {
         // A missing "on" means on here. Each row picks its own default: where flag() is given
         // none, as for the microphone switch, a missing field means off. Swapping one for the
         // other changes what a bare message does.
         bool on = flag(m, "on", true);
         h.settingsRef().Update([on](SettingsFields& s) { s.KeepSync = on; });
       }},
      {"setLang", [](PageHandlers& h, const Object& m) {
         std::string code = T(m, "code", 8, "en");
         h.settingsRef().Update([&code](SettingsFields& s) { s.Lang = code; });
       }},
      {"setLock", [](PageHandlers& h, const Object& m) { h.setLock(flag(m, "on", true)); }},
      {"setName", [](PageHandlers& h, const Object& m) { h.rename(N(m, "name", 24)); }},
      {"setPartyName", [](PageHandlers& h, const Object& m) {
         std::string name = N(m, "name", 32);
         // A name that is empty once tidied leaves the saved one as it was.
         if (name.empty()) return;
         h.settingsRef().Update([&name](SettingsFields& s) { s.PartyName = name; });
       }},
      {"setVolKeys", [](PageHandlers& h, const Object& m) { h.setVolKeys(flag(m, "on", true)); }},
      {"setVolume", setVolume},
      {"stageAllCmd", [](PageHandlers& h, const Object& m) { h.setStageAll(flag(m, "on")); }},
      {"stepOut", [](PageHandlers& h, const Object& m) { h.stepOut(flag(m, "on", true)); }},
      {"volume", volume},
      {"volumeStep", [](PageHandlers& h, const Object& m) { h.volumeStep(i32(m, "dir")); }},
      {"volumeTo", [](PageHandlers& h, const Object& m) { h.volumeTo(i32(m, "pct", -1)); }},
      {"window", window},

      // ---- party commands ----
      {"kick", [](PageHandlers& h, const Object& m) {
         // The id is copied into both routes. Only the host's own call carries who asked; the
         // member's line names just the one to remove.
         std::string id = T(m, "id", 64);
         party(
             h, [&h, id, by = ownId(h)] { h.hostKick(id, by); }, line("cmd_kick", {{"id", id}}));
       }},
      {"pause", [](PageHandlers& h, const Object&) {
         party(
             h, [&h] { h.hostPause(); }, line("cmd_pause"));
       }},
      {"play", [](PageHandlers& h, const Object&) {
         party(
             h, [&h] { h.hostPlay(); }, line("cmd_play"));
       }},
      {"queueJump", [](PageHandlers& h, const Object& m) {
         std::string qid = T(m, "qid", 40);
         party(
             h, [&h, qid] { h.hostQueueJump(qid); }, line("cmd_queue_jump", {{"qid", qid}}));
       }},
      {"queueNext", [](PageHandlers& h, const Object&) {
         party(
             h, [&h] { h.hostQueueNext(); }, line("cmd_queue_next"));
       }},
      {"queueRemove", [](PageHandlers& h, const Object& m) {
         std::string qid = T(m, "qid", 40);
         party(
             h, [&h, qid] { h.hostQueueRemove(qid); }, line("cmd_queue_remove", {{"qid", qid}}));
       }},
      {"queueVote", [](PageHandlers& h, const Object& m) {
         // As with kick, the voter's id goes only into the host's own call and is not part of the
         // member's line.
         std::string qid = T(m, "qid", 40);
         party(
             h, [&h, qid, by = ownId(h)] { h.hostQueueVote(by, qid); },
             line("cmd_queue_vote", {{"qid", qid}}));
       }},
      {"seek", [](PageHandlers& h, const Object& m) {
         // The page's "ms" becomes "posMs" on the line to the host. A missing one reads as 0, the
         // start of the song.
         int64_t ms = i64(m, "ms");
         party(
             h, [&h, ms] { h.hostSeek(ms); }, line("cmd_seek", {{"posMs", ms}}));
       }},
      {"setMaster", [](PageHandlers& h, const Object& m) {
         // This line's type is "set_master", without the "cmd_" that the other party commands here
         // carry; the two forms are not interchangeable.
         std::string id = T(m, "id", 64);
         party(
             h, [&h, id] { h.hostHandDeck(id); }, line("set_master", {{"id", id}}));
       }},

      // ---- device timing and playback sync ----
      {"audioPath", [](PageHandlers& h, const Object& m) {
         // The -1 for a missing ms keeps it apart from a reading of 0.
         h.noteAudioPath(i64(m, "ms", -1), T(m, "why", 32));
       }},
      {"calAdj", [](PageHandlers& h, const Object& m) { h.micCalAdj(m); }},
      {"calFail", [](PageHandlers& h, const Object& m) {
         h.micCalFail(T(m, "error", 300), i32(m, "heard"), num(m, "score"), num(m, "self"));
       }},
      {"calHeard", [](PageHandlers& h, const Object& m) { h.micCalHeard(m); }},
      {"clockProbe", clockProbe},
      {"contestGreen", [](PageHandlers& h, const Object&) { h.contestGreen(); }},
      {"deskTune", deskTune},
      {"fine", [](PageHandlers& h, const Object& m) { h.setFine(i64(m, "ms")); }},
      {"holdByEar", [](PageHandlers& h, const Object&) { h.holdByEar(); }},
      {"lockTune", [](PageHandlers& h, const Object& m) { h.setTuneLocked(flag(m, "on")); }},
      {"resync", [](PageHandlers& h, const Object&) { h.resyncEveryone(); }},
      {"restoreByEar", [](PageHandlers& h, const Object&) { h.restoreByEar(); }},
      {"setMic", [](PageHandlers& h, const Object& m) { h.setMicEnabled(flag(m, "on")); }},
      {"setStartLead", [](PageHandlers& h, const Object& m) {
         // The number is wrapped under "nl", the form songStart's messages are read in, so
         // keepStartLead serves both rows. A missing ms goes on as a default Value rather than as
         // a lead of 0.
         auto it = m.find("ms");
         h.keepStartLead({{"nl", it != m.end() ? it->second : wire::Value()}});
       }},
      {"songStart", songStart},
      {"timeline", timeline},
      {"tune", [](PageHandlers& h, const Object& m) {
         bool byHand = flag(m, "byHand", true);
         // A tune counts as made by hand unless the message says otherwise. It is applied before
         // noteHome, which is called only for one made by hand.
         h.applyTune(i64(m, "ms"), byHand, "tuned by hand", true);
         if (byHand) h.noteHome("tuned by hand");
       }},

      // ---- songs, players and beat ----
      {"beatListen", [](PageHandlers& h, const Object& m) {
         bool on = flag(m, "on");
         // One change at a time, in the page's order: two on tasks of their own could save one
         // switch and tell the page the other.
         h.post([&h, on] { h.beatListen(on); });
       }},
      {"duration", [](PageHandlers& h, const Object& m) {
         int64_t ms = i64(m, "ms");
         h.noteDurationOf(text(m, "videoId"), ms);
         h.post([&h, ms] {
           // Karaoke takes a length only from 1 ms up to one millisecond short of 24 hours.
           // Outside that the step does nothing, so a length it already has is left alone;
           // noteDurationOf above gets the number as read.
           if (ms > 0 && ms <= 86399999) h.setKarDuration(ms);
         });
       }},
      {"ended", [](PageHandlers& h, const Object& m) {
         EndedReport r = endedFromPage(m);
         h.songEnded(r.seq, r.videoId, r.lenMs);
       }},
      {"mascots", [](PageHandlers& h, const Object& m) {
         // The wish is stored before the task starts, so the beatTick it runs finds the new value.
         h.beatSetWant(flag(m, "on"));
         h.task("the dancers' beat", [&h] { h.beatTick(); });
       }},
      {"playerFailed", [](PageHandlers& h, const Object& m) {
         int code = i32(m, "code");
         std::string id = text(m, "videoId");
         // A failure still counts when its video id is malformed: the id is emptied and the code
         // goes on. playerPlaying does the opposite and drops the message, as it has nothing else
         // to tell.
         if (!id.empty() && !wire::OkVideoId(id)) id.clear();
         h.post([&h, code, id] { h.notePlayerFailed(code, id); });
       }},
      {"playerPlaying", [](PageHandlers& h, const Object& m) {
         std::string id = text(m, "videoId");
         if (!wire::OkVideoId(id)) return;
         h.post([&h, id] { h.notePlayerPlaying(id); });
       }},
      {"react", [](PageHandlers& h, const Object& m) {
         // A missing e goes on as -1, so it is not taken for the first reaction, 0.
         int e = i32(m, "e", -1);
         h.post([&h, e] { h.react(e); });
       }},
      {"recents", [](PageHandlers& h, const Object& m) { h.radioMessage("recents", m); }},
      {"resolve", [](PageHandlers& h, const Object& m) {
         std::string t = T(m, "text", 1000), forTag = text(m, "for", "play");
         h.task("a pasted link", [&h, t, forTag] { h.resolve(t, forTag); });
       }},
      {"search", [](PageHandlers& h, const Object& m) {
         // Untidied: the answer names the words as the page sent them, which is how the page
         // knows its answer; the search tidies them for the site.
         std::string q = text(m, "q"), forTag = text(m, "for", "play");
         bool longList = flag(m, "long");
         h.task("a search", [&h, q, longList, forTag] { h.search(q, longList, forTag); });
       }},
      {"setRadio", [](PageHandlers& h, const Object& m) { h.radioMessage("setRadio", m); }},
      {"videoTitle", [](PageHandlers& h, const Object& m) {
         h.noteSourceTitle(text(m, "videoId"), text(m, "title"));
       }},
      {"visuals", [](PageHandlers& h, const Object& m) {
         h.noteVisuals(flag(m, "on"), text(m, "why"));
         if (flag(m, "auto")) {
           h.recorderRef().Note("PARTY",
                                "🌈 …by themselves: the party's song is music with no picture "
                                "(🎧 6.61.2, the Prism look)");
         }
       }},

      // ---- finding and joining a party ----
      {"hostHere", [](PageHandlers& h, const Object& m) {
         // Only the lock falls back on the settings. Unlike createParty, a missing party name is
         // not filled in from the saved one here.
         bool lock = true;
         h.settingsRef().Read([&](const SettingsFields& s) { lock = s.LockMaster; });
         h.hostHere(N(m, "partyName", 32), flag(m, "lock", lock));
       }},
      {"scan", [](PageHandlers& h, const Object& m) {
         if (flag(m, "on")) {
           h.startScan();
         } else {
           h.stopScan();
         }
       }},

      // ---- listening rounds ----
      {"beep", [](PageHandlers& h, const Object& m) {
         bool on = flag(m, "on");
         party(
             h, [&h, on] { h.hostBeep(on); }, line("cmd_beep", {{"on", on}}));
       }},
      {"cal", cal},
      {"liveSync", [](PageHandlers& h, const Object&) { h.liveSyncAsked(); }},

      // ---- network health ----
      {"netAutoRest", [](PageHandlers& h, const Object& m) { h.netAutoRest(flag(m, "on", true)); }},
      {"netFlip", [](PageHandlers& h, const Object& m) {
         // The list is borrowed from the message, and frameTotals copies its numbers out before
         // the row returns. A list of the wrong shape still reaches the handler, as an empty
         // optional.
         h.netFrameFlip(frameTotals(list(m, "t")));
       }},
      {"netFrame", [](PageHandlers& h, const Object&) { h.netFrameNew(); }},
      {"netIdent", [](PageHandlers& h, const Object& m) { h.netIdent(T(m, "id", 64)); }},
      {"netKeep", [](PageHandlers& h, const Object& m) {
         h.netKeep(T(m, "id", 64), flag(m, "keep", true));
       }},
      {"netLabel", [](PageHandlers& h, const Object& m) {
         h.netLabel(T(m, "id", 64), text(m, "name"));
       }},
      {"netRest", [](PageHandlers& h, const Object& m) {
         h.netRest(T(m, "id", 64), flag(m, "on", true));
       }},
      {"netTotals", [](PageHandlers& h, const Object& m) {
         h.netFrameTotals(frameTotals(list(m, "t")));
       }},

      // ---- karaoke and stage calls ----
      {"audioDevices", [](PageHandlers& h, const Object&) {
         // The first call is queued and the second is made at once, so outReadNow cannot count on
         // audioDevicesChanged having run.
         h.post([&h] { h.audioDevicesChanged(); });
         h.outReadNow();
       }},
      {"earsAnswer", [](PageHandlers& h, const Object& m) {
         bool earphones = flag(m, "earphones");
         h.post([&h, earphones] { h.setEarsAnswer(earphones); });
       }},
      {"earsLead", [](PageHandlers& h, const Object& m) {
         bool on = flag(m, "on", true);
         h.post([&h, on] { h.setEarsLeadOn(on); });
       }},
      {"karaokeCmd", karaokeCmd},
      {"lateLoad", [](PageHandlers& h, const Object& m) {
         // -1 stands for a missing seq, so that it does not match a song numbered 0.
         int64_t seq = i64(m, "seq", -1);
         h.post([&h, seq] { h.stageLateLoad(seq); });
       }},
      {"leadTrim", [](PageHandlers& h, const Object& m) {
         int64_t d = i64(m, "d");
         h.post([&h, d] { h.nudgeLeadTrim(d); });
       }},
      {"micFailed", [](PageHandlers& h, const Object& m) {
         std::string why = T(m, "why", 200);
         h.post([&h, why] { h.karMicFailed(why); });
       }},
      {"micTest", [](PageHandlers& h, const Object& m) {
         std::string op = text(m, "op");
         // An op other than these two is ignored, so a message without one neither starts nor
         // stops a test.
         if (op == "start") {
           h.post([&h] { h.micTestStart(); });
         } else if (op == "stop") {
           h.post([&h] { h.micTestClose("closed on the page", false); });
         }
       }},
      {"micTestIn", [](PageHandlers& h, const Object& m) { h.micTestIn(m); }},
      {"micTestPlay", [](PageHandlers& h, const Object& m) {
         bool on = flag(m, "on");
         h.post([&h, on] { h.micTestPlayed(on); });
       }},
      {"singDone", [](PageHandlers& h, const Object&) {
         h.post([&h] { h.karDoneSinging(true); });
       }},
      {"singRequest", [](PageHandlers& h, const Object& m) {
         // sp is accepted both as the number 1 and as a true flag.
         bool sp = i32(m, "sp") == 1 || flag(m, "sp");
         h.post([&h, sp] { h.karRequestMic(sp); });
       }},
      {"singerMonitor", [](PageHandlers& h, const Object& m) {
         int level = i32(m, "level");
         h.post([&h, level] { h.setSingerMonitor(level); });
       }},
      {"singerSpeaker", [](PageHandlers& h, const Object& m) {
         int pct = i32(m, "pct", 20);
         h.post([&h, pct] { h.setSingerSpeakerPct(pct); });
       }},
      {"voiceIn", [](PageHandlers& h, const Object& m) { h.karVoiceIn(m); }},
      {"voiceLevel", [](PageHandlers& h, const Object& m) {
         int v = i32(m, "v");
         h.post([&h, v] { h.setVoiceHere(v); });
       }},
      {"voiceOut", [](PageHandlers& h, const Object& m) {
         bool page = flag(m, "page");
         h.post([&h, page] { h.setVoiceOutPage(page); });
       }},
      {"voiceTrim", [](PageHandlers& h, const Object& m) { h.setVoiceTrim(i32(m, "db")); }},
      {"voiceTrimStep", [](PageHandlers& h, const Object& m) {
         int dir = i32(m, "dir");
         h.post([&h, dir] { h.stepSingerTrim(dir); });
       }},

      // ---- karaoke voice ----
      {"voiceOutLatency", [](PageHandlers& h, const Object& m) {
         // Anything but a whole number is a page that does not know its lead.
         auto it = m.find("ms");
         // -1 is the value for "not known". A text such as "12" keeps it, because only the Int
         // kind is read, and a whole number below -1 is raised to it: -5 arrives as -1.
         int64_t ms = -1;
         if (it != m.end() && it->second.kind() == wire::Value::Kind::Int)
           ms = std::max<int64_t>(it->second.asInt(), -1);
         // A lead above 2000 is dropped whole, not cut to 2000, so the one set before stays. What
         // passes lies between -1 and 2000, so the cast to int loses nothing.
         if (ms <= 2000) h.setVoiceOutLatency(static_cast<int>(ms));
       }},
      {"voiceUnderrun", [](PageHandlers& h, const Object& m) {
         int n = i32(m, "n");
         // Zero and negative counts are dropped, so a message can only ever add to the total.
         if (n >= 1) h.addRendererLate(n);
       }},

      // ---- DJ: each handler reads its own message ----
      {"djAddFiles", [](PageHandlers& h, const Object& m) { h.djMessage("djAddFiles", m); }},
      {"djOpen", [](PageHandlers& h, const Object& m) { h.djMessage("djOpen", m); }},
      {"djOpts", [](PageHandlers& h, const Object& m) { h.djMessage("djOpts", m); }},
      {"djPlay", [](PageHandlers& h, const Object& m) { h.djMessage("djPlay", m); }},
      {"djQueue", [](PageHandlers& h, const Object& m) { h.djMessage("djQueue", m); }},
      {"djQueueAll", [](PageHandlers& h, const Object& m) { h.djMessage("djQueueAll", m); }},
      {"djRemove", [](PageHandlers& h, const Object& m) { h.djMessage("djRemove", m); }},
      {"djScan", [](PageHandlers& h, const Object& m) { h.djMessage("djScan", m); }},
      {"djFx", [](PageHandlers& h, const Object& m) { h.djSetMessage("djFx", m); }},
      {"djJump", [](PageHandlers& h, const Object& m) { h.djSetMessage("djJump", m); }},
      {"djMix", [](PageHandlers& h, const Object& m) { h.djSetMessage("djMix", m); }},
      {"djc?", [](PageHandlers& h, const Object& m) { h.djcMessage("djc?", m); }},
      {"djcLive", [](PageHandlers& h, const Object& m) { h.djcMessage("djcLive", m); }},
      {"djcLoad", [](PageHandlers& h, const Object& m) { h.djcMessage("djcLoad", m); }},
      {"djcOpen", [](PageHandlers& h, const Object& m) { h.djcMessage("djcOpen", m); }},
      {"djcPlay", [](PageHandlers& h, const Object& m) { h.djcMessage("djcPlay", m); }},
      {"djcSeek", [](PageHandlers& h, const Object& m) { h.djcMessage("djcSeek", m); }},
      {"midiMap", [](PageHandlers& h, const Object& m) { h.djcMessage("midiMap", m); }},
      {"midiOpen", [](PageHandlers& h, const Object& m) { h.djcMessage("midiOpen", m); }},
      {"djDecode", [](PageHandlers& h, const Object& m) { h.decodeMessage(m); }},

      // ---- screen wall ----
      {"fullscreen", [](PageHandlers& h, const Object& m) {
         // This is fullscreen for the party, by way of the host. The "window" row changes only
         // this PC's own window.
         bool on = flag(m, "on");
         party(
             h, [&h, on] { h.hostFullscreen(on); }, line("cmd_fullscreen", {{"on", on}}));
       }},
      {"vp", [](PageHandlers& h, const Object& m) {
         h.noteViewport(i32(m, "w"), i32(m, "h"), i32(m, "sw"), i32(m, "sh"), num(m, "dpr"));
       }},
      {"wallAccept", [](PageHandlers& h, const Object& m) { h.acceptWallJoin(T(m, "id", 64)); }},
      {"wallArrange", [](PageHandlers& h, const Object& m) {
         // gx sets the count and gy is parsed against the same one; without a gx the count is 0.
         // The last argument tells a seam of 24 that the page sent from the 24 filled in here.
         const wire::List* gx = wire::OptArray(&m, "gx");
         int64_t n = gx ? static_cast<int64_t>(gx->size()) : 0;
         h.arrangeWall(engine::ParseCells(gx, n), engine::ParseCells(wire::OptArray(&m, "gy"), n),
                       i32(m, "seam", 24), wire::Has(&m, "seam"));
       }},
      {"wallCal", [](PageHandlers& h, const Object& m) {
         // The offsets default to 0 and the scale to 100, so a message with only an id asks for no
         // shift and the plain scale.
         h.wallCal(T(m, "id", 64), num(m, "voff"), num(m, "hoff"), num(m, "scale", 100));
       }},
      {"wallFill", [](PageHandlers& h, const Object& m) {
         // The last argument says whether pct was sent, since the 50 filled in here looks the same
         // as a chosen 50.
         h.setWallFill(flag(m, "on"), i32(m, "pct", 50), wire::Has(&m, "pct"));
       }},
      {"wallGuides", [](PageHandlers& h, const Object& m) { h.setWallGuides(flag(m, "on")); }},
      {"wallJoin", [](PageHandlers& h, const Object&) { h.askJoinWall(); }},
      {"wallScreen", [](PageHandlers& h, const Object& m) { h.setWallScreen(num(m, "inches")); }},
      {"wallSplit", [](PageHandlers& h, const Object&) { h.splitWall(); }},
      {"wallStart", [](PageHandlers& h, const Object& m) {
         // ids points into the message and is used up before the row returns.
         const wire::List& ids = list(m, "ids");
         auto n = static_cast<int64_t>(ids.size());
         h.startWall(idList(ids), engine::ParseCells(wire::OptArray(&m, "gx"), n),
                     engine::ParseCells(wire::OptArray(&m, "gy"), n), i32(m, "seam", 24));
       }},

      // ---- games ----
      {"games", [](PageHandlers& h, const Object& m) { h.gamesPage(m); }},
  };
  return rows;
}

}  // namespace

// The row runs at once on the calling thread; only what it hands to task, post or the party
// outlasts the call. A message without a name, or with one that has no row, is dropped silently.
// For example, {"m":"seek","ms":42000} becomes hostSeek(42000) on the host, and on a member the
// line {"type":"cmd_seek","posMs":42000}.
void Dispatch(PageHandlers& h, const wire::Object& m) {
  std::string name = wire::OptString(&m, "m", "");
  if (name.empty()) return;
  auto it = table().find(name);
  if (it != table().end()) it->second(h, m);
}

// The names come in the hash table's order, which is not fixed: sort them before comparing. They
// are copies, so the caller may keep them.
std::vector<std::string> PageMessageNames() {
  std::vector<std::string> names;
  for (const auto& [name, row] : table())
    names.emplace_back(name);
  return names;
}

wire::Object clockMessage(PageHandlers& h) {
  // A braced list is evaluated from left to right, so the clock is read before the offset, the
  // quality and the readiness. Each is a call of its own, not one snapshot. clockProbe adds its
  // fields to this same message.
  return {{"m", "clock"},
          {"g", h.now()},
          {"off", h.hostOffset()},
          {"q", h.clockQuality()},
          {"ready", h.clockReady()}};
}

Totals frameTotals(const wire::List& l) {
  // Entries are known by their position alone, so the list must have exactly eight. One entry that
  // is no integer refuses the whole list below, since skipping it would shift those after it.
  if (l.size() != 8) return std::nullopt;
  std::vector<int64_t> t;
  for (const wire::Value& v : l) {
    std::optional<int64_t> n = wire::toInt64(v);
    if (!n) return std::nullopt;
    t.push_back(*n);
  }
  // Two positions are put right instead of refusing the list. Entry 5 is kept from -600000 to
  // 600000 and becomes kUnknown beyond, so 600001 is unknown. A negative entry 6, say -7, becomes
  // -1.
  if (t[5] < -600000 || t[5] > 600000) t[5] = engine::kUnknown;
  if (t[6] < 0) t[6] = -1;
  return t;
}

std::vector<std::string> idList(const wire::List& l) {
  std::vector<std::string> ids;
  for (const wire::Value& v : l) {
    // Entries that are not text, and ids left empty by the guard, are skipped rather than refusing
    // the list: ["a", 7, "b"] gives "a" and "b". Order and repeats are kept.
    if (v.kind() != wire::Value::Kind::Text) continue;
    std::string id = wire::Text(v.text(), 64);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

EndedReport endedFromPage(const wire::Object& m) {
  EndedReport r;
  // Each field stands alone: a missing or unreadable one leaves the default that EndedReport
  // starts with, and the others still count.
  if (auto it = m.find("seq"); it != m.end()) {
    if (std::optional<int64_t> seq = wire::toInt64(it->second)) r.seq = *seq;
  }
  // The id is under "vid" in this message, not "videoId" as in the other player rows.
  std::string vid = wire::OptString(&m, "vid", "");
  if (wire::OkVideoId(vid)) r.videoId = vid;
  int64_t len = wire::OptInt64(&m, "len", 0);
  // The limit is 6 hours: 6 × 3600 × 1000. A length of exactly 21600000 is kept; a longer or
  // negative one becomes 0, the same as a missing one.
  r.lenMs = len < 0 || len > 21600000 ? 0 : len;
  return r;
}

}  // namespace palimbrosa::app
