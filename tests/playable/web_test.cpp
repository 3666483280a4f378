/*
 * Runs an HTTPS client against a local fake server and checks its user agent, redirects, body cap,
 * certificate check, time limits and proxy choice. Each WebTest first swaps the trusted CA file
 * for the test authority's and unsets the proxy variables, so the host's own settings don't reach
 * the client, and puts both back at the end. The environment belongs to the whole process, so
 * these tests must not run side by side in one process. URL encoding is checked on its own, with
 * no server.
 */
#include "playable/web.h"

#include <gtest/gtest.h>

#include <chrono>

#include "https_fake.h"
#include "playable/probe.h"

namespace palimbrosa::playable {
namespace web_test {

using testing::FakeAnswer;
using testing::FakeRequest;
using testing::HttpsFake;
using testing::Stall;

// Sets an environment variable for one test and puts the old value back.
class Env {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer getenv
  // gave. A null value unsets the variable. The name is kept as a bare pointer, so it must outlive
  // this object; the callers here pass literals.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not left behind as an empty string.
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Clears the proxy variables for the test and trusts the test authority.
class WebTest : public ::testing::Test {
 protected:
  // The Env members are built before this body runs, so the proxy variables are already cleared
  // here. The former CA file is kept for the destructor, which restores it even after a test has
  // put in another.
  WebTest() { was = TrustedCAs.Exchange(testing::TestCA::get().caFile()); }
  ~WebTest() override { TrustedCAs.Exchange(was); }
  std::string was;
  Env e1{"http_proxy", nullptr}, e2{"https_proxy", nullptr}, e3{"HTTPS_PROXY", nullptr},
      e4{"all_proxy", nullptr}, e5{"ALL_PROXY", nullptr}, e6{"no_proxy", nullptr},
      e7{"NO_PROXY", nullptr}, e8{"HTTP_PROXY", nullptr};
};

ClientConfig lookupLike() {
  ClientConfig c;
  c.name = "lookup";
  c.wholeMs = 9000;
  c.tlsMs = 6000;
  c.follow = true;
  return c;
}

// The redirect's Location is relative, so a client that follows it must resolve it against the
// origin. Other paths echo the User-Agent received, which lets a test read from the body what was
// sent.
FakeAnswer echoAgent(const FakeRequest& r) {
  if (r.target == "/moved") return {301, "Moved Permanently", {{"Location", "/here"}}, ""};
  return {200, "OK", {}, "agent=" + r.header("User-Agent")};
}

TEST_F(WebTest, AddsItsAgentOnlyToRequestsWithoutOne) {
  HttpsFake site(echoAgent);
  ClientConfig c = ProbeLimits();
  c.userAgent = "Agent/1";
  Client client(c);
  auto plain = client.Do({"GET", site.origin() + "/a", {}, "", 0});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->body, "agent=Agent/1");
  auto own = client.Do({"GET", site.origin() + "/a", {{"User-Agent", "Mine/2"}}, "", 0});
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(own->body, "agent=Mine/2");
}

TEST_F(WebTest, TheProbeGetsARedirectBackAndTheLookupFollowsIt) {
  HttpsFake site(echoAgent);
  Client probe(ProbeLimits());
  auto p = probe.Do({"GET", site.origin() + "/moved", {}, "", 0});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->status, 301);
  EXPECT_EQ(p->statusLine, "301 Moved Permanently");
  // The server sends "Location" and the test asks for "location": the lookup must not depend on
  // letter case.
  EXPECT_EQ(p->header("location"), "/here");

  Client lookup(lookupLike());
  auto l = lookup.Do({"GET", site.origin() + "/moved", {}, "", 0});
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->status, 200);
  // The last request the server saw proves that the client itself went on to the new target.
  EXPECT_EQ(site.seen().back().target, "/here");
}

TEST_F(WebTest, ReadsTheBodyOnlyUpToItsCap) {
  HttpsFake site([](const FakeRequest&) { return FakeAnswer{200, "OK", {}, std::string(50000, 'x')}; });
  Client client(ProbeLimits());
  // The last field caps the body in bytes: of 50000 offered, 8192 are kept, and the cut is a
  // success, not an error. The 0 used elsewhere doesn't mean an empty body, as those tests read
  // one.
  auto got = client.Do({"GET", site.origin() + "/big", {}, "", 8192});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->body.size(), 8192u);
}

