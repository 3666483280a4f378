// The first screen of the whole program, headless in a network namespace of its own, with the
// party of a driver on the same bridge: the page lists it, and the row goes when it ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../netns_thread.h"
#include "../party_e2e/lab.h"
#include "program.h"

namespace palimbrosa::e2e {
namespace nearby_page_test {

namespace fs = std::filesystem;

// The shipped pages, laid out where the program looks for them, with one watcher added: each
// time the nearby list or its title changes, the page's own log gets what a person now sees.
void layOutWatchedPages(const std::string& dataDir, const std::string& tag) {
  const fs::path dir = dataDir + "/web-" + tag;
  fs::copy(std::string(REPO_ROOT) + "/web", dir, fs::copy_options::recursive);
  std::stringstream html;
  html << std::ifstream(dir / "index.html").rdbuf();
  std::string page = html.str();
  const size_t end = page.rfind("</body>");
  ASSERT_NE(end, std::string::npos) << "index.html has no </body>";
  page.insert(end, R"(<script>
addEventListener('DOMContentLoaded', () => {
  const list = document.getElementById('nearbyList');
  const title = document.getElementById('nearbyTitle');
  let last = '';
  const say = () => {
    const rows = [...list.querySelectorAll('.nearby-row')].map((r) =>
      r.querySelector('.nearby-name').textContent + ' ' + r.querySelector('.nearby-addr').textContent);
    const line = 'nearby rows: [' + rows.join(', ') + '] under ' + title.textContent;
    if (line === last) return;
    last = line;
    window.chrome.webview.postMessage(JSON.stringify({ m: 'log', ch: 'UI', line }));
  };
  new MutationObserver(say).observe(list.parentNode, { childList: true, subtree: true, characterData: true });
  say();
});
</script>
)");
  std::ofstream(dir / "index.html", std::ios::trunc) << page;
  std::ofstream(dir / ".ok") << "ok";
}

TEST(NearbyOnPage, ADriversPartyIsListedAndItsRowGoesWhenItEnds) {
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << "could not make network namespaces (this test needs root and ip(8))";
  Peer& a = lab.start(1, "Alice");
  a.send({{"m", "ready"}});
  a.send({{"m", "createParty"}, {"partyName", "Kitchen"}, {"lock", false}});
  ASSERT_TRUE(a.waitMsg("party", [](const wire::Object& o) {
    auto it = o.find("role");
    return it != o.end() && it->second.kind() == wire::Value::Kind::Int && it->second.asInt() == 1;
  })) << a.dump();

  Program p;
  const std::string tag = contentTag();
  ASSERT_EQ(tag.size(), 12u);
  layOutWatchedPages(p.dataDir(), tag);
  // The program and its browser live in B's namespace; the test stays outside.
  testing::RunInNetns(lab.ns(2), [&] { p.Start(); });
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const int slow = 60000;
  ASSERT_TRUE(p.waitLog("nearby rows: [🎉 Kitchen 10.42.0.1:42901] under 1 party nearby", 1, slow))
      << p.log() << p.stderrText() << p.browserProcesses().size() << " browser processes";

  const std::string emptyRows = "nearby rows: [] under ";
  const int emptyBefore = Program::occurrences(p.log(), emptyRows);
  a.send({{"m", "endParty"}});
  EXPECT_TRUE(p.waitLog(emptyRows, emptyBefore + 1, slow)) << p.log();
  // Gone because its door is shut now, not because it fell silent.
  EXPECT_TRUE(p.waitLog(
      "\"Kitchen\" (10.42.0.1:42901) left this screen: its host refused a connection — the party has "
      "ended there")) << p.log();
  EXPECT_EQ(p.Term(), 0);
}

}  // namespace nearby_page_test
}  // namespace palimbrosa::e2e
