// Speech mode on the host, on a hand-moved clock: a host on loopback with scripted phones. Each
// row sets the party up, runs a speech through the deck holder's commands and the phones' lines,
// and looks at the host's own "🎙" lines in order, the state that plays and the karaoke record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "host_peers.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_speech_test {

// Song ids have the eleven-character form of a YouTube video id. The rows load kS and kT as songs
// and use kV as the karaoke version of kS.
constexpr const char* kS = "sSsSsSsSsS1";
constexpr const char* kT = "tTtTtTtTtT2";
constexpr const char* kV = "vVvVvVvVvV3";
// The lead the constructor sets for the next song, so a cold song's way back is expected at 6000
// ms while a resume is expected at 900.
constexpr int64_t kLead = 6000;

// The host with five phones in it: Bob, Cat, Dan, Eve and Fay.
struct Room {
  Room() {
    int n = 2;
    for (const char* name : {"Bob", "Cat", "Dan", "Eve", "Fay"}) {
      std::string id = "ph-" + std::string(name);
      // Lower-cased so that the commands can name "ph-bob" while the shown name stays "Bob".
      for (char& c : id) c = static_cast<char>(std::tolower(c));
      phones.push_back(f.Join("127.0.0." + std::to_string(n++), id, {{"name", name}}));
    }
    HostProbe::SetNextLead(host(), kLead);
  }
  Host& host() { return *f.host; }
  Peer& phone(int i) { return *phones[static_cast<size_t>(i)]; }
  // Runs a deck command and gives back the host's answer, which is empty for a command that was
  // taken. The decode is checked with EXPECT because ASSERT cannot be used in a function that
  // returns a value, so a row must pass well-formed JSON.
  std::string cmd(const std::string& json) {
    const base::Result<wire::Object> o = wire::Decode(json);
    EXPECT_TRUE(o.ok()) << json;
    return host().KaraokeCommandWhy(&*o);
  }
  // A phone's line; once its pong is back, the host has handled it.
  void say(int i, const std::string& json) {
    phone(i).Say(json);
    phone(i).Say(R"({"type":"ping","t0":1})");
    // ASSERT leaves only this function. The test goes on after a missing pong, but it is marked as
    // failed.
    ASSERT_TRUE(phone(i).NextOf("pong"));
  }
  // Asks for the mic. The "sp" key is what turns an ask to sing into an ask to speak, and the two
  // kinds are later counted apart in the on and off lines.
  void ask(int i, bool speech) {
    say(i, speech ? R"({"type":"sing_request","kw":2,"sp":1})"
                  : R"({"type":"sing_request","kw":2})");
  }
  // The song plays from its anchor and a phone reported it playing; then ms more pass.
  void heard(int64_t ms) {
    const wire::PlaybackState st = host().State();
    f.Advance(st.AnchorMs - f.clock.NowMs() + 1000);
    // The report carries the Seq of the state read above. It is what separates a song that was
    // heard, which resumes with 900 ms, from a cold one.
    host().notePos("ph-bob", st.AnchorMs, st.Seq, 10);
    f.Advance(ms - 1000);
  }
  // The "🎙" lines since the last call.
  std::vector<std::string> speechLines() {
    std::vector<std::string> out;
    const std::vector<std::string> all = f.events.Copy(f.events.syncLines);
    for (size_t i = seen; i < all.size(); i++)
      if (all[i].starts_with("🎙")) out.push_back(all[i]);
    // Moves past the filtered lines too, so that none is looked at twice.
    seen = all.size();
    return out;
  }
  // The lines of that type a phone was sent until it went quiet for a moment.
  std::vector<wire::Object> linesOf(int i, const std::string& type) {
    std::vector<wire::Object> got;
    while (std::optional<std::string> line = phone(i).Next(std::chrono::milliseconds(150))) {
      base::Result<wire::Object> o = wire::Decode(*line);
      if (o.ok() && wire::OptString(&*o, "type", "") == type) got.push_back(*o);
    }
    return got;
  }

  // Declared before the phones, so the phones are destroyed first, while the host still exists.
  HostFixtureOf<NotingListener> f;
  std::vector<std::unique_ptr<Peer>> phones;
  // How many of the host's log lines speechLines has gone through.
  size_t seen = 0;
};

// Turns the waiting list into strings such as "ph-eve:speak", in list order, so one comparison
// checks who waits, for what and in which place.
std::vector<std::string> asks(const wire::KaraokeState& st) {
  std::vector<std::string> out;
  for (const wire::KaraokeRequest& r : st.Requests)
    out.push_back(r.Id + (r.Speech ? ":speak" : ":sing"));
  return out;
}

