// The whole program with its real page on an X server of the test's own: pictures of the home
// and party screens, and page messages kept in order both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include "page_picture.h"
#include "program_on_x.h"

namespace palimbrosa::e2e {
namespace frame_on_x_test {

namespace fs = std::filesystem;

struct Picture {
  int width = 0, height = 0;
  size_t colours = 0;  // distinct colours: a blank or unpainted window has one or two
};

// The window's picture saved as <name>.png; what it shows.
Picture takePicture(const std::string& window, const std::string& name) {
  const WindowPicture shot = takeWindowPicture(window, name);
  Picture pic{shot.width, shot.height, 0};
  std::unordered_set<uint32_t> seen;
  for (int y = 0; y < shot.height; y++)
    for (int x = 0; x < shot.width; x++)
      seen.insert(shot.at(x, y));
  pic.colours = seen.size();
  return pic;
}

// The program's own pages with the check script loaded after the controller.
std::string layOutCheckedPage(const std::string& dataDir) {
  return layOutPageWith(dataDir, "frame_check.js");
}

// The numbers of the "order i" lines in the log, in the order written.
std::vector<int> orderInLog(const std::string& log) {
  std::vector<int> out;
  static const std::regex line(R"(UI  order (\d+)\n)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

TEST_F(ProgramOnX, TheRealPageShowsHomeAndPartyAndKeepsMessagesInOrder) {
  // Somebody who has had the tour, at the window size the screens are laid out for.
  std::ofstream(p.dataDir() + "/settings.json")
      << R"({"name":"DJ Comet","partyName":"Neon Lagoon","onboarded":true,"tourSeen":1,)"
      << R"("winX":40,"winY":40,"winW":1180,"winH":780,"winMax":false})";
  const std::string pageDir = layOutCheckedPage(p.dataDir());
  ASSERT_FALSE(pageDir.empty()) << "the pages could not be laid out with the check script";

  p.Start();
  ASSERT_TRUE(p.waitLog("frame check: home screen up")) << p.log();
  const std::string window = XServer::windowId();
  ASSERT_FALSE(window.empty());
  const Picture home = takePicture(window, "home");
  // The page waits for this file before it sends its lines and creates the party.
  std::ofstream(pageDir + "/frame-go.txt") << "go";

  ASSERT_TRUE(p.waitLog("frame check: page got order")) << p.log();
  const Picture party = takePicture(window, "party");
  const std::string log = p.log();
  EXPECT_EQ(p.Term(), 0);

  // The check script sends "order 1" to "order 12".
  const std::vector<int> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(orderInLog(log), all) << "the page's lines reached the log out of order";
  std::smatch got;
  ASSERT_TRUE(
      std::regex_search(log, got, std::regex("page got order ([0-9,]*); party screen (\\w+)")));
  EXPECT_EQ(got[1].str(), "1,2,3,4,5,6,7,8,9,10,11,12")
      << "the echoes reached the page out of order";
  EXPECT_EQ(got[2].str(), "shown");
  EXPECT_EQ(log.find("frame check: failed"), std::string::npos) << log;

  for (const auto& [name, pic] : {std::pair{"home", home}, std::pair{"party", party}}) {
    EXPECT_EQ(pic.width, 1180) << name << " (the pictures need xwd and netpbm: scripts/setup.sh)";
    EXPECT_EQ(pic.height, 780) << name;
    EXPECT_GT(pic.colours, 50u) << name << " looks blank";
  }
}

}  // namespace frame_on_x_test
}  // namespace palimbrosa::e2e