TEST_F(WebTest, AnUntrustedCertificateIsAnError) {
  HttpsFake site(echoAgent);
  TrustedCAs.Exchange("/nonexistent/ca.pem");
  Client client(ProbeLimits());
  EXPECT_FALSE(client.Do({"GET", site.origin() + "/a", {}, "", 0}).ok());
}

// A stalled handshake and a stalled answer each end the probe with an error once its limit
// (3.5 s) has passed, well before the whole-request limit of 6 s.
TEST_F(WebTest, AStalledHandshakeOrAnswerEndsTheProbeAfterItsLimit) {
  for (Stall stall : {Stall::Handshake, Stall::Headers}) {
    HttpsFake site(echoAgent, stall);
    Client client(ProbeLimits());
    const auto t0 = std::chrono::steady_clock::now();
    auto got = client.Do({"GET", site.origin() + "/a", {}, "", 0});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(got.ok());
    EXPECT_GE(took, std::chrono::milliseconds(3500));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    // The error text must name the stage that ran out, so the two stalls can be told apart.
    EXPECT_NE(got.error().find(stall == Stall::Handshake ? "TLS handshake" : "no answer"),
              std::string::npos)
        << got.error();
  }
}

TEST_F(WebTest, EnvironmentProxiesAreReadAsCurlReadsThem) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{}, "https://a.example/x", ""},
      {{{"https_proxy", "http://p:1"}}, "https://a.example/x", "http://p:1"},
      {{{"HTTPS_PROXY", "http://P:2"}}, "https://a.example/x", "http://P:2"},
      // Upper-case HTTP_PROXY is never read.
      {{{"HTTP_PROXY", "http://p:3"}}, "http://a.example/x", ""},
      {{{"http_proxy", "http://p:3"}}, "http://a.example/x", "http://p:3"},
      {{{"all_proxy", "http://p:4"}}, "https://a.example/x", "http://p:4"},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "example"}}, "https://a.example/x", ""},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", ".example"}}, "https://a.example/x", ""},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "ample"}}, "https://a.example/x",
       "http://p:1"},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, "https://a.example/x", ""},
      {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "b.example, a.example"}},
       "https://A.Example:8443/x", ""},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https://10.1.2.3/x", ""},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https://11.1.2.3/x",
       "http://p:1"},
  };
  for (const Case& c : cases) {
    // Lives for one pass only, so each case starts again from the cleared variables of the
    // fixture.
    std::vector<std::unique_ptr<Env>> set;
    for (const auto& [k, v] : c.env) set.push_back(std::make_unique<Env>(k, v));
    EXPECT_EQ(EnvProxyFor(c.url), c.want) << c.url << " with " << c.env.size() << " variables";
  }
}

TEST_F(WebTest, RequestsGoThroughTheEnvironmentsProxyUnlessExempt) {
  testing::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok());
  HttpsFake site(echoAgent);
  Env p("https_proxy", proxy.address().c_str());
  Client client(ProbeLimits());
  auto via = client.Do({"GET", site.origin() + "/a", {}, "", 0});
  ASSERT_TRUE(via.ok()) << via.error();
  EXPECT_EQ(proxy.tunnelsTo(site.port()), 1) << proxy.log();

  Env np("no_proxy", "localhost");
  auto direct = client.Do({"GET", site.origin("localhost") + "/a", {}, "", 0});
  ASSERT_TRUE(direct.ok()) << direct.error();
  // Still one tunnel, while the server has now seen two requests: the second came directly. The
  // client was made before no_proxy was set, so the exemption must be looked up after
  // construction.
  EXPECT_EQ(proxy.tunnelsTo(site.port()), 1) << proxy.log();
  EXPECT_EQ(site.count(), 2u);
}

TEST(UrlEncode, CodesAsTheJavaPlatformDoes) {
  // These are the rules of form encoding: a space becomes +, * stays, ~ is escaped, and é becomes
  // its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(urlEncode("https://x.test/watch?v=a b*~é"),
            "https%3A%2F%2Fx.test%2Fwatch%3Fv%3Da+b*%7E%C3%A9");
}

}  // namespace web_test
}  // namespace palimbrosa::playable
