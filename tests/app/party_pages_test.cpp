// Every page message of this PC's own frame and of the party's commands, through the real App in
// a party: a hosting PC with a phone on a real loopback line, and for the commands a member PC
// that holds the deck as well. Each row looks at what the message did, not at where it went: the
// lines the phone is sent, the page's answers, the window, the log and the settings.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "discovery/datagrams.h"
#include "discovery/udp.h"
#include "mono/mono.h"
#include "peer.h"
#include "phone.h"
#include "tempdir.h"

namespace palimbrosa::app {
namespace party_pages_test {

using testing::eventually;
using testing::Peer;
using testing::Phone;
using wire::Object;

// The rows' JSON spells some ids and songs out: "ph-pat" for kPhone, the ids of kSongA and kSongB
// in the loadYt and queueAdd rows. A constant changed here must be changed in those strings too,
// or the checks wait for a device or song that no message named.
constexpr const char* kPc = "pc-00000000000000aa";
constexpr const char* kGuest = "pc-00000000000000bb";
constexpr const char* kPhone = "ph-pat";
constexpr const char* kSongA = "dQw4w9WgXcQ";
constexpr const char* kSongB = "9bZkp7q19f0";
constexpr const char* kSongC = "kJQP7kiw5Fk";
constexpr const char* kSongD = "OPf0YbXqDm0";

// The window's operations, in order.
class WindowLog : public testing::NullShell {
 public:
  // The idleTouch row compares the text with "IdleTouch(20,5)", so whole doubles have to print
  // without a fraction.
  void IdleTouch(double x, double y) override { add(fmt::format("IdleTouch({},{})", x, y)); }
  void Minimize() override { add("Minimize()"); }
  void OpenExternal(const std::string& url) override { add("OpenExternal(" + url + ")"); }
  void ShowInFolder(const std::string& path) override { add("ShowInFolder(" + path + ")"); }
  // Gives a copy made under the lock, so a check can compare it, or poll it as the allLogs row
  // does, while the app adds further operations.
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }

 private:
  // Takes mu_ itself, and std::mutex does not lock twice on one thread: an override must not hold
  // it when it calls this.
  void add(std::string op) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
};

// Who sends the row's message: the hosting PC, a member PC that holds the deck, or a PC in no
// party.
enum class Who { Host, Member, Outsider };

// Only words the trace of a failed row, so that a row run for two senders tells which of them
// failed.
const char* said(Who who) {
  return who == Who::Host ? "the hosting PC" : who == Who::Member ? "the member PC" : "a PC alone";
}

// An absent key reads as "", so a comparison with a real id or name simply fails and the wait goes
// on.
std::string str(const Object& o, const char* key) {
  return wire::OptString(&o, key, "");
}
// The list is a reference into o, so o must outlive it. That is why the checks first keep a page
// message in a local Object and only then take its list; a temporary would be gone by the next
// statement.
const wire::List& listOf(const Object& o, const char* key = "list") {
  // One shared empty list, so that an absent key can still be answered with a reference: loops
  // then run zero times and size checks fail in the ordinary way.
  static const wire::List none;
  const wire::List* l = wire::OptArray(&o, key);
  return l ? *l : none;
}
// The member with the id in a "members" line or a party view, or nullptr.
const Object* memberIn(const wire::List& members, const std::string& id) {
  // Entries that are not objects are passed over and the first match wins. The pointer leads into
  // the given list and is good only as long as that list.
  for (const wire::Value& v : members)
    if (const Object* m = v.ifObject(); m && str(*m, "id") == id) return m;
  return nullptr;
}
// The songs of a "queue" line, in play order.
std::vector<std::string> songsOf(const Object& queueLine) {
  // An item without a videoId still takes its place, as "", so a malformed item makes queueIs fail
  // instead of going unnoticed.
  std::vector<std::string> songs;
  for (const wire::Value& v : listOf(queueLine))
    if (const Object* item = v.ifObject()) songs.push_back(str(*item, "videoId"));
  return songs;
}
// Points into queueLine, or is nullptr when the song is not queued. Callers dereference it at
// once, which holds because they first waited for a line that queueIs matched with that very song.
const Object* itemOf(const Object& queueLine, const std::string& videoId) {
  for (const wire::Value& v : listOf(queueLine))
    if (const Object* item = v.ifObject(); item && str(*item, "videoId") == videoId) return item;
  return nullptr;
}
// With no second argument it is enough that the member is listed; with one, that member's entry
// must pass it as well, as when the setName row waits for the name "Zoe" under the sender's id.
Phone::Match membersWith(const std::string& id, std::function<bool(const Object&)> member = {}) {
  // Captured by value: the match is used after this function has returned, when its parameters are
  // gone.
  return [=](const Object& line) {
    const Object* m = memberIn(listOf(line), id);
    return m && (!member || member(*m));
  };
}
Phone::Match songIs(const std::string& videoId) {
  return [=](const Object& line) { return str(line, "videoId") == videoId; };
}
// Compares number and order. While B, C and D are being queued, a line with only B, or with C
// before B, does not match.
Phone::Match queueIs(std::vector<std::string> songs) {
  return [=](const Object& line) { return songsOf(line) == songs; };
}
Phone::Match djIs(const std::string& id) {
  return [=](const Object& line) { return str(line, "djId") == id; };
}

// A snapshot taken inside Read. It does not follow later changes, so a check calls this again
// after the message it looks at.
SettingsFields settingsOf(Peer& pc) {
  SettingsFields out;
  pc.settings->Read([&](const SettingsFields& s) { out = s; });
  return out;
}

// A party hosted by Alice's PC with Pat's phone in it; Bob's PC joins when a row needs it.
struct Party {
  // A constructor cannot use ASSERT, so the outcome is kept in welcomed for the test to assert.
  // Hosting comes first because the phone needs the port. The phone's welcome alone is not enough:
  // the host's page must list both members too, so that rows start from a settled party.
  Party() {
    // Only the hosting PC gets the recording window here; the rows that look at window->ops() are
    // therefore sent from the host alone.
    pc.app->Attach(pc.page, window);
    port = pc.host(true);
    phone.emplace(port, kPhone, "Pat");
    welcomed = phone->next("welcome").has_value() &&
               pc.viewBecomes([](const Object& v) { return listOf(v, "members").size() == 2; });
    // Fills $port in the joinParty message, since the port is known only once the party is hosted.
    vars["port"] = std::to_string(port);
  }