// The line that ends a speech. back counts the asks to sing that return to the list and kept the
// asks to speak, so a phone that left in between lowers back.
std::string off(const std::string& text, int back, int kept) {
  return "🎙 speech mode off (" + text + "; " + std::to_string(back) +
         " request(s) to sing back; " + std::to_string(kept) + " ask(s) to speak kept)";
}
// The line that begins a speech. aside counts the asks to sing taken off the list for its
// duration, and kept the asks to speak that stay on it.
std::string on(const std::string& who, bool karaoke, int aside, int kept) {
  return "🎙 speech mode on (" + who + "; karaoke was " + (karaoke ? "on" : "off") + "; " +
         std::to_string(aside) + " request(s) to sing set aside; " + std::to_string(kept) +
         " ask(s) to speak kept)";
}
// Karaoke going on calls the stage, so a speech right after it calls that call off.
const std::string kCallOff = "🎙 the stage call running is called off — a speech has no countdown";
const std::string kPausedAt = "🎙 the speech pauses the music at ";
const std::string kUntilEnd = " — it plays again when the speech ends";
// The line of the music's return. song picks the wording for a cold start against a resume, and
// must agree with the lead given.
std::string back(const std::string& at, bool song, int64_t lead) {
  return "🎙 the music the speech paused plays again from " + at + " (a " +
         (song ? "song's" : "resume's") + " lead, " + std::to_string(lead) + " ms)";
}

// One speech from start to end. lines must match all the "🎙" lines not yet read, in order, and
// check then looks at what the lines cannot show. A row without a check is judged by its lines
// alone.
struct Row {
  const char* what;
  std::function<void(Room&)> act;
  std::vector<std::string> lines;
  std::function<void(Room&)> check = nullptr;
};

