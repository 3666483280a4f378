// The whole page-message table, one row per case: the message as the page sends it, and what
// reached the handlers: each call with its fields read, capped and defaulted, prefixed by its
// route ("queue", "task", "host"/"member" for the party), then replies, log lines and settings
// that changed.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "app/core/pages.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace dispatch_test {

// Writes into the same trace as the handlers, so a row also fixes the order of window calls among
// them. These lines carry no route prefix. The three methods with empty bodies leave no line, so a
// row cannot show that they were called.
class FakeShell : public Shell {
 public:
  // Only a reference is kept. Recording declares trace before shell_, so the list is built before
  // this object and destroyed after it.
  explicit FakeShell(std::vector<std::string>& trace) : trace_(trace) {}
  void Close() override { trace_.push_back("shell Close()"); }
  void Flash() override { trace_.push_back("shell Flash()"); }
  void IdleTouch(double x, double y) override {
    // The format prints a double in its shortest form, so a whole number such as 20 appears as 20
    // and not as 20.000000.
    trace_.push_back(fmt::format("shell IdleTouch({},{})", x, y));
  }
  void Minimize() override { trace_.push_back("shell Minimize()"); }
  void OpenExternal(const std::string& url) override {
    trace_.push_back("shell OpenExternal(" + url + ")");
  }
  void SetFullscreen(bool on) override {
    trace_.push_back(fmt::format("shell SetFullscreen({})", on));
  }
  void SetMicAllowed(bool on) override {}
  void SetTitle(const std::string&) override {}
  void ShowInFolder(const std::string&) override {}

 private:
  std::vector<std::string>& trace_;
};

// Text is written as a quoted JSON string, so an empty argument, an inner space or a cut is
// visible in the trace. For example, a title sent as A, newline, B must arrive as "A B".
std::string arg(const std::string& s) {
  return wire::Quote(s);
}
// A plain char pointer would choose this overload, because pointer to bool is a built-in
// conversion and ranks above the conversion to std::string. Handlers must therefore pass text to
// call() as std::string, or the trace would say true instead of the text.
std::string arg(bool b) {
  return b ? "true" : "false";
}
std::string arg(int i) {
  return std::to_string(i);
}
// Needed beside the int overload: without an exact match, an int64_t could turn into int, bool or
// double equally well and the call would not compile. The lowest int64_t, -9223372036854775808, is
// printed as it is; rows show it where a number is missing or out of range, such as "ended"
// without a seq.
std::string arg(int64_t i) {
  return std::to_string(i);
}
std::string arg(double d) {
  return fmt::format("{}", d);
}
// Keys come out in byte order whatever order the handler set them in, so the expected text is
// stable: a seek to 61000 is written {"posMs":61000,"type":"cmd_seek"}, with posMs before type.
std::string arg(const wire::Object& o) {
  return wire::Encode(o);
}
// Goes through the record's own ToJSON, so the songStart row also fixes which fields are sent on
// and what an absent one becomes: there hs, la, lu and tn are all 0.
std::string arg(const engine::SongStart& s) {
  return wire::Encode(s.ToJSON());
}
// Takes both the wall's cells and the network totals. A list that was refused prints as none,
// which differs from an empty list, printed as []. In the wallArrange row with gy [0], gx arrives
// as [0,1] and gy as none.
template <typename T>
std::string arg(const std::optional<std::vector<T>>& v) {
  return v ? fmt::format("[{}]", fmt::join(*v, ",")) : "none";
}
// Each element is quoted by the string overload, so a blank or untrimmed entry could not hide. The
// wallStart rows rely on this: ["a","",7,"b"] must arrive as ["a","b"], while the cell lists
// beside it keep their four numbers.
std::string arg(const std::vector<std::string>& v) {
  std::vector<std::string> q;
  for (const auto& s : v)
    q.push_back(arg(s));
  return fmt::format("[{}]", fmt::join(q, ","));
}

// Every handler writes one trace line; the routes run their work at once under a prefix.
class Recording : public PageHandlers {
 public:
  // The fixed id stands for this PC in the rows: a deskTune for that id goes to deskOwnTune, while
  // one for m1 takes the party route. The fixed party name is what createParty falls back to when
  // the message has none.
  Recording() {
    settings_.Set([](SettingsFields& s) {
      s.Id = "pc-00000000000000aa";
      s.PartyName = "Neon Lagoon";
    });
    // The first nine characters are the time stamp and its two spaces, so "00:00.0  SYNC  hello"
    // is traced as "note SYNC  hello" and rows do not depend on the time. The sink keeps this
    // object's address, so a Recording must stay where it was built.
    rec_->SetSink([this](const std::string& line) { trace.push_back("note " + line.substr(9)); });
  }

  std::vector<std::string> trace;
  // These four switches are the state around a message. The table runs with the values given here;
  // AnswersDependOnState flips one at a time to reach the other outcomes.
  bool singing = false;
  bool attached = true;
  // This is what noteDeskTune returns. When it is true, relookAfterUnlock must follow both party
  // halves.
  bool holdCameOff = false;
  bool allowLinks = true;

