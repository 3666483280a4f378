// The room speaker across a real party: a hosting PC, a member PC and a phone on party lines in
// the test's own network namespace. Both PCs' players are held silent out of step (their pages
// answer the reports so); while the phone plays aloud nobody speaks for the room, and once the
// phone goes silent too, exactly one PC is told to play aloud: the one the host names in its
// log. The pages are the test's own, so no sound server or browser is held.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../app/peer.h"
#include "../app/phone.h"

namespace palimbrosa::e2e {
namespace roomspeaker_test {

using app::testing::eventually;
using app::testing::Peer;
using app::testing::Phone;

// A player silent out of step while it plays, drift ms off the schedule, as a page's totals
// give it: stops, stall ms, silent ms, playing, silent now, drift, not playing ms, read at.
app::Totals silentAt(int64_t drift) {
  return std::vector<int64_t>{0, 0, 0, 1, 1, drift, -1, 0};
}

// The PC's first report, 3 s into the party, asks its page for the player's totals; the page
// answers that the player is silent out of step.
void reportsSilent(Peer& pc, int64_t drift) {
  pc.after(3000);
  ASSERT_TRUE(eventually([&] { return pc.page->count("netTotals?") > 0; }))
      << pc.me << "'s report never asked its page";
  pc.app->netFrameTotals(silentAt(drift));
}

// The last "quiet" that PC's page was told; empty before any.
wire::Object lastQuiet(const Peer& pc) {
  const std::vector<wire::Object> q = pc.page->named("quiet");
  return q.empty() ? wire::Object{} : q.back();
}
bool told(const Peer& pc, const char* key, bool before) {
  const wire::Object q = lastQuiet(pc);
  return wire::OptBool(&q, key, before);
}
bool toldToSpeak(const Peer& pc) {
  return told(pc, "speak", false);
}
bool toldHeard(const Peer& pc) {
  return told(pc, "heard", true);
}

// Whether the last health view this page drew shows every id in `silent` silent out of step
// and `playing` playing aloud.
bool viewShows(const Peer& pc, const std::vector<std::string>& silent, const std::string& playing) {
  const std::vector<wire::Object> views = pc.page->named("party");
  if (views.empty()) return false;
  const wire::Object* nets = wire::OptObject(&views.back(), "nets");
  const wire::List* rows = nets ? wire::OptArray(nets, "m") : nullptr;
  if (rows == nullptr) return false;
  size_t seen = 0;
  for (const wire::Value& v : *rows) {
    if (!v.isObject()) continue;
    const wire::Object& r = v.object();
    const std::string id = wire::OptString(&r, "id", "");
    const bool quiet = wire::OptInt(&r, "qn", 0) == 1;
    if (id == playing && !quiet && wire::OptInt(&r, "pl", 0) == 1) seen++;
    for (const std::string& s : silent)
      if (id == s && quiet) seen++;
  }
  return seen == silent.size() + 1;
}

// The last health view this page drew, for a failure's message.
std::string lastNets(const Peer& pc) {
  const std::vector<wire::Object> views = pc.page->named("party");
  return views.empty() ? "none" : wire::EncodeValue(views.back().at("nets")).value_or("?");
}

// The host's lines that name a device to speak for the room.
std::vector<std::string> speakerLines(const Peer& host) {
  std::vector<std::string> out;
  for (const std::string& l : host.rec->Tail(1000))
    if (l.find("speaks for the room") != std::string::npos) out.push_back(l);
  return out;
}

TEST(RoomSpeakerParty, WhenNobodyTheRoomCouldHearIsHeardTheNamedPCAloneIsToldToSpeak) {
  Peer host("pc-00000000000000aa", "Hana");
  Peer member("pc-00000000000000bb", "Mo");
  const int port = host.host(false);
  ASSERT_GT(port, 0);
  member.join(port);
  ASSERT_TRUE(member.viewBecomes([](const wire::Object& v) {
    return wire::OptBool(&v, "connected", false) && v.at("members").list().size() == 2;
  }));
  Phone phone(port, "phone-carol", "Carol", {{"nr", 1}});
  ASSERT_TRUE(phone.next("welcome")) << "the phone was not welcomed";
  phone.say({{"type", "net"}, {"tr", 1}, {"pl", 1}});

  // Both PCs play silent out of step; the member is the nearer the schedule.
  reportsSilent(host, 250);
  reportsSilent(member, -90);

  const std::vector<std::string> pcs = {host.me, member.me};
  for (Peer* pc : {&host, &member}) {
    ASSERT_TRUE(eventually([&] { return viewShows(*pc, pcs, phone.id); }))
        << pc->me
        << "'s page never drew both PCs silent beside the playing phone: " << lastNets(*pc);
    EXPECT_TRUE(toldHeard(*pc)) << pc->me;
    EXPECT_FALSE(toldToSpeak(*pc)) << pc->me;
  }
  EXPECT_TRUE(speakerLines(host).empty());

  // The phone goes silent out of step too, farther from the schedule than either PC.
  phone.say({{"type", "net"}, {"tr", 1}, {"pl", 1}, {"qn", 1}, {"dr", 900}});
  ASSERT_TRUE(eventually([&] { return !speakerLines(host).empty(); }))
      << "the host never named a device to speak for the room";
  ASSERT_TRUE(eventually([&] { return toldToSpeak(host) || toldToSpeak(member); }))
      << "no PC's page was told to speak for the room";
  // Each PC learns the room from its own copy of the host's view, so the other's page may be
  // told a moment later.
  EXPECT_TRUE(eventually([&] { return !toldHeard(host) && !toldHeard(member); }))
      << "a PC's page was still told someone else is heard";

  const std::vector<std::string> said = speakerLines(host);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(" — Mo speaks for the room"), std::string::npos) << said[0];
  EXPECT_TRUE(toldToSpeak(member));
  EXPECT_FALSE(toldToSpeak(host));
  for (Peer* pc : {&host, &member}) {
    EXPECT_FALSE(toldHeard(*pc)) << pc->me;
    EXPECT_TRUE(told(*pc, "allowed", false)) << pc->me;
  }
}

}  // namespace roomspeaker_test
}  // namespace palimbrosa::e2e
