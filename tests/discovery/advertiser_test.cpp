// The hosting PC's responder: the rate windows, the idle book, invites, call-back requests, the
// mDNS answer and where it goes, and the unicast hello, over loopback and a stand-in socket on a
// clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>

#include "discovery/advertiser.h"
#include "discovery/mdns.h"
#include "hostile.h"
#include "loopback.h"
#include "mono/mono.h"

namespace palimbrosa::discovery {
namespace advertiser_test {

using testing::At;
using testing::Bound;
using testing::FakeConn;
using testing::Hear;

// The last field is the nonce, 16 hex digits, which the reply has to echo.
const std::string kProbe = "BROX1|Q|00112233aabbccdd";

// An Advertiser on loopback, without mDNS, on a clock moved by hand; 127.0.0.1 is its own
// address.
struct Responder {
  // Port 0 lets the system choose a free port, so tests can run side by side. The hooks capture
  // this, so a Responder must stay where it was built and not be copied or moved.
  explicit Responder(std::string name = "Kitchen", int port = 42901)
      : adv(std::move(name), port,
            AdvertiserHooks{[this] { return clock.NowMs(); }, true,
                            [](std::string_view ip) { return ip == "127.0.0.1"; }}) {
    started = adv.start("127.0.0.1:0", false);
  }
  // Runs the datagrams through the respond loop; the answers it wrote.
  std::vector<std::pair<std::string, UdpAddr>> feed(FakeConn& conn) {
    // Runs in the calling thread, so the answers are complete when it returns and no test has to
    // wait for them. The rate windows and the idle book belong to the Advertiser and carry over
    // from one FakeConn to the next.
    adv.respondLoop(conn);
    return conn.out;
  }
  std::vector<std::string> idleIPs() {
    std::vector<std::string> out;
    for (const Idle& i : adv.IdlePhones())
      out.push_back(i.IP + ":" + std::to_string(i.Port) + " " + i.Name);
    return out;
  }
  // Declared before adv so that it is built first and destroyed last: the hook in adv reads it.
  mono::Manual clock;
  Advertiser adv;
  std::pair<bool, bool> started;
};

std::string presence(const std::string& name, const std::string& nonce = "0123456789abcdef") {
  return BuildPresence(name, "Pixel", nonce);
}

TEST(Responder, ProbesHaveTheirOwnBudgetOf30AWindowAndJunkCannotCrowdThemOut) {
  Responder r;
  ASSERT_TRUE(r.started.first);
  FakeConn conn;
  for (int i = 0; i < 31; i++)
    conn.Add("junk " + std::to_string(i), At("127.0.0.9", 5000));
  conn.Add(presence("Ann"), At("127.0.0.9", 5000));  // over the budget of other datagrams
  for (int i = 0; i < 40; i++)
    conn.Add(kProbe, At("8.8.8.8", 40000 + i));  // any sender's probe is answered
  // Both budgets are 30 a window and are counted apart. The 31 junk datagrams use up the one for
  // other traffic, so Ann's presence is dropped, while the first 30 of the 40 probes are answered,
  // from ports 40000 to 40029.
  auto out = r.feed(conn);
  ASSERT_EQ(out.size(), 30u);
  EXPECT_EQ(out[0].first, BuildReply("Kitchen", 42901, "00112233aabbccdd"));
  EXPECT_EQ(out[29].second.Port, 40029);
  EXPECT_TRUE(r.idleIPs().empty());

  r.clock.Advance(1000);  // still the same window
  FakeConn same;
  same.Add(kProbe, At("127.0.0.9", 5000));
  EXPECT_TRUE(r.feed(same).empty());
  r.clock.Advance(1);  // 1001 ms after it began: a new one
  FakeConn next;
  next.Add(kProbe, At("127.0.0.9", 5000));
  next.Add(presence("Ann"), At("127.0.0.9", 5000));
  // One answer for two datagrams: a presence is booked but gets no reply.
  EXPECT_EQ(r.feed(next).size(), 1u);
  EXPECT_EQ(r.idleIPs(), std::vector<std::string>{"127.0.0.9:5000 Ann"});
}

TEST(Responder, PresenceIsBookedOnlyFromALanPeerWithAPort) {
  Responder r;
  struct Case {
    const char* ip;
    int port;
    bool booked;
  } cases[] = {
      {"127.255.255.255", 5000, false},  // loopback's broadcast: never a peer
      {"0.0.0.0", 5000, false},
      {"8.8.8.8", 5000, false},
      {"127.0.0.3", 0, false},
      {"127.0.0.4", 5000, true},
  };
  for (const Case& c : cases) {
    // Without the step the cases would share one budget, and a later one could fail for its place
    // in the table and not for its address.
    r.clock.Advance(2000);  // each in a window of its own
    FakeConn conn;
    conn.Add(presence("Ann"), At(c.ip, c.port));
    r.feed(conn);
    const bool booked = !r.idleIPs().empty() && r.idleIPs().back().starts_with(c.ip + std::string(":"));
    EXPECT_EQ(booked, c.booked) << c.ip << ":" << c.port;
  }
}

TEST(Responder, TheIdleListKeepsOneRowPerIPInOrderOfFirstSighting) {
  Responder r;
  auto note = [&](const std::string& ip, int port, const std::string& name) {
    FakeConn conn;
    conn.Add(presence(name), At(ip, port));
    r.feed(conn);
  };
  note("127.0.0.5", 5000, "Ann");
  r.clock.Advance(10);
  note("127.0.0.6", 5000, "Ben");
  r.clock.Advance(10);
  note("127.0.0.5", 6000, "Ann2");  // another app on Ann's IP: the row shows the last heard
  EXPECT_EQ(r.idleIPs(), (std::vector<std::string>{"127.0.0.5:6000 Ann2", "127.0.0.6:5000 Ben"}));

  // Ann keeps announcing every few seconds: she keeps her place; Ben falls silent past 15 s.
  for (int i = 0; i < 5; i++) {
    // Five steps of 4000 ms make 20 s. Ann is never silent for more than 4 s, while Ben was last
    // heard before the loop and passes the 15 s limit. Hearing Ann again renews her last sighting
    // but not her first, which fixes her place.
    r.clock.Advance(4000);
    note("127.0.0.5", 6000, "Ann2");
  }
  EXPECT_EQ(r.idleIPs(), std::vector<std::string>{"127.0.0.5:6000 Ann2"});
  // Ben comes back: after Ann, with a new first sighting.
  note("127.0.0.6", 5000, "Ben");
  EXPECT_EQ(r.idleIPs(), (std::vector<std::string>{"127.0.0.5:6000 Ann2", "127.0.0.6:5000 Ben"}));
  // Both were last heard at this same moment, so one step of 15,001 ms drops both rows.
  r.clock.Advance(15001);
  EXPECT_TRUE(r.idleIPs().empty());
}

TEST(Responder, CallBackRequestsReachTheHandlerOnlyWhenTheyNameThisHost) {
  Responder r("Kitchen", 42901);
  std::vector<std::string> calls;
  // The handler gets the sender's address from the datagram's source; the request itself carries
  // only a port to call back.
  r.adv.SetDialMe("pc-host", [&](const DialMe& d, const std::string& ip) {
    calls.push_back(d.Id + "@" + ip);
  });
  // Host and To are the two fields that say whom the request is for, so they vary and the rest
  // stays fixed. To must match this PC's address and port; a host id must match when one is given,
  // and when it is empty To alone decides.
  auto request = [](const std::string& host, const std::string& to) {
    DialMe d;
    d.Id = "pc-member";
    d.Name = "Ann";
    d.Host = host;
    d.Party = "Kitchen";
    d.To = to;
    d.Port = 50000;
    d.N = 1;
    return BuildDialMe(d);
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* from;
    bool passed;
  } cases[] = {
      {"another host id", request("pc-other", "127.0.0.1:42901"), "127.0.0.8", false},
      {"own address, another port", request("pc-host", "127.0.0.1:42900"), "127.0.0.8", false},
      {"another PC's address", request("pc-host", "127.0.0.2:42901"), "127.0.0.8", false},
      {"a public sender", request("pc-host", "127.0.0.1:42901"), "8.8.8.8", false},
      {"no host named", request("", "127.0.0.1:42901"), "127.0.0.8", true},
  };
  for (const Case& c : cases) {
    r.clock.Advance(2000);
    // Cleared before each case, so after the loop calls holds what the last case produced. The
    // check below relies on that, and cases[4] is sent again further down: the accepted row must
    // stay last and at index 4.
    calls.clear();
    FakeConn conn;
    conn.Add(c.bytes, At(c.from, 50000));
    r.feed(conn);
    EXPECT_EQ(calls.size(), c.passed ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(calls, std::vector<std::string>{"pc-member@127.0.0.8"});

  // Without a handler, and after Stop, nothing is passed on.
  r.adv.SetDialMe("pc-host", nullptr);
  r.clock.Advance(2000);
  FakeConn conn;
  conn.Add(cases[4].bytes, At("127.0.0.8", 50000));
  r.feed(conn);
  // Still the one call left by the loop; the repeated request added none.
  EXPECT_EQ(calls.size(), 1u);
}

// A failed decode is recorded and an empty message returned, so callers can go on without
// dereferencing a failed result.
dnsMessage decoded(const std::string& bytes) {
  auto m = decodeMessage(bytes);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : dnsMessage{};
}

bool hasTxt(const dnsMessage& m, const std::string& s) {
  for (const dnsRecord& r : m.Answers)
    if (r.Type == kTypeTXT && std::find(r.Txt.begin(), r.Txt.end(), s) != r.Txt.end()) return true;
  return false;
}

TEST(Responder, AnMdnsQuestionIsAnsweredByUnicastOnlyWhenAskedFromInsideTheLan) {
  Responder r("Kitchen");
  Net lan;
  lan.OwnIP = {10, 42, 0, 2};
  lan.Mask = {255, 255, 255, 0};
  // The two queries differ in the last argument alone, which sets the bit asking for a unicast
  // answer.
  const std::string ptr = encodeQuery(0, {{"_palimbrosa._tcp.local", kTypePTR, kClassIN}}, false);
  const std::string ptrU = encodeQuery(0, {{"_palimbrosa._tcp.local", kTypePTR, kClassIN}}, true);
  struct Case {
    const char* what;
    std::string q;
    UdpAddr from;
    bool view;
    bool unicast;
  } cases[] = {
      {"bit set, inside", ptrU, At("10.42.0.7", 5353), true, true},
      {"another port, inside", ptr, At("10.42.0.7", 40000), true, true},
      {"bit set, outside", ptrU, At("10.43.0.7", 5353), true, false},
      {"bit set, no LAN view", ptrU, At("10.42.0.7", 5353), false, false},
      {"5353 without the bit", ptr, At("10.42.0.7", 5353), true, false},
  };
  for (const Case& c : cases) {
    r.clock.Advance(2000);
    auto a = r.adv.onMdns(c.q, c.from, c.view ? std::optional<Net>(lan) : std::nullopt);
    ASSERT_TRUE(a) << c.what;
    const UdpAddr to = a->second;
    EXPECT_EQ(IPText(to.IP), c.unicast ? IPText(c.from.IP) : "224.0.0.251") << c.what;
    EXPECT_EQ(to.Port, c.unicast ? c.from.Port : 5353) << c.what;
    // No call-back handler is set yet, so the answer must not offer call-backs.
    EXPECT_FALSE(hasTxt(decoded(a->first), "cb=1"));
  }
  // Other questions get nothing; 30 unrelated messages use up the window.
  EXPECT_FALSE(r.adv.onMdns(encodeQuery(0, {{"_other._tcp.local", kTypePTR, kClassIN}}, false),
                            At("10.42.0.7", 5353), lan));
  EXPECT_FALSE(r.adv.onMdns(encodeQuery(0, {{"Kitchen._palimbrosa._tcp.local", kTypeSRV, kClassIN}},
                                        false),
                            At("10.42.0.7", 5353), lan));
  r.clock.Advance(2000);
  // Bytes that do not even parse still count against the window, so the valid question after them
  // goes unanswered.
  for (int i = 0; i < 30; i++)
    r.adv.onMdns("junk", At("10.42.0.7", 5353), lan);
  EXPECT_FALSE(r.adv.onMdns(ptr, At("10.42.0.7", 5353), lan));

  // Responses are not looked at, so a flood of them leaves the window to the questions.
  r.clock.Advance(2000);
  const std::string hostile = testing::ExpandingResponse();
  for (int i = 0; i < 50; i++)
    EXPECT_FALSE(r.adv.onMdns(hostile, At("10.42.0.9", 5353), lan));
  EXPECT_TRUE(r.adv.onMdns(ptr, At("10.42.0.7", 5353), lan));

  // The answer carries cb=1 only with both a handler and a host id; the empty id below takes it
  // away again.
  r.adv.SetDialMe("pc-host", [](const DialMe&, const std::string&) {});
  EXPECT_TRUE(hasTxt(decoded(r.adv.answerBytes(20)), "cb=1"));
  r.adv.SetDialMe("", [](const DialMe&, const std::string&) {});
  EXPECT_FALSE(hasTxt(decoded(r.adv.answerBytes(0)), "cb=1"));
}

TEST(Responder, ALongPartyNameIsCutTo63BytesInTheInstanceName) {
  // 60 ASCII bytes and three two-byte letters make 66 bytes, over the DNS limit of 63 for one
  // label. Byte 63 would fall in the middle of the second é, so a cut between letters leaves 62,
  // which is why the lower bound is 62.
  Responder r(std::string(40, 'a') + std::string(20, 'e') + "\xc3\xa9\xc3\xa9\xc3\xa9");
  const dnsMessage m = decoded(r.adv.answerBytes(20));
  ASSERT_FALSE(m.Answers.empty());
  const std::string label = splitLabels(m.Answers[0].Ptr).at(0);
  EXPECT_LE(label.size(), 63u);
  EXPECT_GE(label.size(), 62u);
}

TEST(Responder, InvitesGoThreeTimesFromTheDiscoverySocketToTheNewestNote) {
  Responder r("Kitchen", 42901);
  // Two sockets on one IP with different ports stand for the app before and after its restart. The
  // Advertiser knows a phone by its IP, so the second one's note replaces the first's.
  auto phone = Bound("127.0.0.7");
  auto restarted = Bound("127.0.0.7");
  ASSERT_TRUE(phone && restarted);
  const int from = r.adv.DiscoveryPort();
  ASSERT_TRUE(r.adv.Invite("127.0.0.7", phone->LocalPort(), "aaaa", "Kitchen", 42901, "Bo"));
  auto first = Hear(*phone, 2000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->from.Port, from);
  auto inv = ParseInvite(first->bytes, "aaaa");
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->Party, "Kitchen");
  EXPECT_EQ(inv->Port, 42901);
  EXPECT_EQ(inv->HostName, "Bo");

  // The app restarted its scan: its new note redirects the rest of the invites.
  restarted->WriteToUDP(presence("Ann", "bbbb"), At("127.0.0.1", from));
  // Goes to the real discovery socket, whose own loop books it. It has to arrive before the second
  // invite is due. The new note changes both the port and the nonce of the invites still to come.
  std::vector<testing::Heard> rest;
  // Ends after a full second of silence, so a fourth invite following at the same pace would be
  // caught. The hand-moved clock stands still here: the repeats run on real time.
  while (auto h = Hear(*restarted, 1000))
    rest.push_back(*h);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_TRUE(ParseInvite(rest[0].bytes, "bbbb"));
  EXPECT_GE(rest[1].at - rest[0].at, 300);
  EXPECT_FALSE(Hear(*phone, 100));

  struct Case {
    const char* ip;
    // A public address, a port below and one above the valid range, and an IPv6 address: an invite
    // goes to an IPv4 peer on the LAN with a usable port.
    int port;
  } refused[] = {{"8.8.8.8", 5000}, {"127.0.0.7", 0}, {"127.0.0.7", 65536}, {"::1", 5000}};
  for (const Case& c : refused)
    EXPECT_FALSE(r.adv.Invite(c.ip, c.port, "aaaa", "Kitchen", 42901, "Bo")) << c.ip << c.port;
  r.adv.Stop();
  EXPECT_FALSE(r.adv.Invite("127.0.0.7", 5000, "aaaa", "Kitchen", 42901, "Bo"));
}

TEST(Responder, StartTwiceOpensNothingNewAndStopTwiceIsHarmless) {
  Responder r;
  const int port = r.adv.DiscoveryPort();
  // A start while running returns the first result again and keeps the socket, so the port peers
  // already know stays the same.
  EXPECT_EQ(r.adv.start("127.0.0.1:0", false), r.started);
  EXPECT_EQ(r.adv.DiscoveryPort(), port);
  r.adv.Stop();
  r.adv.Stop();
  EXPECT_FALSE(r.adv.Running());
  EXPECT_EQ(r.adv.DiscoveryPort(), 0);
  // A stopped one starts again on a fresh socket.
  EXPECT_TRUE(r.adv.start("127.0.0.1:0", false).first);
  EXPECT_TRUE(r.adv.Running());
}

TEST(Responder, AnOwnerDroppedRightAfterStopLeavesItsTasksNothingToTouch) {
  // There is nothing to expect here: the test fails by crashing or through a sanitizer. Invite
  // leaves repeats pending when Stop and the destructor run, and twenty rounds give a late task
  // more chances to touch the freed object.
  for (int i = 0; i < 20; i++) {
    auto a = std::make_unique<Advertiser>("Kitchen", 42901, AdvertiserHooks{{}, true, {}});
    a->start("127.0.0.1:0", false);
    a->Invite("127.0.0.7", 9, "aaaa", "Kitchen", 42901, "Bo");
    a->Stop();
    a.reset();
  }
}

TEST(Hello, AHostAnswersWithItsNameAndPortAndStrangersAreSkipped) {
  Responder r("Kitchen", 42905);
  const int port = r.adv.DiscoveryPort();
  // Answered by the Responder's own running loop, over a real loopback socket.
  auto a = Hello("127.0.0.1", port, 2000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "Kitchen");
  EXPECT_EQ(a->Port, 42905);
  EXPECT_GE(a->Ms, 0);
  EXPECT_LT(a->Ms, 1000);

  EXPECT_FALSE(SayHello("::1", port));
  EXPECT_FALSE(SayHello("127.0.0.1", 0));
  EXPECT_FALSE(Hello("127.0.0.1", port, 0));

  // A fake host that answers with another nonce, and another address that answers right: the
  // wait goes on to its deadline.
  auto fake = Bound("127.0.0.1");
  auto call = SayHello("127.0.0.1", fake->LocalPort());
  ASSERT_TRUE(call);
  auto probe = Hear(*fake, 1000);
  ASSERT_TRUE(probe);
  auto other = Bound("127.0.0.2");
  // "BROX1|Q|" is eight bytes, so the rest of the probe is the nonce.
  const std::string nonce = probe->bytes.substr(8);
  // The right nonce from the wrong address, then the right address with the wrong nonce. Each must
  // be skipped without ending the wait.
  other->WriteToUDP(BuildReply("Other", 1, nonce), probe->from);
  fake->WriteToUDP(BuildReply("Fake", 1, "ffffffffffffffff"), probe->from);
  const int64_t t0 = mono::NowMs();
  EXPECT_FALSE(call->Answer(300));
  // The 10 ms below the 300 asked for allow for timer rounding.
  EXPECT_GE(mono::NowMs() - t0, 290);
}

TEST(MdnsHostName, FirstLabelLowerCasedElseTheDefault) {
  EXPECT_EQ(mdnsHostName("Kitchen-PC.example.org"), "kitchen-pc.local");
  // An empty first label has nothing to build a name from, which also covers a name that begins
  // with a dot.
  EXPECT_EQ(mdnsHostName(""), "palimbrosa-pc.local");
  EXPECT_EQ(mdnsHostName(".lan"), "palimbrosa-pc.local");
}

}  // namespace advertiser_test
}  // namespace palimbrosa::discovery
