// The position wire between whole programs: a PC hosts a song with the deck, its page's stage
// frame telling it where its player stands, and two phones report from their own namespaces. A
// phone that steps out and comes back reading 100 ms late is catching up: the desk is told, and
// the wire leaves it alone for its own transient before it moves it. A phone answering the desk
// with a tune of its own is noted with the desk's setting.
#include <gtest/gtest.h>

#include "wireparty.h"

namespace palimbrosa::e2e {
namespace wire_test {

using wire::Object;
using Clock = std::chrono::steady_clock;

// A device stepped back in is left alone this long.
constexpr auto kTransient = std::chrono::seconds(10);
// Long enough for the transient and a few solves on a loaded machine.
constexpr auto kDriftWait = std::chrono::seconds(90);

// The de-sync entry of id in a "desync" object's list ("v" as a list, or as JSON text on the
// page).
std::optional<Object> seatOf(const Object& o, const std::string& id) {
  const auto v = o.find("v");
  if (v == o.end()) return std::nullopt;
  wire::List list;
  if (v->second.isList()) {
    list = v->second.list();
  } else if (base::Result<Object> text = wire::Decode(Peer::text(o, "v")); text.ok()) {
    if (const auto in = text->find("v"); in != text->end() && in->second.isList())
      list = in->second.list();
  }
  for (const wire::Value& e : list)
    if (const Object* seat = e.ifObject(); seat && Peer::text(*seat, "id") == id) return *seat;
  return std::nullopt;
}

std::function<bool(const Object&)> memberOut(const std::string& id) {
  return [=](const Object& o) {
    const auto it = o.find("members");
    if (it == o.end() || !it->second.isList()) return false;
    for (const wire::Value& v : it->second.list())
      if (const Object* m = v.ifObject();
          m && Peer::text(*m, "id") == id && wire::OptInt(m, "out", 0) == 1)
        return true;
    return false;
  };
}

TEST(WireE2E, APhoneBackInCatchesUpBeforeTheWireMovesItAndAnotherAnswersTheDesk) {
  Lab lab(3);
  ASSERT_TRUE(lab.ok()) << "could not make network namespaces (this test needs root and ip(8))";
  Peer* host = hostWithoutRounds(lab);
  ASSERT_TRUE(host);
  Peer& a = *host;

  WirePhone p2(lab.ns(2), Lab::ip(1), "ph-p2", "P2");
  WirePhone p3(lab.ns(3), Lab::ip(1), "ph-p3", "P3");
  for (WirePhone* p : {&p2, &p3}) {
    ASSERT_TRUE(p->ok());
    ASSERT_TRUE(p->waitLine("welcome")) << a.dump();
    p->say({{"type", "tune"}, {"nu", 0}});
  }
  StageFrame stage(a);
  a.send({{"m", "loadYt"}, {"videoId", "dQw4w9WgXcQ"}, {"title", "A song"}});
  a.send({{"m", "play"}});
  for (WirePhone* p : {&p2, &p3})
    ASSERT_TRUE(p->waitLine("state", [](const Object& o) { return playingState(&o).has_value(); }))
        << a.dump();

  // P2 plays a little late: within what the wire moves, but graded drifting.
  p2.offset(45);
  p2.reporting(true);
  p3.reporting(true);
  ASSERT_TRUE(p3.waitLine("desync", [](const Object& o) {
    const auto seat = seatOf(o, "ph-p2");
    return seat && wire::OptInt(&*seat, "lv", -1) == 1;
  })) << a.dump();

  p2.step(true);
  ASSERT_TRUE(a.waitMsg("party", memberOut("ph-p2"))) << a.dump();
  const size_t pageFrom = a.count(), lineFrom = p2.count();
  p2.offset(100);
  const auto back = Clock::now();
  p2.step(false);

  auto desync = a.waitMsg(
      "desync",
      [](const Object& o) {
        const auto seat = seatOf(o, "ph-p2");
        return seat && wire::OptInt(&*seat, "cu", 0) == 1;
      },
      pageFrom);
  ASSERT_TRUE(desync) << a.dump();
  const std::optional<Object> seat = seatOf(*desync, "ph-p2");
  EXPECT_GE(wire::OptInt(&*seat, "lv", -1), 1);
  // The stall that makes it catching up is the step back in.
  EXPECT_TRUE(a.waitMsg(
      "log",
      [](const Object& o) {
        const std::string line = Peer::text(o, "line");
        return line.find("⏳ P2 is catching up (+") != std::string::npos &&
               line.find(" ms on the wire; it came back in ") != std::string::npos &&
               line.find(" s ago) — the desk says so, and asks before a tune there: it would "
                         "tune a passing stall") != std::string::npos;
      },
      pageFrom))
      << a.dump();

  auto drift = p2.waitLine(
      "drift",
      [](const Object& o) {
        const auto adj = o.find("adj");
        return adj != o.end() && adj->second.isObject() && adj->second.object().count("ph-p2");
      },
      lineFrom, kDriftWait);
  ASSERT_TRUE(drift) << a.dump();
  EXPECT_GE(Clock::now() - back, kTransient) << "moved within its own transient";
  EXPECT_EQ(wire::Encode(drift->at("adj").object()), R"({"ph-p2":100})");
  // The phones are told grades only: catching up is the desk's.
  for (const Object& line : p3.linesOf("desync"))
    for (const char* id : {"ph-p2", "ph-p3"})
      EXPECT_FALSE(seatOf(line, id).value_or(Object{}).count("cu")) << wire::Encode(line);

  // The desk sets P3's tune; P3 answers with a tune of its own.
  const size_t tunesFrom = p3.count();
  const size_t logFrom = a.count();
  a.send({{"m", "deskTune"}, {"id", "ph-p3"}, {"ms", 20}, {"lk", false}});
  auto set = p3.waitLine("set_tune", nullptr, tunesFrom);
  ASSERT_TRUE(set) << a.dump();
  EXPECT_EQ(wire::OptInt64(&*set, "nu", 0), 20);
  p3.say({{"type", "tune"}, {"nu", 35}});
  EXPECT_TRUE(a.waitMsg(
      "log",
      [](const Object& o) {
        const std::string line = Peer::text(o, "line");
        return line.find("🎚 P3 says its tune is +35 ms (this host had +20; the desk set it to "
                         "+20 ms ") != std::string::npos &&
               line.find(" s ago) — the desk shows what it says") != std::string::npos;
      },
      logFrom))
      << a.dump();
}

}  // namespace wire_test
}  // namespace palimbrosa::e2e