  // The PC that sends the row's message, made ready for its part.
  Peer& actor(Who who) {
    // The host can send at once: it is in the party from the constructor on.
    if (who == Who::Host) return pc;
    if (who == Who::Member) {
      // The order matters. The deck can be handed only to a PC the party lists, and Bob's own view
      // must name him as its holder before he sends anything, because a PC that does not know it
      // has the deck holds commands such as the volume's back. Three members are Alice, Pat and
      // Bob. EXPECT is used since ASSERT needs a function returning void.
      guest.join(port);
      EXPECT_TRUE(phone->next("members", membersWith(kGuest)));
      pc.app->hostHandDeck(kGuest);
      EXPECT_TRUE(phone->next("set_dj", djIs(kGuest)));
      EXPECT_TRUE(guest.viewBecomes([](const Object& v) {
        return str(v, "djId") == kGuest && listOf(v, "members").size() == 3;
      }));
    }
    // An outsider gets the same PC without the join, so the inviteAnswer and joinParty rows can
    // watch it come in.
    return guest;
  }

  // A page message to the PC, with each $name of vars put in.
  void page(Peer& to, std::string msg) {
    // Replaces until no $name is left, so a value must not contain its own $name or the loop would
    // not end. The map goes in sorted order, shorter names before longer ones that begin with
    // them: a name must not be the start of another one used in the same message.
    for (const auto& [name, value] : vars) {
      for (size_t at; (at = msg.find("$" + name)) != std::string::npos;)
        msg.replace(at, name.size() + 1, value);
    }
    to.app->HandleMessage(msg);
  }

  // A song the actor loads, once the phone has its state; its seq and anchor are kept as $seq
  // and $anchor.
  void playing(Peer& by, const std::string& videoId) {
    // Waiting for the phone's state proves the song has gone through the party, not just through
    // the sender's page. The state carries the two values that the songStart row needs.
    page(by, fmt::format(R"({{"m":"loadYt","videoId":"{}","title":"Song"}})", videoId));
    auto state = phone->next("state", songIs(videoId));
    ASSERT_TRUE(state);
    vars["seq"] = std::to_string(wire::OptInt64(&*state, "seq", -1));
    vars["anchor"] = std::to_string(wire::OptInt64(&*state, "anchorMs", 0));
  }
  // While A plays, B and C queued by the actor and D by the phone (its qid "q-pat"): the queue
  // is B, C, D, and C's qid is kept as $qidC.
  void queued(Peer& by) {
    // The rows that use the queue act on this fixed order: a jump takes C from the middle, a vote
    // lifts D from the end.
    playing(by, kSongA);
    for (const char* song : {kSongB, kSongC})
      page(by, fmt::format(R"({{"m":"queueAdd","videoId":"{}","title":"T"}})", song));
    // A member's adds come on a line of their own: the phone's must not overtake them.
    ASSERT_TRUE(phone->next("queue", queueIs({kSongB, kSongC})));
    // The phone picks its own qid, which lets the queueVote row name D literally. The qids of B
    // and C are not chosen by the test, so C's has to be read back from the queue line.
    phone->say({{"type", "cmd_queue_add"},
                {"item", Object{{"qid", "q-pat"}, {"source", "yt"}, {"videoId", kSongD}}}});
    auto q = phone->next("queue", queueIs({kSongB, kSongC, kSongD}));
    ASSERT_TRUE(q);
    vars["qidC"] = str(*itemOf(*q, kSongC), "qid");
  }

  // A wall of by's PC and the phone raised from by's page, once the phone and every one of
  // seen have it.
  void wallUp(Peer& by, std::vector<Peer*> seen = {}) {
    // Names the phone alone; the sender's PC is put into the wall by the app, as the wallStart row
    // shows.
    page(by, R"({"m":"wallStart","ids":["ph-pat"]})");
    ASSERT_TRUE(phone->next("merge"));
    // seen is a copy, so adding the sender here does not touch the caller's list.
    seen.push_back(&by);
    for (Peer* peer : seen) {
      // Only the newest "wall" message counts, and it is polled: the phone having its "merge" does
      // not mean that another PC's page has been told yet.
      ASSERT_TRUE(eventually([&] {
        auto walls = peer->page->named("wall");
        return !walls.empty() && wire::OptBool(&walls.back(), "on", false);
      })) << peer->me;
    }
  }
  // The party's PC other than a; the member joins for it when a hosts.
  Peer& other(Peer& a) { return &a == &pc ? actor(Who::Member) : pc; }

  // Whether by's own page shows the state of the song.
  static bool pageShows(Peer& by, const std::string& videoId) {
    // The page gets the song nested under "state", while the phone's line has videoId at the top,
    // so songIs cannot be used here. Only the last state is looked at: an earlier song is not
    // enough.
    return eventually([&] {
      auto states = by.page->named("state");
      return !states.empty() && str(states.back().at("state").object(), "videoId") == videoId;
    });
  }

