// The DJ's effects between whole programs: a PC hosts, a phone it handed the deck plays a music
// file and turns effects, and the other phones, each in a namespace of its own, hear them by the
// deck holder's id; a phone joining mid-song hears the effects that are on, and an effect of a
// phone without the deck reaches nobody.
#include <gtest/gtest.h>

#include "wireparty.h"

namespace palimbrosa::e2e {
namespace djset_test {

using wire::Object;

Object effect(const std::string& fx, bool on) {
  return {{"type", "cmd_djfx"}, {"fx", fx}, {"v", 0.5}, {"on", on}};
}

std::function<bool(const Object&)> fxBy(const std::string& fx, const std::string& by) {
  return [=](const Object& o) { return Peer::text(o, "fx") == fx && Peer::text(o, "by") == by; };
}

TEST(DjSetE2E, TheDeckPhonesEffectsReachThePartyAndANewcomerHearsThoseOn) {
  Lab lab(4);
  ASSERT_TRUE(lab.ok()) << "could not make network namespaces (this test needs root and ip(8))";
  Peer* host = hostWithoutRounds(lab);
  ASSERT_TRUE(host);
  WirePhone dj(lab.ns(2), Lab::ip(1), "ph-dj", "Dee");
  WirePhone other(lab.ns(3), Lab::ip(1), "ph-other", "Oto");
  ASSERT_TRUE(dj.ok() && other.ok());
  ASSERT_TRUE(dj.waitLine("welcome") && other.waitLine("welcome"));
  host->send({{"m", "setMaster"}, {"id", dj.id}});
  ASSERT_TRUE(dj.waitLine("set_dj", [&](const Object& o) {
    return Peer::text(o, "djId") == dj.id;
  })) << host->dump();

  dj.say({{"type", "cmd_load_file"},
          {"fileId", "fileA"},
          {"fileName", "A"},
          {"fileSize", 1000},
          {"srvIp", Lab::ip(2)},
          {"srvPort", 9},
          {"pre", true}});
  ASSERT_TRUE(other.waitLine("state", [](const Object& o) {
    return Peer::text(o, "fileId") == "fileA";
  })) << host->dump();

  dj.say(effect("echo", true));
  dj.say(effect("eqlo", true));
  other.say(effect("lpf", true));
  // Behind the other phone's effect on its own line: once this is heard, that one was handled.
  other.say({{"type", "ping"}});
  ASSERT_TRUE(other.waitLine("pong"));
  dj.say(effect("gate", false));
  for (const char* fx : {"echo", "eqlo", "gate"})
    EXPECT_TRUE(other.waitLine("djfx", fxBy(fx, dj.id))) << fx;
  ASSERT_TRUE(dj.waitLine("djfx", fxBy("gate", dj.id)));
  for (WirePhone* p : {&dj, &other})
    for (const Object& o : p->linesOf("djfx"))
      EXPECT_NE(Peer::text(o, "fx"), "lpf") << "the phone without the deck reached " << p->id;

  WirePhone late(lab.ns(4), Lab::ip(1), "ph-late", "Lat");
  ASSERT_TRUE(late.ok());
  const std::optional<Object> all = late.waitLine("djfx_all");
  ASSERT_TRUE(all) << host->dump();
  const Object* fx = wire::OptObject(&*all, "fx");
  ASSERT_TRUE(fx);
  std::vector<std::string> on;
  for (const auto& [name, value] : *fx)
    on.push_back(name);
  EXPECT_EQ(on, (std::vector<std::string>{"echo", "eqlo"}));
}

}  // namespace djset_test
}  // namespace palimbrosa::e2e
