// A health book driven by a hand-moved clock, with the few reports and joins its tests need.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mono/mono.h"
#include "netbook/health.h"
#include "netbook/report.h"

namespace palimbrosa::netbook::testing {

// A report that says playing in step, with the player's totals.
inline Report InStep(int64_t stallMs = 0, int64_t quietMs = 0) {
  return Report{
      .Transport = TR_WIFI, .Stalls = 0, .StallMs = stallMs, .QuietMs = quietMs, .Playing = true};
}

// Times in the tests are ms after the clock's start, which is never 0 as the book expects.
class BookTest : public ::testing::Test {
 public:
  mono::Manual clock;
  Health h;

  int64_t Now() const { return clock.NowMs(); }
  static int64_t At(int64_t ms) { return mono::kOffsetMs + ms; }
  void To(int64_t ms) { clock.Set(At(ms)); }

  // A member that takes part in network health, joined at the clock's time; its line comes
  // from its own address unless peer says otherwise.
  Dev& Join(const std::string& id, std::string ip = "", std::string peer = "", bool fresh = false) {
    Dev& d = h.MemberJoin(id, "", ip, false, false, true, Now(), fresh);
    d.Peer = peer.empty() ? ip : peer;
    return d;
  }
  void Net(const std::string& id, const Report& r) { h.Report(id, Now(), r); }
  const Dev& D(const std::string& id) {
    const Dev* d = h.Entry(id);
    EXPECT_NE(d, nullptr) << id;
    static const Dev none;
    return d == nullptr ? none : *d;
  }
};

}  // namespace palimbrosa::netbook::testing