  // Members are destroyed in reverse order, so the phone goes first, then Bob's PC, and the host
  // last. Keep the host declared before those that connect to it.
  Peer pc{kPc, "Alice"};
  Peer guest{kGuest, "Bob"};
  // The test keeps a share of its own, so the operations can be read whatever the app does with
  // its share.
  std::shared_ptr<WindowLog> window = std::make_shared<WindowLog>();
  int port = 0;
  // Empty until the constructor knows the port to connect to.
  std::optional<Phone> phone;
  bool welcomed = false;
  // Also carries numbers from a row's before to its check, such as "states", "fines" and "lead":
  // the two are separate functions without captures and share nothing but the Party. A new Party
  // starts with "port" only.
  std::map<std::string, std::string> vars;
};

// before may be null and runs once the sender is ready for its part; check must be set, as it is
// called without a test. msg may hold $names and must begin with {"m":"name", which the second
// test cuts the name from.
struct Row {
  std::string msg;
  std::vector<Who> from;
  std::function<void(Party&, Peer&)> before;
  std::function<void(Party&, Peer&)> check;
};

// An idle phone on loopback while the rows run: it announces itself to the hosting PC and
// hears its invitations.
struct IdlePhone {
  // The address differs from the one the PCs use, so the idleList row can tell this phone by its
  // ip. Port 0 lets the system choose a free port, and the invite row asks for it to fill in
  // $idlePort.
  IdlePhone() {
    auto s = discovery::UdpSocket::Open(kIdleIp, 0, false);
    if (s) sock = *s;
  }
  // Announces itself and returns once the host handled it: its respond loop takes datagrams in
  // order, so the answer to a probe sent next shows the note was booked.
  void announce(int to) {
    const discovery::UdpAddr host{*discovery::ParseIPv4("127.0.0.1"), to};
    // The same "a1" stands in the invite row's nonce and is given to ParseInvite below; the three
    // have to agree.
    sock->WriteToUDP(discovery::BuildPresence("Ana", "Pixel 8", "a1"), host);
    sock->WriteToUDP("BROX1|Q|00000000000000aa", host);
    char buf[512];
    // The deadline is a point on the mono clock, not a duration. With it, a lost datagram fails
    // the row after two seconds instead of blocking it for good.
    sock->SetReadDeadline(mono::NowMs() + 2000);
    // The answer's text does not matter, only that it came. It must also be taken off the socket:
    // the invite row reads the same socket later and would otherwise get this answer in place of
    // the invitation.
    EXPECT_EQ(sock->ReadFromUDP(buf, sizeof buf).Status, discovery::ReadStatus::Ok);
  }
  // Judges the first datagram that arrives, and gives nothing if none comes in time.
  std::optional<discovery::Invite> invited() {
    char buf[512];
    sock->SetReadDeadline(mono::NowMs() + 2000);
    const discovery::ReadResult r = sock->ReadFromUDP(buf, sizeof buf);
    if (r.Status != discovery::ReadStatus::Ok) return std::nullopt;
    // The length is capped at the buffer's size, so the string never reads past buf whatever N
    // reports.
    return discovery::ParseInvite(std::string(buf, std::min(r.N, sizeof buf)), "a1");
  }
  static constexpr const char* kIdleIp = "127.0.0.31";
  std::shared_ptr<discovery::UdpSocket> sock;
};
IdlePhone& idlePhone() {
  // Made when a row first asks for it and then shared by later rows, so its port stays the same
  // for the whole run. This is state that outlives a single Party.
  static IdlePhone phone;
  return phone;
}

// Built once and read by both tests. The outer functions capture nothing, so a row keeps no state
// between its runs; what it has to remember goes into the Party's vars.
const std::vector<Row>& rows() {
  const std::vector<Who> host = {Who::Host}, both = {Who::Host, Who::Member};
  static const std::vector<Row> all = {
      // ---- this PC in a party, the page frame, logs ----
      {R"({"m":"allLogs"})", host, nullptr,
       [](Party& p, Peer& a) {
         // The bundle is awaited, unlike the answers of rows such as idleList and record, which
         // are already on the page when HandleMessage returns.
         ASSERT_TRUE(eventually([&] { return a.page->count("allLogs") == 1; }));
         const Object done = a.page->named("allLogs")[0];
         ASSERT_TRUE(wire::OptBool(&done, "ok", false)) << str(done, "why");
         const std::string bundle = testing::readFile(str(done, "path"));
         EXPECT_NE(bundle.find("Fun"), std::string::npos);
         EXPECT_NE(bundle.find(kPhone), std::string::npos) << "the bundle names the members";
         // Polled on its own: the page's answer gives the path, but does not prove that the folder
         // has been shown yet.
         EXPECT_TRUE(eventually([&] {
           return p.window->ops() ==
                  std::vector<std::string>{"ShowInFolder(" + str(done, "path") + ")"};
         }));
       }},
      {R"({"m":"askAnswer","k":1,"id":"ph-pat","yes":true})", host,
       [](Party& p, Peer& a) {
         // The answer in the row needs a question to answer, so the phone's request must have
         // reached the host's page first.
         p.phone->say({{"type", "req_dj"}});
         ASSERT_TRUE(eventually([&] { return a.asks().size() == 1; }));
       },
       [](Party& p, Peer&) { EXPECT_TRUE(p.phone->next("set_dj", djIs(kPhone))); }},
      {R"({"m":"createParty","partyName":"Beach"})", host, nullptr,
       [](Party& p, Peer& a) {
         // A new party replaces the running one: the phone is dropped, not carried over, and the
         // host is alone in the list.
         EXPECT_TRUE(p.phone->closedByHost());
         const Object view = a.lastParty();
         EXPECT_EQ(str(view, "partyName"), "Beach");
         // In a party view role is 1 for the host, 2 for a member and 0 for a PC in no party; the
         // ready and leaveParty rows rely on the other two.
         EXPECT_EQ(wire::OptInt(&view, "role", 0), 1);
         EXPECT_EQ(listOf(view, "members").size(), 1u);
       }},
      {R"({"m":"endParty"})", both, nullptr,
       [](Party& p, Peer& a) {
         // The member holding the deck can end the party as well, so byId has to name the sender
         // and not simply the host.
         auto ended = p.phone->next("ended");
         ASSERT_TRUE(ended);
         EXPECT_EQ(str(*ended, "byId"), a.me);
         EXPECT_TRUE(p.phone->closedByHost());
         EXPECT_TRUE(eventually([&] { return a.page->count("partyEnded") == 1; }));
       }},
      {R"({"m":"idleList"})", host, [](Party&, Peer& a) { idlePhone().announce(a.discoveryPort); },
       [](Party&, Peer& a) {
         ASSERT_EQ(a.page->count("idle"), 1u);
         const Object shown = a.page->named("idle")[0];
         const wire::List& idle = listOf(shown);
         ASSERT_EQ(idle.size(), 1u);
         EXPECT_EQ(str(*idle[0].ifObject(), "ip"), IdlePhone::kIdleIp);
       }},
      {R"({"m":"idleTouch","x":20,"y":5,"n":3})", host, nullptr,
       [](Party& p, Peer& a) {
         // x and y reach the window, while n shows up only as the number in the log line.
         EXPECT_EQ(p.window->ops(), std::vector<std::string>{"IdleTouch(20,5)"});
         EXPECT_EQ(a.linesWith("🫳 idle guard: touch #3 over the player"), 1);
       }},
      {R"({"m":"invite","ip":"127.0.0.31","port":$idlePort,"nonce":"a1","name":"Ana"})", host,
       [](Party& p, Peer&) { p.vars["idlePort"] = std::to_string(idlePhone().sock->LocalPort()); },
       [](Party& p, Peer&) {
         // Address, port and nonce come from the page's message, but the invitation's content is
         // the host's own: the port checked is the party's, not the idle phone's.
         std::optional<discovery::Invite> got = idlePhone().invited();
         ASSERT_TRUE(got);
         EXPECT_EQ(got->Party, "Fun");
         EXPECT_EQ(got->Port, p.port);
         EXPECT_EQ(got->HostName, "Alice");
       }},
      {R"({"m":"inviteAnswer","id":"$invite","yes":true})",
       {Who::Outsider},
       [](Party& p, Peer& a) {
         // The invitation is given to the app directly, as if it had been heard. Its id is not
         // known beforehand, so it is read from what the page was shown.
         a.app->OnInvite("Fun", "Alice", "127.0.0.1", p.port);
         ASSERT_EQ(a.page->count("invite"), 1u);
         p.vars["invite"] = str(a.page->named("invite")[0], "id");
       },
       [](Party& p, Peer&) { EXPECT_TRUE(p.phone->next("members", membersWith(kGuest))); }},
      {R"({"m":"joinParty","ip":"127.0.0.1","port":$port})",
       {Who::Outsider},
       nullptr,
       [](Party& p, Peer&) { EXPECT_TRUE(p.phone->next("members", membersWith(kGuest))); }},
      {R"({"m":"leaveParty"})", both, nullptr,
       [](Party& p, Peer& a) {
         // The same message has two outcomes: the host leaving closes the party for the phone,
         // while a member leaving only drops out of the list and the phone stays.
         if (&a == &p.pc) {
           EXPECT_TRUE(p.phone->closedByHost());
         } else {
           EXPECT_TRUE(p.phone->next(
               "members", [](const Object& line) { return !memberIn(listOf(line), kGuest); }));
         }
         EXPECT_EQ(wire::OptInt(&a.page->named("party").back(), "role", -1), 0);
       }},
      {R"({"m":"loadYt","videoId":"dQw4w9WgXcQ","title":"Song"})", both, nullptr,
       [](Party& p, Peer& a) {
         auto state = p.phone->next("state", songIs(kSongA));
         ASSERT_TRUE(state);
         EXPECT_TRUE(wire::OptBool(&*state, "playing", false));
         EXPECT_TRUE(Party::pageShows(a, kSongA));
       }},
      {R"({"m":"log","ch":"PARTY","line":"the phone is by the window"})", host, nullptr,
       [](Party&, Peer& a) { EXPECT_EQ(a.linesWith("PARTY  the phone is by the window"), 1); }},
      {R"({"m":"onboarded"})", host, nullptr,
       [](Party&, Peer& a) {
         EXPECT_TRUE(settingsOf(a).Onboarded);
         EXPECT_EQ(settingsOf(a).TourSeen, 1);
       }},
      {R"({"m":"openExternal","url":"https://palimbrosa.app/"})", host, nullptr,
       [](Party& p, Peer&) {
         EXPECT_EQ(p.window->ops(),
                   std::vector<std::string>{"OpenExternal(https://palimbrosa.app/)"});
       }},
      {R"({"m":"queueAdd","videoId":"9bZkp7q19f0","title":"Bee"})", both,
       [](Party& p, Peer& a) { p.playing(a, kSongA); },
       [](Party& p, Peer& a) {
         // Read from the sender's settings, so that one check fits both Alice and Bob.
         const std::string name = settingsOf(a).Name;
         EXPECT_TRUE(p.phone->next("said", [&](const Object& l) {
           return str(l, "text") == "🎵 " + name + " added Bee";
         }));
         auto q = p.phone->next("queue", queueIs({kSongB}));
         ASSERT_TRUE(q);
         // An item carries its adder twice, the id in by and the name in addedBy.
         EXPECT_EQ(str(*itemOf(*q, kSongB), "by"), a.me);
         EXPECT_EQ(str(*itemOf(*q, kSongB), "addedBy"), name);
       }},
      {R"({"m":"ready"})", both,
       // A page reloaded mid-song: the song's state comes again, with the fine tune.
       [](Party& p, Peer& a) {
         p.playing(a, kSongA);
         // The counts are taken only after the song's state has landed. A state still on its way
         // would be counted as the reload's and make the check for exactly one more fail.
         ASSERT_TRUE(Party::pageShows(a, kSongA));
         p.vars["states"] = std::to_string(a.page->count("state"));
         p.vars["fines"] = std::to_string(a.page->count("fine"));
       },
       [](Party& p, Peer& a) {
         ASSERT_EQ(a.page->count("init"), 1u);
         EXPECT_EQ(str(a.page->named("init")[0], "myId"), a.me);
         const Object view = a.page->named("party").back();
         EXPECT_EQ(wire::OptInt(&view, "role", 0), &a == &p.pc ? 1 : 2);
         EXPECT_TRUE(memberIn(listOf(view, "members"), kPhone));
         EXPECT_EQ(a.page->count("state"), std::stoul(p.vars["states"]) + 1);
         EXPECT_EQ(str(a.page->named("state").back().at("state").object(), "videoId"), kSongA);
         EXPECT_EQ(a.page->count("fine"), std::stoul(p.vars["fines"]) + 1);
       }},
      {R"({"m":"record"})", host, nullptr,
       [](Party&, Peer& a) {
         ASSERT_EQ(a.page->count("record"), 1u);
         const Object record = a.page->named("record")[0];
         bool created = false;
         for (const wire::Value& l : listOf(record, "lines"))
           created = created || l.text().find("party created: \"Fun\"") != std::string::npos;
         EXPECT_TRUE(created);
       }},
      {R"({"m":"reqDj"})", host,
       [](Party& p, Peer& a) {
         // The deck has to be away from the host for the request to show anything. Unlike the
         // phone's request in the askAnswer row, the host's own is granted without an answer being
         // given.
         p.page(a, R"({"m":"setMaster","id":"ph-pat"})");
         ASSERT_TRUE(p.phone->next("set_dj", djIs(kPhone)));
       },
       [](Party& p, Peer&) { EXPECT_TRUE(p.phone->next("set_dj", djIs(kPc))); }},
      {R"({"m":"setKeepSync","on":false})", host, nullptr,
       [](Party&, Peer& a) { EXPECT_FALSE(settingsOf(a).KeepSync); }},
      {R"({"m":"setLang","code":"de"})", host, nullptr,
       [](Party&, Peer& a) { EXPECT_EQ(settingsOf(a).Lang, "de"); }},
      {R"({"m":"setLock","on":false})", host, nullptr,
       [](Party& p, Peer& a) {
         // The default is the value that fails: a line without "locked" reads as true and does not
         // match. Other checks for a false value, such as those for "playing" and "on", pass true
         // for the same reason.
         EXPECT_TRUE(p.phone->next(
             "set_lock", [](const Object& l) { return !wire::OptBool(&l, "locked", true); }));
         EXPECT_FALSE(settingsOf(a).LockMaster);
       }},
      {R"({"m":"setName","name":" Zoe "})", both, nullptr,
       [](Party& p, Peer& a) {
         // The message has " Zoe " with a space on either side; the party and the settings must
         // both get it trimmed.
         EXPECT_TRUE(p.phone->next("members", membersWith(a.me, [](const Object& m) {
                                     return str(m, "name") == "Zoe";
                                   })));
         EXPECT_EQ(settingsOf(a).Name, "Zoe");
       }},
      {R"({"m":"setPartyName","name":"Rooftop Wave"})", host, nullptr,
       [](Party&, Peer& a) { EXPECT_EQ(settingsOf(a).PartyName, "Rooftop Wave"); }},
      {R"({"m":"setVolKeys","on":false})", host, nullptr,
       [](Party&, Peer& a) {
         // The setting is stored the other way round: keys switched off in the message become
         // VolKeysOff true, while the page's volKeys turns false.
         EXPECT_TRUE(settingsOf(a).VolKeysOff);
         EXPECT_FALSE(wire::OptBool(&a.page->named("party").back(), "volKeys", true));
       }},
      {R"({"m":"setVolume","pct":40})", host, nullptr,
       [](Party&, Peer& a) { EXPECT_EQ(settingsOf(a).Volume, 40); }},
      {R"({"m":"stageAllCmd","on":true})", both, nullptr,
       [](Party& p, Peer& a) {
         // Here by is the sender's name, not its id as in a queue item.
         const std::string name = settingsOf(a).Name;
         EXPECT_TRUE(p.phone->next("stage_all", [&](const Object& l) {
           return wire::OptBool(&l, "on", false) && str(l, "by") == name;
         }));
       }},
      {R"({"m":"stepOut","on":true})", both, nullptr,
       [](Party& p, Peer& a) {
         EXPECT_TRUE(p.phone->next("members", membersWith(a.me, [](const Object& m) {
                                     return wire::OptInt(&m, "out", 0) == 1;
                                   })));
       }},
      {R"({"m":"volume","pct":30})", both, nullptr,
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next(
             "volume", [](const Object& l) { return wire::OptInt(&l, "pct", -1) == 30; }));
       }},
      {R"({"m":"volumeStep","dir":-1})", both, nullptr,
       [](Party& p, Peer&) {
         // One step is 5 %, so 95 is a single step down from 100, the level these PCs start at.
         EXPECT_TRUE(p.phone->next(
             "volume", [](const Object& l) { return wire::OptInt(&l, "pct", -1) == 95; }));
       }},
      {R"({"m":"volumeTo","pct":20})", both, nullptr,
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next(
             "volume", [](const Object& l) { return wire::OptInt(&l, "pct", -1) == 20; }));
       }},
      {R"({"m":"window","op":"minimize"})", host, nullptr,
       [](Party& p, Peer&) { EXPECT_EQ(p.window->ops(), std::vector<std::string>{"Minimize()"}); }},

      // ---- karaoke, which runs on the actor's karaoke work queue ----
      {R"({"m":"karaokeCmd","cmd":{"on":true,"foo":1}})", both,
       [](Party&, Peer& a) { a.app->Start(); },
       [](Party& p, Peer&) {
         // The unknown "foo" in the command must not keep the known "on" from taking effect.
         EXPECT_TRUE(p.phone->next(
             "karaoke", [](const Object& l) { return wire::OptBool(&l, "on", false); }));
       }},
      {R"({"m":"singRequest"})", both, [](Party&, Peer& a) { a.app->Start(); },
       [](Party& p, Peer& a) {
         // Exactly one request: a singer who asks once must not be listed twice.
         EXPECT_TRUE(p.phone->next("karaoke", [&](const Object& l) {
           const wire::List& asks = listOf(l, "requests");
           return asks.size() == 1 && str(*asks[0].ifObject(), "id") == a.me;
         }));
       }},
      {R"({"m":"singDone"})", both,
       [](Party& p, Peer& a) {
         a.app->Start();
         const Object approve{{"approve", a.me}};
         p.page(a, R"({"m":"singRequest"})");
         // The request must be in the list before it is approved, since the approval names the one
         // who asked.
         ASSERT_TRUE(p.phone->next("karaoke", [](const Object& l) {
           return !listOf(l, "requests").empty();
         }));
         // Approval goes straight to the hosting PC's karaoke, whoever the sender is, so the row
         // needs no second page message.
         p.pc.app->karSnap().host->KaraokeCommandWhy(&approve);
         // The sender's own page must say it is the singer before it reports being done; the
         // approval alone does not show that the news has reached a member PC.
         ASSERT_TRUE(eventually([&] {
           auto views = a.page->named("karaoke");
           return !views.empty() && wire::OptBool(wire::OptObject(&views.back(), "me"), "singer",
                                                  false);
         }));
       },
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next("karaoke", [](const Object& l) {
           return !wire::OptBool(&l, "on", true) && str(l, "singer").empty();
         }));
       }},
      {R"({"m":"micFailed","why":"busy"})", host, [](Party&, Peer& a) { a.app->Start(); },
       [](Party&, Peer& a) {
         EXPECT_TRUE(eventually([&] {
           return a.linesWith("🎤 this PC's microphone did not open: busy") == 1;
         }));
       }},
      {R"({"m":"voiceTrim","db":2})", host, nullptr,
       [](Party&, Peer& a) { EXPECT_EQ(settingsOf(a).VoiceTrimDb, 3); }},

      // ---- party commands ----
      {R"({"m":"kick","id":"ph-pat"})", both, nullptr,
       [](Party& p, Peer&) {
         // The phone is told why before its line closes; a closed line alone could just as well be
         // the party ending.
         EXPECT_TRUE(p.phone->next("kicked"));
         EXPECT_TRUE(p.phone->closedByHost());
       }},
      {R"({"m":"pause"})", both, [](Party& p, Peer& a) { p.playing(a, kSongA); },
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next(
             "state", [](const Object& l) { return !wire::OptBool(&l, "playing", true); }));
       }},
      {R"({"m":"play"})", both,
       [](Party& p, Peer& a) {
         // A loaded song is playing already, so play would change nothing that can be seen. It is
         // paused first, and the pause awaited.
         p.playing(a, kSongA);
         p.page(a, R"({"m":"pause"})");
         ASSERT_TRUE(p.phone->next(
             "state", [](const Object& l) { return !wire::OptBool(&l, "playing", true); }));
       },
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next(
             "state", [](const Object& l) { return wire::OptBool(&l, "playing", false); }));
       }},
      {R"({"m":"queueJump","qid":"$qidC"})", both, [](Party& p, Peer& a) { p.queued(a); },
       [](Party& p, Peer& a) {
         // From B, C, D the jump takes out C alone: B, which stood before it, stays queued and is
         // not skipped.
         EXPECT_TRUE(p.phone->next("state", songIs(kSongC)));
         EXPECT_TRUE(p.phone->next("queue", queueIs({kSongB, kSongD})));
         EXPECT_TRUE(Party::pageShows(a, kSongC));
       }},
      {R"({"m":"queueNext"})", both, [](Party& p, Peer& a) { p.queued(a); },
       [](Party& p, Peer& a) {
         // The head of B, C, D starts, and it leaves the queue as it does.
         EXPECT_TRUE(p.phone->next("state", songIs(kSongB)));
         EXPECT_TRUE(p.phone->next("queue", queueIs({kSongC, kSongD})));
         EXPECT_TRUE(Party::pageShows(a, kSongB));
       }},
      {R"({"m":"queueRemove","qid":"$qidC"})", both, [](Party& p, Peer& a) { p.queued(a); },
       [](Party& p, Peer& a) {
         // The phone's line shows which song went; the sender's own view is checked for the count
         // only.
         EXPECT_TRUE(p.phone->next("queue", queueIs({kSongB, kSongD})));
         EXPECT_TRUE(a.viewBecomes([](const Object& v) { return listOf(v, "queue").size() == 2; }));
       }},
      {R"({"m":"queueVote","qid":"q-pat"})", both, [](Party& p, Peer& a) { p.queued(a); },
       [](Party& p, Peer& a) {
         // One vote is enough to lift D from last place to first, while B and C, without votes,
         // keep their order: B, C, D becomes D, B, C.
         auto q = p.phone->next("queue", queueIs({kSongD, kSongB, kSongC}));
         ASSERT_TRUE(q);
         const wire::List& voters = listOf(*itemOf(*q, kSongD), "voters");
         // The phone added D but is not counted as a voter for it: the sender is the only one.
         ASSERT_EQ(voters.size(), 1u);
         EXPECT_EQ(voters[0].text(), a.me);
       }},
      {R"({"m":"seek","ms":61000})", both, [](Party& p, Peer& a) { p.playing(a, kSongA); },
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next(
             "state", [](const Object& l) { return wire::OptInt64(&l, "posMs", 0) == 61000; }));
       }},
      {R"({"m":"setMaster","id":"ph-pat"})", both, nullptr,
       [](Party& p, Peer&) { EXPECT_TRUE(p.phone->next("set_dj", djIs(kPhone))); }},

      // ---- the screen wall ----
      {R"({"m":"wallStart","ids":["ph-pat"]})", both, nullptr,
       [](Party& p, Peer& a) {
         auto merge = p.phone->next("merge");
         ASSERT_TRUE(merge);
         const wire::List& ids = listOf(*merge, "ids");
         // The message listed only the phone. The sender is added, and in first place, so the ids
         // are sender, then phone.
         ASSERT_EQ(ids.size(), 2u);
         EXPECT_EQ(ids[0].text(), a.me);
         EXPECT_EQ(ids[1].text(), kPhone);
       }},
      {R"({"m":"vp","w":1366,"h":768})", host,
       [](Party& p, Peer& a) {
         // The phone hears of a window's size as part of a wall, so the wall must be up before the
         // size is sent.
         p.page(a, R"({"m":"wallStart","ids":["ph-pat"]})");
         ASSERT_TRUE(p.phone->next("merge"));
       },
       [](Party& p, Peer& a) {
         EXPECT_TRUE(p.phone->next("mdim", [&](const Object& l) {
           return str(l, "id") == a.me && wire::OptInt(&l, "w", 0) == 1366;
         }));
       }},
      {R"({"m":"wallSplit"})", host,
       [](Party& p, Peer& a) {
         p.page(a, R"({"m":"wallStart","ids":["ph-pat"]})");
         ASSERT_TRUE(p.phone->next("merge"));
       },
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next("merge",
                                   [](const Object& l) { return !wire::OptBool(&l, "on", true); }));
       }},
      {R"({"m":"wallArrange","gx":[0,0],"gy":[0,1]})", both, [](Party& p, Peer& a) { p.wallUp(a); },
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next("merge", [](const Object& l) {
           // The second entry is what sets this arrangement apart from one of zeros; a missing
           // entry would read as -1 and fail.
           const wire::List& gy = listOf(l, "gy");
           return gy.size() == 2 && wire::ArrInt64(gy, 1, -1) == 1;
         }));
       }},
      {R"({"m":"wallFill","on":true})", both, [](Party& p, Peer& a) { p.wallUp(a); },
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next(
             "merge", [](const Object& l) { return wire::OptBool(&l, "fill", false); }));
       }},
      {R"({"m":"wallGuides","on":true})", both, [](Party& p, Peer& a) { p.wallUp(a); },
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next("guides",
                                   [](const Object& l) { return wire::OptBool(&l, "on", false); }));
       }},
      {R"({"m":"wallJoin"})", both, [](Party& p, Peer& a) { p.wallUp(p.other(a), {&a}); },
       [](Party& p, Peer& a) {
         // The wall was raised by the other PC without this one, and both pages had shown it
         // before the request. In the host's run that makes it Bob's wall, which Alice asks to
         // join.
         EXPECT_TRUE(
             p.phone->next("merge_ask", [&](const Object& l) { return str(l, "id") == a.me; }));
       }},
      {R"({"m":"wallAccept","id":"$other"})", both,
       [](Party& p, Peer& a) {
         // other may make the member join and hand it the deck, so it is called once and the id
         // kept for both the message and the check. In the host's run the wall is thus raised by a
         // host that no longer holds the deck.
         p.vars["other"] = p.other(a).me;
         p.wallUp(a);
       },
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next("merge", [&](const Object& l) {
           const wire::List& ids = listOf(l, "ids");
           // The accepted PC is appended behind the sender and the phone. No wallJoin was sent in
           // this row, so accepting does not depend on one.
           return ids.size() == 3 && ids[2].text() == p.vars["other"];
         }));
       }},
      {R"({"m":"wallCal","id":"ph-pat","voff":12.35,"hoff":-3,"scale":110})", both,
       [](Party& p, Peer& a) { p.wallUp(a); },
       [](Party& p, Peer&) {
         // 12.35 arrives rounded to a tenth, as 12.4, and 110 unchanged. The comparison is exact,
         // so the line must carry a number that reads back as precisely 12.4.
         EXPECT_TRUE(p.phone->next("wcal", [](const Object& l) {
           return str(l, "id") == kPhone && wire::OptFloat(&l, "vo", 0) == 12.4 &&
                  wire::OptFloat(&l, "sc", 0) == 110;
         }));
       }},
      {R"({"m":"wallScreen","inches":15.6})", both,
       [](Party& p, Peer& a) {
         // The 1920 by 1080 pixels given here are needed for the result: 15.6 inches are 396.24
         // mm, and over a diagonal of about 2203 pixels that makes 0.1799 mm a pixel, the 180 the
         // check expects. The window's 1536 by 864 would give about 225.
         p.page(a, R"({"m":"vp","w":1536,"h":864,"sw":1920,"sh":1080,"dpr":1.25})");
       },
       [](Party& p, Peer& a) {
         // The wall goes up only now, after the inches were sent, so the row also shows that the
         // screen's size is kept until there is a wall to tell it to.
         p.wallUp(a);
         EXPECT_TRUE(p.phone->next("mdim", [&](const Object& l) {
           return str(l, "id") == a.me && wire::OptInt(&l, "um", 0) == 180;
         }));
       }},
      {R"({"m":"fullscreen","on":true})", both, nullptr,
       [](Party& p, Peer&) {
         EXPECT_TRUE(p.phone->next("fullscreen",
                                   [](const Object& l) { return wire::OptBool(&l, "on", false); }));
       }},

      // ---- this PC's song start, which the host's start lead learns from ----
      // Two seconds late: the next song gets three more seconds of lead than this one had.
      {R"({"m":"songStart","seq":$seq,"st":1,"sl":-2000})", both,
       [](Party& p, Peer& a) {
         // Taken before the load, so the first lead comes out a little too long, never too short.
         const int64_t before = mono::NowMs();
         p.playing(a, kSongA);
         p.vars["lead"] = std::to_string(std::stoll(p.vars["anchor"]) - before);
       },
       [](Party& p, Peer& a) {
         p.page(a, fmt::format(R"({{"m":"loadYt","videoId":"{}"}})", kSongB));
         auto next = p.phone->next("state", songIs(kSongB));
         ASSERT_TRUE(next);
         // Taken after the state arrived, so this lead comes out too short. Both errors work
         // against the check, which is why it asks for 2000 ms more and not the full 3000: with a
         // first lead of 1500 the next is about 4500, and up to a second of delay still passes.
         const int64_t leadAtLeast = wire::OptInt64(&*next, "anchorMs", 0) - mono::NowMs();
         EXPECT_GE(leadAtLeast, std::stoll(p.vars["lead"]) + 2000);
       }},
  };
  return all;
}

