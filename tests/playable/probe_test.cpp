/*
 * Checks how a video id gets its verdict and how the first playable id of a list is chosen.
 * Answers are first judged as plain status and body, then fetched from a loopback HTTPS server put
 * in place of the real site through exchangeable process-wide settings, which the test puts back
 * at its end. The Book tests cover what is remembered: which source wins, when the probe loses its
 * trust and which entry is dropped. The FirstPlayable tests join a Book with a scripted probe,
 * whose silent answers are held back until the test releases them.
 */
#include "playable/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "https_fake.h"

namespace palimbrosa::playable {
namespace probe_test {

using testing::FakeAnswer;
using testing::FakeRequest;
using testing::HttpsFake;

TEST(VerdictFor, ReadsTheOembedAnswer) {
  struct Case {
    int status;
    std::string body;
    int want;
  };
  // Status and body must agree: 404 with "Unauthorized" is unknown, and so is a 200 lacking either
  // html or provider_name. Case and surrounding white space do not matter, but other text does, as
  // the x after 200 spaces shows.
  const std::vector<Case> cases = {
      {200, R"( {"html":"<iframe>","provider_name":"YouTube"} )", kPlays},
      {200, R"({"provider_name":"YouTube"})", kUnknown},
      {200, R"({"html":"<iframe>"})", kUnknown},
      {401, "Unauthorized", kRefused},
      {401, "\n  UNAUTHORIZED \n", kRefused},
      {404, "Not Found", kGone},
      {400, "Bad Request", kGone},
      {403, "Forbidden", kUnknown},
      {401, "Unauthorized" + std::string(200, ' ') + "x", kUnknown},
      {401, "", kUnknown},
      {404, "Unauthorized", kUnknown},
      {301, "Not Found", kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(VerdictFor(c.status, c.body), c.want) << c.status << c.body;
}

// The probe asks the site's oEmbed endpoint about the id's watch address, with the client
// installed, and only for 11-character video-site ids.
TEST(Check, AsksTheOembedEndpointAboutTheWatchAddress) {
  const std::string was = TrustedCAs.Exchange(testing::TestCA::get().caFile());
  std::map<std::string, FakeAnswer> answers;
  HttpsFake site([](const FakeRequest& r) {
    if (r.target.find("dQw4w9WgXcQ") != std::string::npos)
      return FakeAnswer{200, "OK", {}, R"({"html":"x","provider_name":"YouTube"})"};
    if (r.target.find("aaaaaaaaaaa") != std::string::npos)
      return FakeAnswer{401, "Unauthorized", {}, "Unauthorized"};
    // The body would mean gone under a 404; under a redirect it must not count.
    return FakeAnswer{301, "Moved Permanently", {{"Location", "/x"}}, "Not Found"};
  });
  const VideoOembed oldSite = OembedSite.Exchange({site.origin() + "/oembed", "https://yt.test/watch"});
  auto oldClient = ProbeClient.Exchange(std::make_shared<const Client>(ProbeLimits()));

  EXPECT_EQ(Check("dQw4w9WgXcQ"), kPlays);
  EXPECT_EQ(Check("aaaaaaaaaaa"), kRefused);
  EXPECT_EQ(Check("bbbbbbbbbbb"), kUnknown);
  EXPECT_EQ(Check("sc:https%3A%2F%2Fsoundcloud.com%2Fa%2Fb"), kUnknown);
  EXPECT_EQ(Check("short"), kUnknown);
  // Three requests for five checks: the soundcloud id and the short one never reach the server,
  // and the redirect to /x is not followed, as that would have made a fourth.
  ASSERT_EQ(site.count(), 3u);
  // The watch address is escaped as one query value, with ? as %3F and = as %3D, so its own v
  // parameter stays inside url.
  EXPECT_EQ(site.seen()[0].target,
            "/oembed?format=json&url=https%3A%2F%2Fyt.test%2Fwatch%3Fv%3DdQw4w9WgXcQ");
  EXPECT_EQ(site.seen()[0].header("Accept"), "application/json");

  // The id that played above is now unknown, first for want of a client, then with a client but a
  // server that refuses connections.
  ProbeClient.Exchange(nullptr);
  EXPECT_EQ(Check("dQw4w9WgXcQ"), kUnknown);
  site.stop();
  ProbeClient.Exchange(std::make_shared<const Client>(ProbeLimits()));
  EXPECT_EQ(Check("dQw4w9WgXcQ"), kUnknown);

  ProbeClient.Exchange(oldClient);
  OembedSite.Exchange(oldSite);
  TrustedCAs.Exchange(was);
}

TEST(Book, KeepsAPlayersObservationOverTheProbe) {
  Book b;
  b.NoteCheck("a", kPlays);
  // 150 counts as a refusal and 100, below, as gone. Code 5 says nothing about the id, so it
  // returns false and stores nothing.
  EXPECT_TRUE(b.NoteFailed("a", 150));
  EXPECT_EQ(b.Verdict("a"), kRefused);
  EXPECT_EQ(b.Source("a"), kFromPlayer);
  b.NoteCheck("a", kPlays);
  EXPECT_EQ(b.Verdict("a"), kRefused);
  EXPECT_EQ(b.Source("a"), kFromPlayer);

  EXPECT_TRUE(b.NoteFailed("g", 100));
  EXPECT_EQ(b.Verdict("g"), kGone);
  EXPECT_FALSE(b.NoteFailed("h", 5));
  EXPECT_FALSE(b.NoteFailed("", 150));
  EXPECT_FALSE(b.Known("h"));
  b.NoteCheck("z", kUnknown);
  b.NoteCheck("", kPlays);
  // Only "a" and "g" are held: an unknown verdict and an empty id leave no entry.
  EXPECT_EQ(b.Size(), 2u);
}

TEST(Book, TwoContradictionsEndTheTrustInTheProbeForGood) {
  Book b;
  b.NoteCheck("a", kRefused);
  // The first contradiction: the probe refused an id that a player then played. The second, below,
  // comes in the opposite order.
  b.NotePlayed("a");
  EXPECT_TRUE(b.Played("a"));
  EXPECT_EQ(b.Contradictions(), 1);
  EXPECT_TRUE(b.OembedTrusted());
  // A probe refusing what a player played counts too.
  b.NotePlayed("b");
  b.NoteCheck("b", kGone);
  EXPECT_EQ(b.Verdict("b"), kPlays);
  EXPECT_EQ(b.Contradictions(), 2);
  EXPECT_FALSE(b.OembedTrusted());
  b.Clear();
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_FALSE(b.Known("a"));
  // Clear drops the entries but not the distrust.
  EXPECT_FALSE(b.OembedTrusted());
}

TEST(Book, The401stIdPushesOutTheLeastRecentlyUsed) {
  Book b;
  for (int i = 0; i < 400; i++) b.NoteCheck("id" + std::to_string(i), kPlays);
  EXPECT_TRUE(b.Known("id0"));  // reading id0 keeps it
  // The book is full with id0 to id399. As id0 was just read, id1 is the oldest and makes room.
  b.NoteCheck("id400", kPlays);
  EXPECT_EQ(b.Size(), 400u);
  EXPECT_TRUE(b.Known("id0"));
  EXPECT_FALSE(b.Known("id1"));
  EXPECT_TRUE(b.Known("id400"));
}

// A probe scripted per id: a verdict, or no answer until released.
class Scripted : public Probe {
 public:
  explicit Scripted(std::map<std::string, int> verdicts) : verdicts_(std::move(verdicts)) {}
  int Check(const std::string& id) override {
    std::unique_lock lock(mu_);
    // Noted before any waiting, so asked() also lists the probes that are still silent.
    asked_.push_back(id);
    auto it = verdicts_.find(id);
    if (it != verdicts_.end()) return it->second;
    // Waiting gives up mu_, so several silent probes can wait at once and the test can still call
    // asked() and release().
    cv_.wait(lock, [&] { return released_; });  // silent until the test lets go
    finished_++;
    // One condition variable serves both the silent probes and waitFinished, hence notify_all.
    cv_.notify_all();
    return kPlays;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until n silent probes have answered after their release.
  void waitFinished(int n) {
    std::unique_lock lock(mu_);
    // Counts silent probes only; an id with a scripted verdict returns before finished_ is raised.
    cv_.wait(lock, [&] { return finished_ >= n; });
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> verdicts_;
  std::vector<std::string> asked_;
  bool released_ = false;
  int finished_ = 0;
};

TEST(FirstPlayable, ProbesUpToTheKnownPlayableId) {
  struct Case {
    std::map<std::string, int> verdicts;  // a missing id stays silent
    int want;
  };
  const std::vector<Case> cases = {
      {{{"a", kPlays}}, 0},
      {{{"a", kRefused}}, 1},
      {{{"a", kUnknown}}, 1},
      {{}, 1},
  };
  for (const Case& c : cases) {
    // Probe and book are shared pointers because a silent Check can still be running after
    // FirstPlayable has returned.
    auto probe = std::make_shared<Scripted>(c.verdicts);
    auto book = std::make_shared<Book>();
    book->NotePlayed("b");
    // "b" is known to play, so only "a", which stands before it, is worth a probe, though a batch
    // could hold three. The result is 0 if "a" plays and 1 otherwise, silence included.
    EXPECT_EQ(FirstPlayable({"a", "b", "c"}, probe, book, 3, 6, 50), c.want);
    EXPECT_EQ(probe->asked(), std::vector<std::string>{"a"});
    probe->release();
  }
}

TEST(FirstPlayable, EveryProbeSilentGivesTheFirstId) {
  auto probe = std::make_shared<Scripted>(std::map<std::string, int>{});
  auto book = std::make_shared<Book>();
  // With no verdict at all, the first id is the fallback instead of -1.
  EXPECT_EQ(FirstPlayable({"a", "b", "c", "d"}, probe, book, 3, 6, 30), 0);
  EXPECT_EQ(probe->asked().size(), 3u);  // one batch; no answer ends the search
  // The late answers land after the call returned; nobody reads them and nothing is noted.
  probe->release();
  probe->waitFinished(3);
  EXPECT_EQ(book->Size(), 0u);
}

TEST(FirstPlayable, BatchesOnWhileAnswersComeAndHeedsTheTrust) {
  auto probe = std::make_shared<Scripted>(std::map<std::string, int>{
      {"a", kRefused}, {"b", kGone}, {"c", kPlays}, {"d", kRefused}, {"e", kPlays}, {"x", kRefused}});
  auto book = std::make_shared<Book>();
  // The first batch finds "a" refused and "b" gone; the empty id is passed over but keeps its
  // place, so "c" is index 3.
  EXPECT_EQ(FirstPlayable({"a", "b", "", "c"}, probe, book, 2, 6, 1000), 3);
  EXPECT_EQ(book->Verdict("a"), kRefused);
  EXPECT_EQ(book->Source("b"), kFromProbe);
  // Known refusals are skipped without a probe; maxChecks bounds the probes.
  EXPECT_EQ(FirstPlayable({"a", "d", "e"}, probe, book, 1, 1, 1000), -1);
  // "d" used up the single check allowed, so "e" was not asked although it would have played, and
  // the result was -1.
  EXPECT_EQ(probe->asked().back(), "d");

  // Once the probe is not trusted, its refusals count as unknown: the first becomes the fallback.
  book->NotePlayed("a");
  book->NotePlayed("d");
  // The probe had refused both "a" and "d", so the two plays make the two contradictions that end
  // its trust.
  ASSERT_FALSE(book->OembedTrusted());
  book->NoteCheck("x", kRefused);
  EXPECT_EQ(FirstPlayable({"x", "b"}, probe, book, 1, 1, 1000), 0);
  EXPECT_EQ(FirstPlayable({}, probe, book, 3, 6, 1000), -1);
  // Without a probe or a book nothing can be ruled out, and the first id is returned.
  EXPECT_EQ(FirstPlayable({"q"}, nullptr, nullptr, 0, 6, 10), 0);
}

}  // namespace probe_test
}  // namespace palimbrosa::playable