  Settings& settingsRef() override { return settings_; }
  Recorder& recorderRef() override { return *rec_; }
  // A null pointer stands for a window that is not attached yet, so the code under test has to
  // check the result before it calls the shell.
  std::shared_ptr<Shell> sh() override { return attached ? shell_ : nullptr; }
  // Fixed, so that the "g" field of a clockProbe reply is 1000 in each run.
  int64_t now() override { return 1000; }
  // Does not add the route prefix, so a reply sent from inside a queued job would look the same in
  // the trace as one sent directly.
  void emit(const wire::Object& m) override { trace.push_back("emit " + wire::Encode(m)); }
  // The work runs before post returns. That keeps the trace in one fixed order and lets run() read
  // the result without waiting, but it also means that these tests say nothing about threads.
  void post(std::function<void()> fn) override { under("queue ", fn); }
  void task(const std::string& name, std::function<void()> fn) override {
    under("task(" + name + ") ", fn);
  }
  // Both halves run, host first, so one row checks what this PC does as the host and what it sends
  // as a member. Both functions must be callable, since calling an empty std::function throws. A
  // half that does nothing leaves no line, as in the cal row for m1, which shows only the host.
  void dj(std::function<void()> onHost, std::function<void()> onMember) override {
    under("host ", onHost);
    under("member ", onMember);
  }

