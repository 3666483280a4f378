// The call's timetable and the error kinds' texts.
#include <gtest/gtest.h>
#include <pulse/def.h>

#include "earcap/earcap.h"
#include "earcap/errors.h"

namespace palimbrosa::earcap {
namespace plan_test {

using namespace std::chrono_literals;

// A fixed reading in ms handed to newPlan as the present, so the limits below can be hit to the
// millisecond.
constexpr int64_t kNow = 5'000'000;

// newPlan takes a window of 1 to 30000 ms and a t0 from 1 to 60000 ms ahead, both ends included. A
// t0 equal to now already counts as passed, hence the message with 0 ms ago.
TEST(Plan, RefusesWindowsAndT0sItCannotRecord) {
  const struct {
    int64_t t0;
    int ms;
    std::string err;  // empty: planned
  } cases[] = {
      {kNow + 2000, 0, "earcap: a window of 0 ms (it must be 1 to 30000)"},
      {kNow + 2000, 30001, "earcap: a window of 30001 ms (it must be 1 to 30000)"},
      {kNow + 2000, 30000, ""},
      {kNow + 2000, 1, ""},
      {kNow, 3000, "earcap: t0 has already passed (0 ms ago)"},
      {kNow - 250, 3000, "earcap: t0 has already passed (250 ms ago)"},
      {kNow + 1, 3000, ""},
      {kNow + 60000, 3000, ""},
      {kNow + 60001, 3000,
       "earcap: t0 is 60001 ms away (at most 60000): is it on this PC's clock?"},
  };
  for (const auto& c : cases) {
    auto p = detail::newPlan(c.t0, c.ms, {}, kNow);
    EXPECT_EQ(p.ok() ? "" : p.error(), c.err) << c.t0 - kNow << " ms ahead, " << c.ms << " ms";
  }
  EXPECT_TRUE(Is(detail::newPlan(kNow, 10, {}, kNow).error(), ErrT0Passed));
}

// A lead of 0 stands for the default of 300 ms. Other leads are held between 50 and 1000 ms, so -3
// ms becomes 50 and 5 s becomes 1000, and a part of a millisecond is dropped: 250500 us gives 250.
TEST(Plan, TheLeadSetsWhenTheStreamOpensAndStarts) {
  const struct {
    std::chrono::nanoseconds lead;
    int64_t ms;
  } cases[] = {{0ns, 300}, {10ms, 50}, {5s, 1000}, {49ms, 50}, {120ms, 120}, {1000ms, 1000},
               {250500us, 250}, {-3ms, 50}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::leadMs(c.lead), c.ms) << c.lead.count();
    Options o;
    o.Lead = c.lead;
    // With a lead of 120 ms the start falls at now + 4880 and the opening one second earlier, at
    // now + 3880. The lead does not move the last three times, which follow from t0 plus the
    // window.
    auto p = detail::newPlan(kNow + 5000, 2000, o, kNow);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->startAt, kNow + 5000 - c.ms);
    EXPECT_EQ(p->openAt, kNow + 5000 - c.ms - 1000);
    EXPECT_EQ(p->endAt, kNow + 7000);
    EXPECT_EQ(p->giveUpAt, kNow + 8000);
    EXPECT_EQ(p->deadline, kNow + 10000);
  }
}

TEST(ErrorKinds, TheServersRefusalsAreFoundThroughTheirWrapping) {
  const struct {
    int code;
    std::string_view kind;  // empty: the plain error
    // Being final does not follow from having a kind: ErrNoMicrophone is not final, while the two
    // connection errors have no kind and are.
    bool final;
  } cases[] = {
      {PA_ERR_ACCESS, ErrPrivacy, true},          {PA_ERR_BUSY, ErrExclusive, true},
      {PA_ERR_KILLED, ErrMicGone, true},          {PA_ERR_NOENTITY, ErrNoMicrophone, false},
      {PA_ERR_CONNECTIONREFUSED, "", true},       {PA_ERR_CONNECTIONTERMINATED, "", true},
      {PA_ERR_INVALID, "", false},                {PA_ERR_NOTSUPPORTED, "", false},
  };
  const std::string_view kinds[] = {ErrT0Passed,   ErrNoMicrophone, ErrPrivacy,
                                    ErrExclusive,  ErrMicGone,      ErrNothingHeard,
                                    ErrTooSlow,    ErrStopped,      ErrNotNative};
  for (const auto& c : cases) {
    const detail::comError e{"pa_stream_connect_record", c.code};
    const std::string err = detail::classify(e);
    EXPECT_EQ(detail::final(err, c.code), c.final) << err;
    if (c.kind.empty()) {
      EXPECT_EQ(err, e.Error());
    } else {
      EXPECT_EQ(err, std::string(c.kind) + ": " + e.Error());
    }
    // No kind may be found in another kind's text, and a row with an empty kind must miss all
    // nine.
    for (std::string_view k : kinds)
      EXPECT_EQ(Is(err, k), k == c.kind) << err << " / " << k;
  }
  EXPECT_EQ((detail::comError{"pa_context_connect", PA_ERR_CONNECTIONREFUSED}.Error()),
            "earcap: pa_context_connect: Connection refused");
  EXPECT_FALSE(Is("", ErrStopped));
  EXPECT_FALSE(Is("earcap: the recording was", ErrStopped));
  EXPECT_TRUE(Supported());
}

}  // namespace plan_test
}  // namespace palimbrosa::earcap
