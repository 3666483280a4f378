/*
 * Checks which proxy a request is given and that real traffic then goes through it. The rule is
 * first fed made-up desktop settings, then GNOME's settings held in memory, and at last the web
 * clients fetch from a local fake site through a real proxy that counts its tunnels. The desktop
 * source, the probe client and the oEmbed site are shared by the whole process, so a test that
 * replaces one loads the current value first and exchanges it back at its end. The proxy variables
 * of the environment outrank the desktop, which is why they are set or cleared before the
 * desktop's turn.
 */
#include "app/core/proxy.h"

#include <gio/gio.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "playable/probe.h"
#include "sites_fake.h"

namespace palimbrosa::app {
namespace proxy_test {

using testing::Env;
using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeSites;

// The first GSettings in a process picks the backend for all of them, and any App another test
// makes may read the desktop's proxy first: so the whole process keeps its settings in memory,
// and no run of these tests writes the machine's own.
[[maybe_unused]] const bool kSettingsInMemory = [] {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // The value itself is not used: initializing a constant at namespace scope is what makes the
  // setenv run ahead of the tests.
  return true;
}();

playable::Request get(const std::string& url) {
  playable::Request r;
  r.url = url;
  return r;
}

TEST(ProxyRule, DesktopSettingsDecideAsTheirFormsSay) {
  struct Case {
    playable::DesktopProxySettings desk;
    std::string url;
    std::string want;
  };
  // An empty `want` means a direct connection. An https request takes the https entry, else the
  // http one, so "http=h1:1; ftp=f:3" gives h1:1 and "ftp=f:3" alone gives nothing. Keys ignore
  // case and spaces, and the later of two equal keys wins. In the bypass list "<local>" exempts
  // the dotless "intranet"; "*.corp.test" covers a.CORP.test on whatever port but not corp.test
  // itself, and "a.*" does not match a.test.
  const std::vector<Case> cases = {
      {{true, " 127.0.0.1:8888 ", {}}, "https://a.test/x", "http://127.0.0.1:8888"},
      {{true, "127.0.0.1:8888", {}}, "http://a.test/x", "http://127.0.0.1:8888"},
      {{true, "http=h1:1;https=h2:2", {}}, "https://a.test/x", "http://h2:2"},
      {{true, "http=h1:1; ftp=f:3", {}}, "https://a.test/x", "http://h1:1"},
      {{true, "http=a:1; HTTP = b:2 ;socks", {}}, "https://a.test/x", "http://b:2"},
      {{true, "ftp=f:3", {}}, "https://a.test/x", ""},
      {{true, "https=socks5://s:9", {}}, "https://a.test/x", "socks5://s:9"},
      {{false, "127.0.0.1:8888", {}}, "https://a.test/x", ""},  // not switched on
      {{true, "  ", {}}, "https://a.test/x", ""},
      {{true, "http://[bad:1", {}}, "https://a.test/x", ""},  // does not parse: direct
      {{true, "p:1", {"<local>", " *.Corp.test "}}, "https://intranet/x", ""},
      {{true, "p:1", {"<local>", "*.corp.test"}}, "https://a.CORP.test:8443/x", ""},
      {{true, "p:1", {"<local>", "*.corp.test"}}, "https://corp.test/x", "http://p:1"},
      {{true, "p:1", {"<local>", "*.corp.test"}}, "https://a.test/x", "http://p:1"},
      {{true, "p:1", {"A.test", ""}}, "https://a.test/x", ""},
      {{true, "p:1", {"*"}}, "https://a.test/x", ""},
      {{true, "p:1", {"a.*"}}, "https://a.test/x", "http://p:1"},
  };
  // A proxy inherited from the shell would outrank the desktop and change the results of the
  // table.
  Env e1("https_proxy", std::nullopt), e2("HTTPS_PROXY", std::nullopt), e3("http_proxy", std::nullopt),
      e4("all_proxy", std::nullopt), e5("ALL_PROXY", std::nullopt);
  auto old = DesktopProxy.Load();
  for (const Case& c : cases) {
    // Each case needs a winProxy of its own, because one object reads its source once and keeps
    // the answer.
    DesktopProxy.Exchange(std::make_shared<winProxy>([&] { return c.desk; }));
    EXPECT_EQ(proxyForRequest(get(c.url)), c.want) << c.desk.server << " for " << c.url;
  }
  // The environment's proxy wins over the desktop's.
  Env env("https_proxy", "http://env:1");
  EXPECT_EQ(proxyForRequest(get("https://a.test/x")), "http://env:1");
  DesktopProxy.Exchange(old);
}

TEST(ProxyRule, TheDesktopIsReadOnce) {
  int reads = 0;
  winProxy p([&] {
    reads++;
    return playable::DesktopProxySettings{true, "p:1", {}};
  });
  p.load();
  p.load();
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(p.enabled);
}

// User name, password and path are cut before an address reaches the log. A missing scheme is
// shown as http, and text that does not parse becomes empty instead of being logged raw.
TEST(ProxyForLog, ShowsOnlySchemeHostAndPort) {
  EXPECT_EQ(proxyForLog("user:secret@127.0.0.1:1"), "http://127.0.0.1:1");
  EXPECT_EQ(proxyForLog("https://u:p@proxy.test:443/path"), "https://proxy.test:443");
  EXPECT_EQ(proxyForLog("proxy.test"), "http://proxy.test");
  EXPECT_EQ(proxyForLog("http://[bad"), "");
}

// GNOME's settings through GSettings' memory backend, never the machine's own.
TEST(DesktopProxy, ReadsGnomesManualProxy) {
  GSettingsBackend* backend = g_settings_backend_get_default();
  // The type name is copied into a string before the reference to the backend is given up.
  const std::string kind = G_OBJECT_TYPE_NAME(backend);
  g_object_unref(backend);
  ASSERT_EQ(kind, "GMemorySettingsBackend") << "the test would write the machine's own settings";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // g_settings_new aborts the whole process on a schema that is not installed, so the schema is
  // looked up first and the test skipped without it.
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
  g_settings_schema_unref(schema);
  GSettings* s = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_get_child(s, "http");
  GSettings* https = g_settings_get_child(s, "https");
  g_settings_set_string(http, "host", "proxy.test");
  g_settings_set_int(http, "port", 3128);
  g_settings_set_string(https, "host", "secure.test");
  g_settings_set_int(https, "port", 8443);
  // g_settings_set_strv finds the end of the list by its null pointer.
  const char* ignore[] = {"localhost", "*.corp.test", nullptr};
  g_settings_set_strv(s, "ignore-hosts", ignore);
  g_settings_set_string(s, "mode", "none");
  // Hosts and ports are already filled in here; mode "none" must still win over them.
  EXPECT_FALSE(playable::ReadDesktopProxy().manual);

  g_settings_set_string(s, "mode", "manual");
  playable::DesktopProxySettings got = playable::ReadDesktopProxy();
  EXPECT_TRUE(got.manual);
  EXPECT_EQ(got.server, "http=proxy.test:3128;https=secure.test:8443");
  EXPECT_EQ(got.bypass, (std::vector<std::string>{"localhost", "*.corp.test"}));
  winProxy p;  // the real source
  p.load();
  EXPECT_EQ(p.forScheme("https"), "secure.test:8443");
  EXPECT_TRUE(p.bypassed("a.corp.test"));

  // An empty host drops the whole https entry, though its port is still 8443.
  g_settings_set_string(https, "host", "");
  EXPECT_EQ(playable::ReadDesktopProxy().server, "http=proxy.test:3128");
  g_object_unref(https);
  g_object_unref(http);
  g_object_unref(s);
}

// Gives the same answer to whatever is asked, so a page lookup gets a body that is not empty and
// the probe gets a video it judges playable.
FakeAnswer oembedOk(const FakeRequest&) {
  return {200, "OK", {}, R"({"title":"T","html":"<iframe>","provider_name":"YouTube"})"};
}

// tinyproxy on loopback: its log shows the tunnels it opened for lookups and probes.
TEST(ProxyRule, LookupsAndProbesGoThroughTheProxyTheRuleNames) {
  palimbrosa::testing::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok());
  FakeSites fake(oembedOk);
  auto oldClient = playable::ProbeClient.Load();
  auto oldSite = playable::OembedSite.Load();
  installProbeClient();
  {
    Env env("https_proxy", proxy.address());
    EXPECT_NE(httpGet(fake.site.origin() + "/page"), "");
    EXPECT_EQ(playable::Check("dQw4w9WgXcQ"), playable::kPlays);
    // One tunnel belongs to the lookup and one to the probe.
    EXPECT_EQ(proxy.tunnelsTo(fake.site.port()), 2) << proxy.log();
    EXPECT_EQ(fake.site.seen().back().header("User-Agent"), kUserAgent);

    // The same site under its other name: the fetch succeeds while the count stays at 2, so it
    // went direct.
    Env exempt("no_proxy", "localhost");
    EXPECT_NE(httpGet(fake.site.origin("localhost") + "/page"), "");
    EXPECT_EQ(proxy.tunnelsTo(fake.site.port()), 2) << proxy.log();
  }
  // No environment proxy: the desktop's.
  DesktopProxy.Exchange(std::make_shared<winProxy>([&] {
    return playable::DesktopProxySettings{true, "https=127.0.0.1:" + std::to_string(proxy.port()),
                                          {"localhost"}};
  }));
  installProbeClient();  // a fresh client: no tunnel left open from above
  EXPECT_EQ(playable::Check("dQw4w9WgXcQ"), playable::kPlays);
  EXPECT_EQ(proxy.tunnelsTo(fake.site.port()), 3) << proxy.log();
  EXPECT_NE(httpGet(fake.site.origin("localhost") + "/page"), "");
  EXPECT_EQ(proxy.tunnelsTo(fake.site.port()), 3) << proxy.log();
  // Two requests through the environment's proxy, one exempted by no_proxy, one probe through the
  // desktop's proxy and one past it by the bypass list make five.
  EXPECT_EQ(fake.site.count(), 5u);

  playable::OembedSite.Exchange(oldSite);
  playable::ProbeClient.Exchange(oldClient);
}

// The lookup follows a redirect; the installed probe gets it back as its answer.
TEST(WebClients, OnlyTheLookupFollowsRedirects) {
  // The text "arrived" comes only from a path other than /moved, so seeing it proves the redirect
  // was followed.
  FakeSites fake([](const FakeRequest& r) {
    if (r.target == "/moved") return FakeAnswer{301, "Moved Permanently", {{"Location", "/here"}}, ""};
    return FakeAnswer{200, "OK", {}, "arrived"};
  });
  auto oldClient = playable::ProbeClient.Load();
  auto oldSite = playable::OembedSite.Load();
  installProbeClient();
  EXPECT_EQ(httpGet(fake.site.origin() + "/moved"), "arrived");
  auto probed = playable::ProbeClient.Load()->Do(get(fake.site.origin() + "/moved"));
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_EQ(probed->status, 301);
  playable::OembedSite.Exchange(oldSite);
  playable::ProbeClient.Exchange(oldClient);
}

}  // namespace proxy_test
}  // namespace palimbrosa::app