// The messages whose handlers are built, all of which a row must show.
const std::vector<std::string> kBuilt = {
    "allLogs",     "askAnswer",    "createParty", "endParty",   "idleList",     "idleTouch",
    "invite",      "inviteAnswer", "joinParty",   "leaveParty", "loadYt",       "log",
    "onboarded",   "openExternal", "queueAdd",    "ready",      "record",       "reqDj",
    "setKeepSync", "setLang",      "setLock",     "setName",    "setPartyName", "setVolKeys",
    "setVolume",   "stageAllCmd",  "stepOut",     "volume",     "volumeStep",   "volumeTo",
    "window",      "kick",         "pause",       "play",       "queueJump",    "queueNext",
    "queueRemove", "queueVote",    "seek",        "setMaster",  "karaokeCmd",   "singRequest",
    "singDone",    "micFailed",    "voiceTrim",   "wallStart",  "vp",           "wallSplit",
    "fullscreen",  "wallArrange",  "wallFill",    "wallGuides", "wallJoin",     "wallAccept",
    "wallCal",     "wallScreen"};

// A new Party for every row and sender keeps one row's deck, queue or settings from reaching the
// next; only the idle phone and the home directory are shared.
TEST(PageMessagesInAParty, EachHasItsEffect) {
  testing::TempDir home;
  std::filesystem::create_directories(home / "Downloads");
  // With XDG_CONFIG_HOME unset, the usual fallback for configuration lies below HOME, which is the
  // temporary directory here, so the run keeps away from the real user's files.
  testing::Env homeEnv("HOME", home.path()), noConfig("XDG_CONFIG_HOME", std::nullopt);
  for (const Row& row : rows()) {
    for (Who who : row.from) {
      // Shows the message with its $names still in place, as it stands in the table.
      SCOPED_TRACE(row.msg + " from " + said(who));
      Party p;
      // This ends the whole test, while an ASSERT inside a row's before or check leaves only that
      // function and the loop goes on.
      ASSERT_TRUE(p.welcomed);
      // The order is fixed: before counts on a sender that is already in place, and page must come
      // after before, which fills in the vars that the message uses.
      Peer& a = p.actor(who);
      if (row.before) row.before(p, a);
      p.page(a, row.msg);
      row.check(p, a);
    }
  }
}

// Holds kBuilt against both the rows and the app's own names. A new message comes under this test
// once it is listed in kBuilt.
TEST(PageMessagesInAParty, EveryBuiltMessageHasARow) {
  std::set<std::string> shown;
  // The name starts after six characters and runs to the next quote: in {"m":"pause"} that quote
  // is at 11, so five characters are taken.
  for (const Row& row : rows()) {
    // Every row begins {"m":"name", and some are not JSON until their $names are put in.
    shown.insert(row.msg.substr(6, row.msg.find('"', 6) - 6));
  }
  const std::vector<std::string> names = PageMessageNames();
  for (const std::string& name : kBuilt) {
    EXPECT_TRUE(shown.count(name)) << name;
    // Guards against a name that is in the table but that the app does not know, such as one left
    // behind by a renaming.
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

}  // namespace party_pages_test
}  // namespace palimbrosa::app
