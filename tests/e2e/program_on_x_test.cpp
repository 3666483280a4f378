// The whole program shown on an X server of the test's own, with a window manager.
#include <gtest/gtest.h>

#include "program_on_x.h"
#include "wire/codec.h"

namespace palimbrosa::e2e {
namespace program_on_x_test {

struct Rect {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool max = false;
  bool operator==(const Rect&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rect& r) {
  return o << r.w << "x" << r.h << "+" << r.x << "+" << r.y << (r.max ? " maximised" : "");
}

// The rectangle the settings remember.
Rect remembered(const Program& p) {
  base::Result<wire::Object> s = wire::Decode(readWhole(p.dataDir() + "/settings.json"));
  if (!s.ok()) return {};
  return {wire::OptInt64(&*s, "winX", 0), wire::OptInt64(&*s, "winY", 0),
          wire::OptInt64(&*s, "winW", 0), wire::OptInt64(&*s, "winH", 0),
          wire::OptBool(&*s, "winMax", false)};
}

TEST_F(ProgramOnX, TheWindowOpensWhereItWasLeft) {
  const std::string tag = contentTag();
  layOutProbePage(p.dataDir(), tag);

  p.Start();
  ASSERT_TRUE(p.waitLog("probe page up at")) << p.log();
  EXPECT_EQ(p.stderrText(), "");  // a window shows that it runs
  std::string id = XServer::windowId();
  ASSERT_FALSE(id.empty());
  // The person makes the window smaller, moves it and closes the program at once: a move has
  // no event of its own, and closing must still see where the window went.
  shellOutput("xdotool windowsize " + id + " 1000 700");
  ASSERT_TRUE(p.waitLog("probe resized")) << p.log();
  shellOutput("xdotool windowmove --sync " + id + " 230 170");
  ASSERT_EQ(p.Term(), 0);
  const Rect left = remembered(p);
  EXPECT_EQ(left, (Rect{230, 170, 1000, 700, false}));

  // The next start opens there, and closing it again remembers the same place.
  p.Start();
  ASSERT_TRUE(p.waitLog("probe page up at", 2)) << p.log();
  id = XServer::windowId();
  ASSERT_FALSE(id.empty());
  EXPECT_NE(shellOutput("xdotool getwindowgeometry " + id).find("Geometry: 1000x700"),
            std::string::npos);
  ASSERT_EQ(p.Term(), 0);
  EXPECT_EQ(remembered(p), left);
}

}  // namespace program_on_x_test
}  // namespace palimbrosa::e2e
