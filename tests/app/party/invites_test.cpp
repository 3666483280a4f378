// Idle phones and invitations: what a host lists and sends, and the rules that keep invitations
// to this PC from pestering the person.
#include <optional>

#include "discovery/datagrams.h"
#include "discovery/udp.h"
#include "mono/mono.h"
#include "peer.h"

namespace palimbrosa::app {
namespace invites_test {

using testing::Peer;

constexpr const char* kMe = "pc-00000000000000aa";
constexpr const char* kHostA = "192.168.1.20";
constexpr const char* kHostB = "192.168.1.21";

// An invitation from the host at ip; its id when the page was shown it.
std::optional<std::string> offer(Peer& p, const std::string& ip) {
  const size_t before = p.page->count("invite");
  p.app->OnInvite("Fun", "Host " + ip, ip, 42901);
  auto shown = p.page->named("invite");
  if (shown.size() == before) return std::nullopt;
  return wire::OptString(&shown.back(), "id", "");
}

TEST(Invites, NotNowHoldsEveryoneBack30sAndThatHost2Minutes) {
  Peer p(kMe, "Alice");
  auto a = offer(p, kHostA);
  ASSERT_TRUE(a);
  EXPECT_EQ(p.linesWith("📨 invited by Host 192.168.1.20 to \"Fun\" at 192.168.1.20:42901"), 1);
  p.app->inviteAnswer(*a, false);
  EXPECT_EQ(p.linesWith("📨 not now to the invitation from 192.168.1.20"), 1);

  struct Step {
    int64_t wait;
    const char* from;
    bool shown;
  };
  // Each shown one is answered "not now" at once, which starts the holds again.
  const std::vector<Step> steps = {
      {29000, kHostB, false},                     // everyone waits 30 s
      {2000, kHostA, false},                      // A waits 2 minutes
      {88999, kHostA, false}, {1, kHostA, true},  // A after 2 minutes, and not now again
      {29999, kHostB, false}, {1, kHostB, true},  // B 30 s after that
  };
  for (size_t i = 0; i < steps.size(); i++) {
    p.clock.Advance(steps[i].wait);
    auto id = offer(p, steps[i].from);
    EXPECT_EQ(id.has_value(), steps[i].shown) << "step " << i;
    if (id) p.app->inviteAnswer(*id, false);
  }
  EXPECT_EQ(p.linesWith("📨 invited by"), 3);
}

TEST(Invites, OneOnShowKeepsOthersAwayForTenMinutesWithoutAWord) {
  Peer p(kMe, "Alice");
  auto first = offer(p, kHostA);
  ASSERT_TRUE(first);
  p.clock.Advance(599000);
  EXPECT_FALSE(offer(p, kHostB));
  EXPECT_EQ(p.linesWith("📨 invited by"), 1);
  p.clock.Advance(1000);
  auto second = offer(p, kHostB);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // The replaced one can no longer be answered; a page that reloads forgets the one on show.
  p.app->inviteAnswer(*first, true);
  EXPECT_EQ(p.linesWith("📨 the invitation answered"), 0);
  p.app->onPageReady();
  EXPECT_TRUE(offer(p, kHostA));
}

TEST(Invites, AYesJoinsTheInvitingHostOnlyOutsideAParty) {
  Peer p(kMe, "Alice");
  const int port = testing::deadPort();
  p.app->OnInvite("Fun", "", "127.0.0.1", port);
  auto shown = p.page->named("invite");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(wire::OptString(&shown[0], "host", ""), "127.0.0.1");  // no name: the address
  p.app->inviteAnswer(wire::OptString(&shown[0], "id", ""), true);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(p.linesWith("📨 the invitation answered: joining " + where), 1);
  EXPECT_EQ(p.linesWith("📨 joining the party at " + where +
                        " (this PC's person chose it — an invitation)"),
            1);

  // In a party now: a new invitation is not shown.
  p.clock.Advance(60000);
  EXPECT_FALSE(offer(p, kHostB));
}

// A phone in no party on a loopback address: it announces itself and hears invitations.
struct Phone {
  explicit Phone(const std::string& ip) : ip(ip) {
    auto s = discovery::UdpSocket::Open(ip, 0, false);
    if (s) sock = *s;
  }
  void announce(const std::string& name, const std::string& model, int to) {
    sock->WriteToUDP(discovery::BuildPresence(name, model, "a1"),
                     discovery::UdpAddr{*discovery::ParseIPv4("127.0.0.1"), to});
  }
  // The next datagram within 2 s, or "".
  std::string hear() {
    char buf[512];
    sock->SetReadDeadline(mono::NowMs() + 2000);
    const discovery::ReadResult r = sock->ReadFromUDP(buf, sizeof buf);
    return r.Status == discovery::ReadStatus::Ok ? std::string(buf, std::min(r.N, sizeof buf)) : "";
  }
  int port() const { return sock->LocalPort(); }
  const std::string ip;
  std::shared_ptr<discovery::UdpSocket> sock;
};

std::vector<std::string> idleShown(Peer& p) {
  p.app->idleList();
  std::vector<std::string> listed;
  const wire::Object shown = p.page->named("idle").back();
  for (const wire::Value& v : shown.at("list").list())
    listed.push_back(wire::OptString(v.ifObject(), "ip", ""));
  return listed;
}

TEST(Invites, IdlePhonesOnlyForAHostAndNotThoseAlreadyIn) {
  struct Case {
    std::string who;
    std::vector<std::string> listed;
  };
  for (const Case& c :
       std::vector<Case>{{"nobody", {}}, {"member", {}}, {"host", {"127.0.0.32"}}}) {
    Peer p(kMe, "Alice");
    if (c.who == "member") p.join(testing::deadPort());
    if (c.who == "host") {
      ASSERT_GT(p.host(true), 0);
      wire::Member ana;
      ana.Id = "a1";
      ana.Name = "Ana";
      ana.Ip = "127.0.0.31";
      p.app->OnMembersChanged({ana});
      Phone a("127.0.0.31"), b("127.0.0.32");
      a.announce("Ana", "Pixel 8", p.discoveryPort);
      b.announce("Ben", "", p.discoveryPort);
      ASSERT_TRUE(testing::eventually([&] { return idleShown(p) == c.listed; })) << c.who;
      continue;
    }
    EXPECT_EQ(idleShown(p), c.listed) << c.who;
    EXPECT_EQ(p.page->count("idle"), 1u);
  }
}

TEST(Invites, AHostSendsAnInvitationOnlyWithANonceAndSaysWhenItCouldNot) {
  Peer p(kMe, "Alice");
  const int port = p.host(true);
  ASSERT_GT(port, 0);
  Phone ana("127.0.0.31");
  struct Case {
    std::string ip;
    int port;
    std::string nonce, name, model, line;  // line: empty when nothing is logged
  };
  const std::vector<Case> cases = {
      {"127.0.0.31", ana.port(), "", "Ana", "Pixel 8", ""},
      {"", ana.port(), "a1", "Ana", "Pixel 8", ""},
      {"127.0.0.31", ana.port(), "a1", "Ana", "Pixel 8",
       "📨 invited Ana (Pixel 8) at 127.0.0.31 to the party"},
      {"8.8.8.8", 42902, "a2", "Ben", "",
       "📨 invited Ben at 8.8.8.8 to the party — NOT sent (this PC is not advertising, or that "
       "is no LAN address)"},
      {"127.0.0.33", 0, "a3", "Cy", "", "📨 invited Cy at 127.0.0.33 to the party — NOT sent"},
  };
  for (const Case& c : cases) {
    const size_t before = p.rec->Tail(1000).size();
    p.app->invitePhone(c.ip, c.port, c.nonce, c.name, c.model);
    const auto lines = p.rec->Tail(1000);
    if (c.line.empty()) {
      EXPECT_EQ(lines.size(), before) << c.name;
    } else {
      ASSERT_EQ(lines.size(), before + 1) << c.name;
      EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
    }
  }
  std::optional<discovery::Invite> got = discovery::ParseInvite(ana.hear(), "a1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Party, "Fun");
  EXPECT_EQ(got->Port, port);
  EXPECT_EQ(got->HostName, "Alice");
}

}  // namespace invites_test
}  // namespace palimbrosa::app