std::vector<Row> rows() {
  // Two rows share this shape and differ in file size. 6,000,000 bytes expect 8000 ms and
  // 60,000,000 expect 20000, neither of them the 6000 set for the room, which shows that a file's
  // lead follows its size.
  const auto file = [](int64_t bytes, int64_t lead) {
    return Row{"a file that had not started comes back with its own lead",
               [bytes](Room& r) {
                 r.host().DjLoadFile("f1", "F", bytes, "127.0.0.9", 8080, false);
                 r.cmd(R"({"speech":true})");
                 r.cmd(R"({"speech":false})");
               },
               {kPausedAt + "0:00" + kUntilEnd, on("the mic free", false, 0, 0),
                off("karaoke off", 0, 0), back("0:00", true, lead)}};
  };
  return {
      {"nothing playing: no pause, and nothing plays at the end",
       [](Room& r) {
         r.cmd(R"({"speech":true})");
         r.cmd(R"({"speech":false})");
       },
       {on("the mic free", false, 0, 0), off("karaoke off", 0, 0)},
       [](Room& r) { EXPECT_FALSE(r.host().State().Playing); }},
      {"a song heard for a minute pauses at 1:00 and resumes there",
       [](Room& r) {
         // The song is heard to 60000, paused, and left for 30 s. The position must still be 60000
         // at the end, so the time of the speech is not counted as played.
         r.host().DjLoad(kS, "S");
         r.heard(60000);
         r.cmd(R"({"speech":true})");
         const wire::PlaybackState held = r.host().State();
         EXPECT_FALSE(held.Playing);
         EXPECT_EQ(held.PosMs, 60000);
         r.f.Advance(30000);
         r.cmd(R"({"speech":false})");
       },
       {kPausedAt + "1:00" + kUntilEnd, on("the mic free", false, 0, 0), off("karaoke off", 0, 0),
        back("1:00", false, 900)},
       [](Room& r) {
         const wire::PlaybackState st = r.host().State();
         EXPECT_TRUE(st.Playing);
         EXPECT_EQ(st.VideoId, kS);
         EXPECT_EQ(st.PosMs, 60000);
         // The resume is anchored 900 ms after the moment the speech ended, with no clock step in
         // between.
         EXPECT_EQ(st.AnchorMs, r.f.clock.NowMs() + 900);
       }},
      {"a song no device started yet comes back with a song's lead",
       [](Room& r) {
         // No phone reported this song playing, so it is still cold at 0:00 and needs the full
         // 6000 ms again.
         r.host().DjLoad(kS, "S");
         r.cmd(R"({"speech":true})");
         r.cmd(R"({"speech":false})");
       },
       {kPausedAt + "0:00" + kUntilEnd, on("the mic free", false, 0, 0), off("karaoke off", 0, 0),
        back("0:00", true, kLead)}},
      file(6'000'000, 8000),
      file(60'000'000, 20000),
      {"the queue moving on during the speech is held at 0:00 and wants a song's lead",
       [](Room& r) {
         // The pause line names 0:10, where the first song stood, but the return line names 0:00,
         // because by then the second song has taken its place.
         r.host().DjLoad(kS, "S");
         r.heard(10000);
         r.cmd(R"({"speech":true})");
         r.host().DjLoad(kT, "T");
         const wire::PlaybackState held = r.host().State();
         EXPECT_EQ(held.VideoId, kT);
         EXPECT_FALSE(held.Playing);
         // The cold mark is set while the new song is held and must be gone once the speech ends.
         // It is why the return uses 6000 ms and not 900.
         EXPECT_TRUE(r.host().speechColdCued());
         r.cmd(R"({"speech":false})");
         EXPECT_FALSE(r.host().speechColdCued());
       },
       {kPausedAt + "0:10" + kUntilEnd, on("the mic free", false, 0, 0),
        "🎙 a start during the speech is held paused at 0:00 — it plays when the speech ends "
        "(with a song's lead)",
        off("karaoke off", 0, 0), back("0:00", true, kLead)},
       [](Room& r) { EXPECT_TRUE(r.host().State().Playing); }},
      {"the singer at the mic keeps it as the speaker",
       [](Room& r) {
         // Approving Bob takes his ask off the list, hence 0 set aside in the expected line
         // although he did ask.
         r.ask(0, false);
         r.cmd(R"({"on":true,"approve":"ph-bob"})");
         r.cmd(R"({"speech":true})");
       },
       {kCallOff, on("Bob keeps the mic", true, 0, 0)},
       [](Room& r) {
         const wire::KaraokeState st = r.host().KaraokeState();
         EXPECT_TRUE(st.On && st.Speech);
         EXPECT_EQ(st.SingerId, "ph-bob");
       }},
      {"a stage call counting down is called off, and no stage line is sent",
       [](Room& r) {
         // The call is put in place directly, with karaoke off. That is why the speech line says
         // karaoke was off even though a countdown was running.
         wire::KarStage call;
         call.Seq = 1;
         call.SingerId = "ph-bob";
         call.EndHostMs = r.f.clock.NowMs() + 5000;
         HostProbe::SetStageCall(r.host(), call);
         r.cmd(R"({"speech":true})");
       },
       {kCallOff, on("the mic free", false, 0, 0)},
       [](Room& r) {
         EXPECT_EQ(r.host().stageNow(), nullptr);
         // Reads everything Bob was sent since joining, so the calling off must be silent for the
         // phones.
         EXPECT_TRUE(r.linesOf(0, "kstage").empty());
       }},
      {"asks to sing come back ahead of the asks to speak, less those who left",
       [](Room& r) {
         // The two kinds are mixed on purpose: Eve speak, Bob sing, Fay speak, Cat sing, Dan sing.
         // Three are set aside and two kept, and the end must put the singers first while each
         // kind keeps its own order.
         r.cmd(R"({"on":true})");
         r.ask(3, true);
         r.ask(0, false);
         r.ask(4, true);
         r.ask(1, false);
         r.ask(2, false);
         r.cmd(R"({"speech":true})");
         EXPECT_EQ(asks(r.host().KaraokeState()),
                   (std::vector<std::string>{"ph-eve:speak", "ph-fay:speak"}));
         r.phone(2).Close();
         // The host notices the closed connection in its own time. Ending the speech before Dan is
         // gone from the members could still bring his ask back and make the count 3.
         ASSERT_TRUE(Eventually([&] {
           const std::vector<std::string> ids = r.host().memberIdsNow();
           return std::find(ids.begin(), ids.end(), "ph-dan") == ids.end();
         }));
         r.cmd(R"({"speech":false})");
       },
       {kCallOff, on("the mic free", true, 3, 2), off("back in karaoke, the mic free", 2, 2)},
       [](Room& r) {
         const wire::KaraokeState st = r.host().KaraokeState();
         EXPECT_TRUE(st.On);
         EXPECT_FALSE(st.Speech);
         EXPECT_EQ(asks(st), (std::vector<std::string>{"ph-bob:sing", "ph-cat:sing",
                                                       "ph-eve:speak", "ph-fay:speak"}));
       }},
      {"off in a speech begun in karaoke: the song back from its version, then the music",
       [](Room& r) {
         // Finding the version switches the song to kV at once, so the speech pauses the version.
         // Turning karaoke off must then undo both: first the song, then the pause.
         r.cmd(R"({"on":true})");
         r.ask(0, false);
         r.ask(3, true);
         r.host().DjLoad(kS, "S");
         r.host().SetKaraokeVersion(kS, kV, "S karaoke");
         ASSERT_EQ(r.host().State().VideoId, kV);
         r.cmd(R"({"speech":true})");
         // Drops the lines of the speech's start, leaving only those of its end to compare.
         r.speechLines();
         r.cmd(R"({"on":false})");
       },
       {off("karaoke off with it", 0, 1), back("0:00", true, kLead)},
       [](Room& r) {
         const wire::KaraokeState st = r.host().KaraokeState();
         EXPECT_FALSE(st.On || st.Speech);
         // Bob's ask to sing goes with karaoke and is not counted as coming back. Eve's ask to
         // speak outlives it.
         EXPECT_EQ(asks(st), (std::vector<std::string>{"ph-eve:speak"}));
         const wire::PlaybackState now = r.host().State();
         EXPECT_EQ(now.VideoId, kS);
         EXPECT_TRUE(now.KaraokeOf.empty());
         EXPECT_TRUE(now.Playing);
       }},
      {"the speaker hands back with an ask to speak waiting: the speech stays, the mic free",
       [](Room& r) {
         // Cat's waiting ask is what keeps the speech alive when Bob hands back. She is not put up
         // by herself: the mic stays free until somebody is approved.
         r.ask(1, true);
         r.cmd(R"({"speech":true,"spk":"ph-bob"})");
         r.say(0, R"({"type":"sing_request","done":true,"hb":1})");
       },
       {on("Bob speaks", false, 0, 1),
        "🎙 the speaker gave the mic back — the speech stays, the mic free"},
       [](Room& r) {
         const wire::KaraokeState st = r.host().KaraokeState();
         EXPECT_TRUE(st.Speech);
         EXPECT_EQ(st.SingerId, "");
       }},
      {"the speaker hands back with nobody waiting: the speech ends",
       [](Room& r) {
         // The same hand-back with an empty list ends the speech, and since karaoke was off before
         // it, karaoke is off after it.
         r.cmd(R"({"speech":true,"spk":"ph-bob"})");
         r.say(0, R"({"type":"sing_request","done":true,"hb":1})");
       },
       {on("Bob speaks", false, 0, 0), off("karaoke off", 0, 0)},
       [](Room& r) { EXPECT_FALSE(r.host().KaraokeState().On); }},
  };
}