  // One recording override per handler.
#define REC(name, params, ...)              \
  void name params override {               \
    call(#name __VA_OPT__(, ) __VA_ARGS__); \
  }
  // The parameter list stands in its own parentheses so that its commas do not split the macro's
  // arguments. #name becomes the traced name, and __VA_OPT__ drops the comma when there is nothing
  // to print: hostPlay becomes call("hostPlay"). The override keyword makes the build fail when a
  // signature no longer matches PageHandlers. The trailing names set the order of the arguments in
  // the trace, so keep them in parameter order. Handlers that return a value are written by hand
  // below.
  REC(hostKick, (const std::string& id, const std::string& by), id, by)
  REC(hostPlay, ())
  REC(hostPause, ())
  REC(hostSeek, (int64_t ms), ms)
  REC(hostQueueJump, (const std::string& q), q)
  REC(hostQueueNext, ())
  REC(hostQueueRemove, (const std::string& q), q)
  REC(hostQueueVote, (const std::string& by, const std::string& q), by, q)
  REC(hostHandDeck, (const std::string& id), id)
  REC(hostVolume, (int pct), pct)
  REC(hostBeep, (bool on), on)
  REC(hostCalStartBy, (const std::string& m), m)
  REC(hostTune, (const std::string& id, int64_t ms, bool lk), id, ms, lk)
  REC(hostNoteSongStart, (const engine::SongStart& r), r)
  REC(hostFullscreen, (bool on), on)
  REC(sendToHost, (const wire::Object& l), l)
  REC(sendSongStart, (const engine::SongStart& r), r)
  REC(saveAllLogs, ())
  REC(askAnswer, (int k, const std::string& id, bool yes), k, id, yes)
  REC(createParty, (const std::string& n, bool lock), n, lock)
  REC(endParty, ())
  REC(idleList, ())
  REC(invitePhone,
      (const std::string& ip, int port, const std::string& nonce, const std::string& name,
       const std::string& model),
      ip, port, nonce, name, model)
  REC(inviteAnswer, (const std::string& id, bool yes), id, yes)
  REC(joinParty, (const std::string& ip, int port), ip, port)
  REC(leaveParty, (const std::string& why), why)
  REC(loadYt, (const std::string& v, const std::string& t), v, t)
  REC(queueAdd, (const std::string& v, const std::string& t), v, t)
  REC(onPageReady, ())
  REC(reqDj, ())
  REC(setLock, (bool on), on)
  REC(rename, (const std::string& n), n)
  REC(setVolKeys, (bool on), on)
  REC(restVolumeMoved, (int pct), pct)
  REC(setStageAll, (bool on), on)
  REC(stepOut, (bool on), on)
  REC(volSliderSent, (int pct), pct)
  REC(volumeStep, (int dir), dir)
  REC(volumeTo, (int pct), pct)
  REC(noteAudioPath, (int64_t ms, const std::string& why), ms, why)
  REC(micCalAdj, (const wire::Object& m), m)
  REC(micCalFail, (const std::string& e, int h, double s, double self), e, h, s, self)
  REC(micCalHeard, (const wire::Object& m), m)
  REC(contestGreen, ())
  REC(deskOwnTune, (int64_t ms, bool lk, bool own), ms, lk, own)
  REC(relookAfterUnlock, ())
  REC(setFine, (int64_t ms), ms)
  REC(holdByEar, ())
  REC(setTuneLocked, (bool on), on)
  REC(resyncEveryone, ())
  REC(restoreByEar, ())
  REC(setMicEnabled, (bool on), on)
  REC(keepStartLead, (const wire::Object& m), m)
  REC(anchorSongStart, (const engine::SongStart& r), r)
  REC(setTimeline, (int64_t t0, int64_t s, int64_t tr, int64_t l), t0, s, tr, l)
  REC(applyTune, (int64_t ms, bool h, const std::string& w, bool save), ms, h, w, save)
  REC(noteHome, (const std::string& w), w)
  REC(beatListen, (bool on), on)
  REC(noteDurationOf, (const std::string& v, int64_t ms), v, ms)
  REC(setKarDuration, (int64_t ms), ms)
  REC(songEnded, (int64_t seq, const std::string& v, int64_t len), seq, v, len)
  REC(beatSetWant, (bool on), on)
  REC(beatTick, ())
  REC(notePlayerFailed, (int code, const std::string& v), code, v)
  REC(notePlayerPlaying, (const std::string& v), v)
  REC(react, (int e), e)
  REC(radioMessage, (const std::string& n, const wire::Object& m), n, m)
  REC(resolve, (const std::string& t, const std::string& f), t, f)
  REC(search, (const std::string& q, bool l, const std::string& f), q, l, f)
  REC(noteSourceTitle, (const std::string& v, const std::string& t), v, t)
  REC(noteVisuals, (bool on, const std::string& w), on, w)
  REC(emitFilms, ())
  REC(hostHere, (const std::string& n, bool lock), n, lock)
  REC(startScan, ())
  REC(stopScan, ())
  REC(joinVia, (const std::string& how), how)
  REC(partyVolumeFromRow, (int pct), pct)
  REC(liveSyncAsked, ())
  REC(netAutoRest, (bool on), on)
  REC(netFrameFlip, (const Totals& t), t)
  REC(netFrameNew, ())
  REC(netFrameTotals, (const Totals& t), t)
  REC(netIdent, (const std::string& id), id)
  REC(netKeep, (const std::string& id, bool k), id, k)
  REC(netLabel, (const std::string& id, const std::string& n), id, n)
  REC(netRest, (const std::string& id, bool on), id, on)
  REC(audioDevicesChanged, ())
  REC(outReadNow, ())
  REC(setEarsAnswer, (bool e), e)
  REC(setEarsLeadOn, (bool on), on)
  REC(karCommand, (const wire::Object& c), c)
  REC(stageLateLoad, (int64_t seq), seq)
  REC(nudgeLeadTrim, (int64_t d), d)
  REC(karMicFailed, (const std::string& w), w)
  REC(micTestStart, ())
  REC(micTestClose, (const std::string& w, bool tell), w, tell)
  REC(micTestIn, (const wire::Object& m), m)
  REC(micTestPlayed, (bool on), on)
  REC(karDoneSinging, (bool back), back)
  REC(karRequestMic, (bool sp), sp)
  REC(setSingerMonitor, (int l), l)
  REC(setSingerSpeakerPct, (int p), p)
  REC(karVoiceIn, (const wire::Object& m), m)
  REC(setVoiceHere, (int v), v)
  REC(setVoiceOutPage, (bool p), p)
  REC(setVoiceTrim, (int db), db)
  REC(stepSingerTrim, (int dir), dir)
  REC(setVoiceOutLatency, (int ms), ms)
  REC(addRendererLate, (int n), n)
  REC(djMessage, (const std::string& n, const wire::Object& m), n, m)
  REC(djSetMessage, (const std::string& n, const wire::Object& m), n, m)
  REC(djcMessage, (const std::string& n, const wire::Object& m), n, m)
  REC(decodeMessage, (const wire::Object& m), m)
  REC(noteViewport, (int w, int h, int sw, int sh, double dpr), w, h, sw, sh, dpr)
  REC(acceptWallJoin, (const std::string& id), id)
  REC(arrangeWall, (const Cells& gx, const Cells& gy, int seam, bool given), gx, gy, seam, given)
  REC(wallCal, (const std::string& id, double v, double h, double s), id, v, h, s)
  REC(setWallFill, (bool on, int pct, bool given), on, pct, given)
  REC(setWallGuides, (bool on), on)
  REC(askJoinWall, ())
  REC(setWallScreen, (double in), in)
  REC(splitWall, ())
  REC(startWall, (const std::vector<std::string>& ids, const Cells& gx, const Cells& gy, int s),
      ids, gx, gy, s)
  REC(gamesPage, (const wire::Object& m), m)
#undef REC

  int64_t hostOffset() override {
    // The three clock answers are constants and, together with now(), make the clockProbe reply
    // fixed text: off is 0, q is 0 and ready is false.
    return 0;
  }
  int clockQuality() override {
    return 0;
  }
  bool clockReady() override {
    return false;
  }
  bool karSinging() override {
    return singing;
  }
  bool noteDeskTune(const std::string& id, int64_t ms, bool lk) override {
    // Traced before the answer is given, so the call comes ahead of whatever the returned value
    // leads to.
    call("noteDeskTune", id, ms, lk);
    return holdCameOff;
  }
  bool externalAllowed(const std::string& url) override {
    // The question is traced even when the answer is no. A refused link therefore shows this line
    // without a shell OpenExternal after it.
    call("externalAllowed", url);
    return allowLinks;
  }

 private:
  // Picks an arg() overload for each argument at compile time, so a handler with a new parameter
  // type needs a new overload before it builds. The braces evaluate the pack from left to right.
  // With no arguments the list is empty and the line ends in (). This is the one place that writes
  // the route prefix.
  template <typename... A>
  void call(const char* name, const A&... a) {
    std::vector<std::string> args = {arg(a)...};
    trace.push_back(prefix_ + fmt::format("{}({})", name, fmt::join(args, ",")));
  }
  // Adds the route to the prefix, runs the work and puts the old prefix back, so lines written
  // afterwards are unmarked again. Because it appends, nested routes would read from the outside
  // in: a task started from the queue would begin with "queue task(name) ".
  void under(const std::string& p, const std::function<void()>& fn) {
    std::string saved = prefix_;
    prefix_ += p;
    fn();
    prefix_ = saved;
  }

  Settings settings_;
  std::shared_ptr<Recorder> rec_ = Recorder::NewRecorder("", 2000);
  // Declared after trace, whose reference it hands to the shell.
  std::shared_ptr<Shell> shell_ = std::make_shared<FakeShell>(trace);
  std::string prefix_;
};

// The keys whose value differs between two encodings of the settings.
std::vector<std::string> settingsChanged(const std::string& before, const std::string& after) {
  // Both texts are decoded and compared key by key rather than as strings, so the result names
  // just the settings that differ. The loop follows the byte order of the keys, which is why
  // onboarded comes before tourSeen in its row. A key that is present only in the first text is
  // not reported.
  auto a = wire::Decode(before), b = wire::Decode(after);
  std::vector<std::string> out;
  for (const auto& [k, v] : *b) {
    auto it = a->find(k);
    // A key that is new counts as changed, like one with another value. The value is encoded again
    // as JSON, so text keeps its quotes, as in lang="en".
    if (it == a->end() || !(it->second == v))
      out.push_back("settings " + k + "=" + *wire::EncodeValue(v));
  }
  return out;
}

// Gives back everything one message caused as a single line. Settings are compared before and
// after the dispatch and their changes are added at the end, so their place does not tell when
// they were written: setVolume 40 gives "queue restVolumeMoved(40); settings volume=40". The text
// must be a JSON object, since the decoded result is used without a check.
std::string run(Recording& r, const std::string& json) {
  // Drops what earlier work on the same Recording has traced, such as notes made while a test was
  // setting up.
  r.trace.clear();
  std::string before, after;
  // The fields are encoded inside the callback, so what is kept is a text of its own that the
  // dispatch cannot change.
  r.settingsRef().Read([&](const SettingsFields& s) { before = *encodeSettings(s); });
  Dispatch(r, *wire::Decode(json));
  r.settingsRef().Read([&](const SettingsFields& s) { after = *encodeSettings(s); });
  for (const std::string& c : settingsChanged(before, after))
    r.trace.push_back(c);
  // With nothing traced the result is an empty string, so a row that expects "" claims that no
  // handler call, reply, note or settings change was seen.
  return fmt::format("{}", fmt::join(r.trace, "; "));
}

// The wanted text is the whole trace in order, joined by "; ", so an extra call fails the row just
// as a missing one does.
struct Row {
  std::string msg;
  std::string want;
};

// Neighbouring rows often probe one limit. A duration of 213000 also reaches the karaoke queue,
// while 86400000 is only noted. A voiceOutLatency of 2001 does nothing, but 12.5, "40" or no value
// at all gives -1. Number text is accepted in some messages and not in others: seek reads "61000"
// as 61000. Names match by exact case, so "Play" does nothing. Use raw strings for new rows, so
// that the page's own backslashes stay as sent.
const Row kRows[] = {
    // ---- this PC in a party, the page frame, logs ----
    {R"({"m":"allLogs"})", "task(the log bundle) saveAllLogs()"},
    {R"({"m":"askAnswer","id":"  a\tb ","yes":"TRUE"})", R"(askAnswer(-1,"a b",true))"},
    {R"({"m":"createParty"})", R"(createParty("Neon Lagoon",true))"},
    {R"({"m":"createParty","partyName":"Mine","lock":false})", R"(createParty("Mine",false))"},
    {R"({"m":"endParty"})", "endParty()"},
    {R"({"m":"idleList"})", "idleList()"},
    {R"({"m":"idleTouch","x":20,"y":5,"n":3})",
     "shell IdleTouch(20,5); note SYNC  🫳 idle guard: touch #3 over the player"},
    {R"({"m":"idleTouch","x":20000,"y":5})", ""},
    {R"({"m":"idleTouch","y":5})", ""},
    {R"({"m":"invite","ip":"10.0.0.9","port":"42902","nonce":"n1","name":" Ann ","model":"Pixel"})",
     R"(invitePhone("10.0.0.9",42902,"n1","Ann","Pixel"))"},
    {R"({"m":"inviteAnswer","id":"x","yes":true})", R"(inviteAnswer("x",true))"},
    {R"({"m":"joinParty","via":"list","ip":"10.0.0.2","port":42999})",
     R"(joinVia("from the first screen's list"); joinParty("10.0.0.2",42999))"},
    {R"({"m":"joinParty","via":"address","ip":"10.0.0.2"})",
     R"(joinVia("an address typed in"); joinParty("10.0.0.2",42901))"},
    {R"({"m":"joinParty","ip":"10.0.0.2"})", R"(joinVia(""); joinParty("10.0.0.2",42901))"},
    {R"({"m":"leaveParty"})", R"(leaveParty("left the party"))"},
    {R"({"m":"loadYt","videoId":"dQw4w9WgXcQ","title":"A\nB"})", R"(loadYt("dQw4w9WgXcQ","A B"))"},
    {R"({"m":"log","line":"  hello  "})", "note SYNC  hello"},
    {R"({"m":"log","ch":"PARTYTIME!","line":"x"})", "note PARTYTIM  x"},
    {R"({"m":"onboarded"})", "settings onboarded=true; settings tourSeen=1"},
    {R"({"m":"openExternal","url":"https://example.org/"})",
     R"(externalAllowed("https://example.org/"); shell OpenExternal(https://example.org/))"},
    {R"({"m":"queueAdd","videoId":"dQw4w9WgXcQ","title":"T"})", R"(queueAdd("dQw4w9WgXcQ","T"))"},
    {R"({"m":"ready"})", "onPageReady(); emitFilms()"},
    {R"({"m":"record"})", R"(emit {"lines":[],"m":"record"})"},
    {R"({"m":"reqDj"})", "reqDj()"},
    {R"({"m":"setKeepSync","on":false})", "settings keepSync=false"},
    {R"({"m":"setKeepSync","on":"maybe"})", ""},
    {R"({"m":"setLang","code":"pt-BR-long"})", R"(settings lang="pt-BR-lo")"},
    {R"({"m":"setLang"})", R"(settings lang="en")"},
    {R"({"m":"setLock"})", "setLock(true)"},
    {R"({"m":"setName","name":"  Captain Very Long Name Indeed  "})",
     R"(rename("Captain Very Long Name I"))"},
    {R"({"m":"setPartyName","name":"   "})", ""},
    {R"({"m":"setPartyName","name":"Rooftop Wave"})", R"(settings partyName="Rooftop Wave")"},
    {R"({"m":"setVolKeys","on":false})", "setVolKeys(false)"},
    {R"({"m":"setVolume","pct":150})", ""},
    {R"({"m":"setVolume"})", ""},
    {R"({"m":"setVolume","pct":40})", "queue restVolumeMoved(40); settings volume=40"},
    {R"({"m":"stageAllCmd","on":true})", "setStageAll(true)"},
    {R"({"m":"stepOut"})", "stepOut(true)"},
    {R"({"m":"volume","pct":30})",
     R"(volSliderSent(30); partyVolumeFromRow(30); host hostVolume(30); member sendToHost({"pct":30,"type":"cmd_volume"}))"},
    {R"({"m":"volume"})",
     R"(host hostVolume(-1); member sendToHost({"pct":-1,"type":"cmd_volume"}))"},
    {R"({"m":"volumeStep","dir":-1})", "volumeStep(-1)"},
    {R"({"m":"volumeTo","pct":70})", "volumeTo(70)"},
    {R"({"m":"window","op":"close"})", "shell Close()"},
    {R"({"m":"window","op":"minimize"})", "shell Minimize()"},
    {R"({"m":"window","op":"fullscreen","on":true})", "shell SetFullscreen(true)"},
    {R"({"m":"window","op":"maximize"})", ""},

    // ---- party commands ----
    {R"({"m":"kick","id":"m1"})",
     R"(host hostKick("m1","pc-00000000000000aa"); member sendToHost({"id":"m1","type":"cmd_kick"}))"},
    {R"({"m":"pause"})", R"(host hostPause(); member sendToHost({"type":"cmd_pause"}))"},
    {R"({"m":"play"})", R"(host hostPlay(); member sendToHost({"type":"cmd_play"}))"},
    {R"({"m":"queueJump","qid":"q1"})",
     R"(host hostQueueJump("q1"); member sendToHost({"qid":"q1","type":"cmd_queue_jump"}))"},
    {R"({"m":"queueNext"})",
     R"(host hostQueueNext(); member sendToHost({"type":"cmd_queue_next"}))"},
    {R"({"m":"queueRemove","qid":"q2"})",
     R"(host hostQueueRemove("q2"); member sendToHost({"qid":"q2","type":"cmd_queue_remove"}))"},
    {R"({"m":"queueVote","qid":"q3"})",
     R"(host hostQueueVote("pc-00000000000000aa","q3"); member sendToHost({"qid":"q3","type":"cmd_queue_vote"}))"},
    {R"({"m":"seek","ms":"61000"})",
     R"(host hostSeek(61000); member sendToHost({"posMs":61000,"type":"cmd_seek"}))"},
    {R"({"m":"setMaster","id":"m2"})",
     R"(host hostHandDeck("m2"); member sendToHost({"id":"m2","type":"set_master"}))"},

    // ---- device timing and playback sync ----
    {R"({"m":"audioPath","why":"bluetooth"})", R"(noteAudioPath(-1,"bluetooth"))"},
    {R"({"m":"calAdj","a":1})", R"(micCalAdj({"a":1,"m":"calAdj"}))"},
    {R"({"m":"calFail","error":"quiet","heard":2,"score":0.5,"self":1})",
     R"(micCalFail("quiet",2,0.5,1))"},
    {R"({"m":"calHeard","t":[1]})", R"(micCalHeard({"m":"calHeard","t":[1]}))"},
    {R"({"m":"clockProbe","p":12.5})",
     R"(emit {"g":1000,"m":"clock","off":0,"p":12.5,"q":0,"ready":false})"},
    {R"({"m":"clockProbe","p":12.5,"v":3})",
     R"(emit {"g":1000,"m":"clock","off":0,"p":12.5,"q":0,"ready":false,"v":3})"},
    {R"({"m":"contestGreen"})", "contestGreen()"},
    {R"({"m":"deskTune","id":"pc-00000000000000aa","ms":40,"lk":true})",
     "deskOwnTune(40,true,true)"},
    {R"({"m":"deskTune","id":"m1","ms":-20})",
     R"(noteDeskTune("m1",-20,false); host hostTune("m1",-20,false); member sendToHost({"id":"m1","lk":false,"nu":-20,"type":"cmd_tune"}))"},
    {R"({"m":"fine","ms":5})", "setFine(5)"},
    {R"({"m":"holdByEar"})", "holdByEar()"},
    {R"({"m":"lockTune","on":true})", "setTuneLocked(true)"},
    {R"({"m":"resync"})", "resyncEveryone()"},
    {R"({"m":"restoreByEar"})", "restoreByEar()"},
    {R"({"m":"setMic","on":true})", "setMicEnabled(true)"},
    {R"({"m":"setStartLead","ms":"300"})", R"(keepStartLead({"nl":"300"}))"},
    {R"({"m":"songStart","nl":250,"st":0,"seq":3})",
     R"(keepStartLead({"m":"songStart","nl":250,"seq":3,"st":0}); note SYNC  🎵 song start: player never moved, buffer never hot · handset 0 ms, trim now 0; anchorSongStart({"hs":0,"la":0,"lu":0,"seq":3,"st":0,"tn":0}); host hostNoteSongStart({"hs":0,"la":0,"lu":0,"seq":3,"st":0,"tn":0}); member sendSongStart({"hs":0,"la":0,"lu":0,"seq":3,"st":0,"tn":0}))"},
    {R"({"m":"timeline","t0":-5,"lead":900})", "setTimeline(-9223372036854775808,1073741824,0,0)"},
    {R"({"m":"timeline","t0":"1200","spread":40,"trim":-3,"lead":800})",
     "setTimeline(1200,40,-3,800)"},
    {R"({"m":"tune","ms":15})",
     R"(applyTune(15,true,"tuned by hand",true); noteHome("tuned by hand"))"},
    {R"({"m":"tune","ms":15,"byHand":false})", R"(applyTune(15,false,"tuned by hand",true))"},

    // ---- songs, players and beat ----
    {R"({"m":"beatListen","on":true})", "queue beatListen(true)"},
    {R"({"m":"duration","videoId":"dQw4w9WgXcQ","ms":213000})",
     R"(noteDurationOf("dQw4w9WgXcQ",213000); queue setKarDuration(213000))"},
    {R"({"m":"duration","videoId":"dQw4w9WgXcQ","ms":86400000})",
     R"(noteDurationOf("dQw4w9WgXcQ",86400000))"},
    {R"({"m":"ended","seq":0,"vid":"dQw4w9WgXcQ","len":-1})", R"(songEnded(0,"dQw4w9WgXcQ",0))"},
    {R"({"m":"ended","vid":"no good","len":21600001})", R"(songEnded(-9223372036854775808,"",0))"},
    {R"({"m":"mascots","on":true})", "beatSetWant(true); task(the dancers' beat) beatTick()"},
    {R"({"m":"playerFailed","code":150,"videoId":"bad id"})", R"(queue notePlayerFailed(150,""))"},
    {R"({"m":"playerPlaying","videoId":"bad id"})", ""},
    {R"({"m":"playerPlaying","videoId":"dQw4w9WgXcQ"})",
     R"(queue notePlayerPlaying("dQw4w9WgXcQ"))"},
    {R"({"m":"react"})", "queue react(-1)"},
    {R"({"m":"recents"})", R"(radioMessage("recents",{"m":"recents"}))"},
    {R"({"m":"resolve","text":" https://x "})",
     R"(task(a pasted link) resolve("https://x","play"))"},
    {R"({"m":"search","q":"abba","long":true,"for":"queue"})",
     R"(task(a search) search("abba",true,"queue"))"},
    {R"({"m":"setRadio","on":false})", R"(radioMessage("setRadio",{"m":"setRadio","on":false}))"},
    {R"({"m":"videoTitle","videoId":"dQw4w9WgXcQ","title":"T"})",
     R"(noteSourceTitle("dQw4w9WgXcQ","T"))"},
    {R"({"m":"visuals","on":true,"why":"w","auto":true})",
     R"(noteVisuals(true,"w"); note PARTY  🌈 …by themselves: the party's song is music with no picture (🎧 6.61.2, the Prism look))"},

    // ---- finding and joining a party ----
    {R"({"m":"hostHere","partyName":"Disco Palace"})", R"(hostHere("Disco Palace",true))"},
    {R"({"m":"scan","on":true})", "startScan()"},
    {R"({"m":"scan"})", "stopScan()"},

    // ---- listening rounds ----
    {R"({"m":"beep","on":true})",
     R"(host hostBeep(true); member sendToHost({"on":true,"type":"cmd_beep"}))"},
    {R"({"m":"cal","measurer":"m1"})", R"(host hostCalStartBy("m1"))"},
    {R"({"m":"cal"})", R"(emit {"key":"CAL_MIC_FIRST","m":"toast"})"},
    {R"({"m":"cal","measurer":"pc-00000000000000aa"})",
     R"(emit {"key":"CAL_MIC_FIRST","m":"toast"})"},
    {R"({"m":"liveSync"})", "liveSyncAsked()"},

    // ---- network health ----
    {R"({"m":"netAutoRest"})", "netAutoRest(true)"},
    {R"({"m":"netFlip","t":[1,2,3,1,0,700000,-5,99]})",
     "netFrameFlip([1,2,3,1,0,-9223372036854775808,-1,99])"},
    {R"({"m":"netFrame"})", "netFrameNew()"},
    {R"({"m":"netIdent","id":"m1"})", R"(netIdent("m1"))"},
    {R"({"m":"netKeep","id":"m1"})", R"(netKeep("m1",true))"},
    {R"({"m":"netLabel","id":"m1","name":"Kitchen"})", R"(netLabel("m1","Kitchen"))"},
    {R"({"m":"netRest","id":"m1","on":false})", R"(netRest("m1",false))"},
    {R"({"m":"netTotals","t":[1,2,3,1,0,5,-1,"x"]})", "netFrameTotals(none)"},

    // ---- karaoke and stage calls ----
    {R"({"m":"audioDevices"})", "queue audioDevicesChanged(); outReadNow()"},
    {R"({"m":"earsAnswer","earphones":true})", "queue setEarsAnswer(true)"},
    {R"({"m":"earsLead"})", "queue setEarsLeadOn(true)"},
    {R"({"m":"karaokeCmd","cmd":{"on":true,"foo":1}})", R"(queue karCommand({"on":true}))"},
    {R"({"m":"karaokeCmd","cmd":{"foo":1}})", ""},
    {R"({"m":"karaokeCmd","cmd":"on"})", ""},
    {R"({"m":"lateLoad"})", "queue stageLateLoad(-1)"},
    {R"({"m":"leadTrim","d":-10})", "queue nudgeLeadTrim(-10)"},
    {R"({"m":"micFailed","why":"denied"})", R"(queue karMicFailed("denied"))"},
    {R"({"m":"micTest","op":"start"})", "queue micTestStart()"},
    {R"({"m":"micTest","op":"stop"})", R"(queue micTestClose("closed on the page",false))"},
    {R"({"m":"micTest","op":"again"})", ""},
    {R"({"m":"micTestIn","b":"x"})", R"(micTestIn({"b":"x","m":"micTestIn"}))"},
    {R"({"m":"micTestPlay","on":true})", "queue micTestPlayed(true)"},
    {R"({"m":"singDone"})", "queue karDoneSinging(true)"},
    {R"({"m":"singRequest","sp":1})", "queue karRequestMic(true)"},
    {R"({"m":"singRequest","sp":true})", "queue karRequestMic(true)"},
    {R"({"m":"singRequest","sp":2})", "queue karRequestMic(false)"},
    {R"({"m":"singerMonitor","level":2})", "queue setSingerMonitor(2)"},
    {R"({"m":"singerSpeaker"})", "queue setSingerSpeakerPct(20)"},
    {R"({"m":"voiceIn","s":"AAAA"})", R"(karVoiceIn({"m":"voiceIn","s":"AAAA"}))"},
    {R"({"m":"voiceLevel","v":7})", "queue setVoiceHere(7)"},
    {R"({"m":"voiceOut","page":true})", "queue setVoiceOutPage(true)"},
    {R"({"m":"voiceTrim","db":-3})", "setVoiceTrim(-3)"},
    {R"({"m":"voiceTrimStep","dir":1})", "queue stepSingerTrim(1)"},

    // ---- karaoke voice ----
    {R"({"m":"voiceOutLatency","ms":120})", "setVoiceOutLatency(120)"},
    {R"({"m":"voiceOutLatency","ms":2001})", ""},
    {R"({"m":"voiceOutLatency"})", "setVoiceOutLatency(-1)"},
    {R"({"m":"voiceOutLatency","ms":12.5})", "setVoiceOutLatency(-1)"},
    {R"({"m":"voiceOutLatency","ms":"40"})", "setVoiceOutLatency(-1)"},
    {R"({"m":"voiceUnderrun","n":2})", "addRendererLate(2)"},
    {R"({"m":"voiceUnderrun","n":0})", ""},

    // ---- DJ ----
    {R"({"m":"djAddFiles"})", R"(djMessage("djAddFiles",{"m":"djAddFiles"}))"},
    {R"({"m":"djOpen"})", R"(djMessage("djOpen",{"m":"djOpen"}))"},
    {R"({"m":"djOpts"})", R"(djMessage("djOpts",{"m":"djOpts"}))"},
    {R"({"m":"djPlay"})", R"(djMessage("djPlay",{"m":"djPlay"}))"},
    {R"({"m":"djQueue"})", R"(djMessage("djQueue",{"m":"djQueue"}))"},
    {R"({"m":"djQueueAll"})", R"(djMessage("djQueueAll",{"m":"djQueueAll"}))"},
    {R"({"m":"djRemove"})", R"(djMessage("djRemove",{"m":"djRemove"}))"},
    {R"({"m":"djScan"})", R"(djMessage("djScan",{"m":"djScan"}))"},
    {R"({"m":"djFx"})", R"(djSetMessage("djFx",{"m":"djFx"}))"},
    {R"({"m":"djJump"})", R"(djSetMessage("djJump",{"m":"djJump"}))"},
    {R"({"m":"djMix"})", R"(djSetMessage("djMix",{"m":"djMix"}))"},
    {R"({"m":"djc?"})", R"(djcMessage("djc?",{"m":"djc?"}))"},
    {R"({"m":"djcLive"})", R"(djcMessage("djcLive",{"m":"djcLive"}))"},
    {R"({"m":"djcLoad"})", R"(djcMessage("djcLoad",{"m":"djcLoad"}))"},
    {R"({"m":"djcOpen"})", R"(djcMessage("djcOpen",{"m":"djcOpen"}))"},
    {R"({"m":"djcPlay"})", R"(djcMessage("djcPlay",{"m":"djcPlay"}))"},
    {R"({"m":"djcSeek"})", R"(djcMessage("djcSeek",{"m":"djcSeek"}))"},
    {R"({"m":"midiMap"})", R"(djcMessage("midiMap",{"m":"midiMap"}))"},
    {R"({"m":"midiOpen"})", R"(djcMessage("midiOpen",{"m":"midiOpen"}))"},
    {R"({"m":"djDecode","fileId":"f"})", R"(decodeMessage({"fileId":"f","m":"djDecode"}))"},

    // ---- screen wall ----
    {R"({"m":"fullscreen","on":true})",
     R"(host hostFullscreen(true); member sendToHost({"on":true,"type":"cmd_fullscreen"}))"},
    {R"({"m":"vp","w":800,"h":600,"dpr":1.25,"sw":1920,"sh":1080})",
     "noteViewport(800,600,1920,1080,1.25)"},
    {R"({"m":"wallAccept","id":"m1"})", R"(acceptWallJoin("m1"))"},
    {R"({"m":"wallArrange","gx":[0,1],"gy":[0,0]})", "arrangeWall([0,1],[0,0],24,false)"},
    {R"({"m":"wallArrange","gx":[0,1],"gy":[0],"seam":10})", "arrangeWall([0,1],none,10,true)"},
    {R"({"m":"wallCal","id":"m1","voff":1.5})", R"(wallCal("m1",1.5,0,100))"},
    {R"({"m":"wallFill","on":true})", "setWallFill(true,50,false)"},
    {R"({"m":"wallGuides","on":true})", "setWallGuides(true)"},
    {R"({"m":"wallJoin"})", "askJoinWall()"},
    {R"({"m":"wallScreen","inches":55})", "setWallScreen(55)"},
    {R"({"m":"wallSplit"})", "splitWall()"},
    {R"({"m":"wallStart","ids":["a","",7,"b"],"gx":[0,1,2,3],"gy":[0,0,0,0]})",
     R"(startWall(["a","b"],[0,1,2,3],[0,0,0,0],24))"},
    {R"({"m":"wallStart","ids":[" a\t","\u0007b","  "],"gx":[0,1,2],"gy":[0,0,0]})",
     R"(startWall(["a","b"],[0,1,2],[0,0,0],24))"},

    // ---- games ----
    {R"({"m":"games","do":"list"})", R"(gamesPage({"do":"list","m":"games"}))"},

    // ---- what is not a page message ----
    {R"({"m":"nosuch"})", ""},
    {R"({"m":""})", ""},
    {R"({"x":1})", ""},
    {R"({"m":"Play"})", ""},
};

TEST(PageMessages, EachRowReachesItsHandler) {
  for (const Row& row : kRows) {
    // A new Recording for each row, so settings changed by one message cannot affect the next and
    // rows can be moved freely.
    Recording r;
    EXPECT_EQ(run(r, row.msg), row.want) << row.msg;
  }
}

// Adding a page message means adding a row and raising the count. The check goes one way: names
// found only in rows, such as "nosuch", "Play" or the empty name that {"x":1} yields, are allowed.
TEST(PageMessages, TheTableIsWholeAndEveryNameIsTested) {
  std::set<std::string> tested;
  for (const Row& row : kRows)
    tested.insert(wire::OptString(&*wire::Decode(row.msg), "m", ""));
  std::vector<std::string> names = PageMessageNames();
  // The loop below cannot notice a name that has vanished from the dispatch table, because it
  // walks the names still there. The count does.
  EXPECT_EQ(names.size(), 136u);
  for (const std::string& name : names)
    EXPECT_TRUE(tested.count(name)) << name;
}

// Rows whose outcome depends on the state around the message.
TEST(PageMessages, AnswersDependOnState) {
  {
    // The microphone is off here too, yet the reply is about singing and not CAL_MIC_FIRST, so the
    // singing check has to come first.
    Recording r;
    r.singing = true;
    EXPECT_EQ(run(r, R"({"m":"cal"})"), R"(emit {"key":"CAL_NOT_WHILE_SINGING","m":"toast"})");
  }
  {
    Recording r;  // with the microphone on, an empty measurer is this PC, and a member asks
    // With the setting off, the same message gets the CAL_MIC_FIRST toast in the table. With it
    // on, the host half fills in this PC's own id, and the member half sends cmd_cal without
    // naming a measurer.
    r.settingsRef().Set([](SettingsFields& s) { s.MicEnabled = true; });
    EXPECT_EQ(
        run(r, R"({"m":"cal"})"),
        R"(host hostCalStartBy("pc-00000000000000aa"); member sendToHost({"type":"cmd_cal"}))");
  }
  {
    Recording r;
    // The table has a like message for m1 with the switch off, and it ends at the member half.
    // Here one more call must follow.
    r.holdCameOff = true;
    EXPECT_EQ(
        run(r, R"({"m":"deskTune","id":"m1","ms":5,"lk":false})"),
        R"(noteDeskTune("m1",5,false); host hostTune("m1",5,false); member sendToHost({"id":"m1","lk":false,"nu":5,"type":"cmd_tune"}); relookAfterUnlock())");
  }
  {
    Recording r;  // no window yet: nothing that needs one happens
    // The steps that need no window still happen: the link is still checked, and the idle touch is
    // still written to the log. Only the shell lines are gone.
    r.attached = false;
    EXPECT_EQ(run(r, R"({"m":"window","op":"close"})"), "");
    EXPECT_EQ(run(r, R"({"m":"openExternal","url":"https://x/"})"),
              R"(externalAllowed("https://x/"))");
    EXPECT_EQ(run(r, R"({"m":"idleTouch","x":1,"y":2,"n":1})"),
              "note SYNC  🫳 idle guard: touch #1 over the player");
  }
  {
    Recording r;
    r.allowLinks = false;
    EXPECT_EQ(run(r, R"({"m":"openExternal","url":"http://x/"})"),
              R"(externalAllowed("http://x/"))");
  }
  {
    Recording r;  // the page's log view gets the newest 400 lines
    // The notes are numbered 0 to 449, so the newest 400 begin at 50, which the last check looks
    // for.
    for (int i = 0; i < 450; i++)
      r.recorderRef().Note("UI", std::to_string(i));
    // The sink has copied the 450 notes into the trace, and they are cleared before the message
    // under test.
    r.trace.clear();
    Dispatch(r, *wire::Decode(R"({"m":"record"})"));
    // The reply is the last trace entry, and substr(5) cuts off the "emit " in front of the JSON.
    // The lines pointer taken next points into reply, so reply has to stay alive until the checks
    // are done.
    auto reply = wire::Decode(r.trace.back().substr(5));
    const wire::List* lines = wire::OptArray(&*reply, "lines");
    // An assertion that stops the test, because the next line reads element 0.
    ASSERT_EQ(lines->size(), 400u);
    EXPECT_EQ(wire::ArrString(*lines, 0, ""), "00:00.0  UI  50");
  }
}

}  // namespace dispatch_test
}  // namespace palimbrosa::app