TEST(HostSpeech, EachSpeechPausesHoldsAndGivesBackAsItShould) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    Room r;
    // Checked before the act, because Room::phone dereferences the pointer.
    for (const auto& p : r.phones) ASSERT_TRUE(p);
    row.act(r);
    EXPECT_EQ(r.speechLines(), row.lines);
    if (row.check) row.check(r);
  }
}

TEST(HostSpeech, TheCommandsOfASpeech) {
  Room r;
  for (const auto& p : r.phones) ASSERT_TRUE(p);
  r.ask(1, true);
  // Empties Bob's queue, so that the counts of exactly one line below cover only what each command
  // sends.
  r.linesOf(0, "karaoke");
  // The speaker's count-in: 3 s from the start, kept while the same speaker holds the mic.
  r.cmd(R"({"speech":true,"spk":"ph-bob"})");
  // Reading the clock after the command gives the instant of the command, since the clock moves
  // only when the test advances it.
  const int64_t t = r.f.clock.NowMs();
  std::vector<wire::Object> read = r.linesOf(0, "karaoke");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(wire::OptInt64(&read[0], "sp", 0), 1);
  EXPECT_EQ(wire::OptInt64(&read[0], "spAt", 0), t + 3000);
  // The answer is empty as for a command that was taken, yet Cat does not become the speaker.
  EXPECT_EQ(r.cmd(R"({"speech":true,"spk":"ph-cat"})"), "");
  EXPECT_TRUE(r.linesOf(0, "karaoke").empty()) << "a speech in a speech sends nothing";
  r.f.Advance(1000);
  // Naming the present speaker again a second later sends a line, but the count-in keeps its first
  // end of t + 3000.
  r.cmd(R"({"singer":"ph-bob"})");
  read = r.linesOf(0, "karaoke");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(wire::OptInt64(&read[0], "spAt", 0), t + 3000);
  r.cmd(R"({"approve":"ph-cat"})");
  read = r.linesOf(0, "karaoke");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(wire::OptString(&read[0], "singer", ""), "ph-cat");
  // A new speaker gets a fresh count-in from the moment of approval: 1000 ms in plus 3000 gives t
  // + 4000.
  EXPECT_EQ(wire::OptInt64(&read[0], "spAt", 0), t + 1000 + 3000);

  // Off during the speech ends it with karaoke, and nothing else of the command applies.
  r.cmd(R"({"on":false,"singer":"ph-bob"})");
  const wire::KaraokeState st = r.host().KaraokeState();
  EXPECT_FALSE(st.On || st.Speech);
  EXPECT_EQ(st.SingerId, "");
}

}  // namespace host_speech_test
}  // namespace palimbrosa::party::hosttest
