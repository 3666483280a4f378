// Random host lines of every type the member reads, with the catalogue's keys at random values
// of every kind (the extremes of 64-bit numbers, NaN, infinities, long and broken texts, lists
// past their caps), through a real line: the member must read them all without a fault that
// the sanitizers see, and still take the next good line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../wire/random_json.h"
#include "client_peer.h"
#include "mono/mono.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace client_lines_fuzz_test {

using clienttest::Connected;
using clienttest::RecordingAll;

// Every type but the two that end the member's reading.
const char* const kTypes[] = {
    "welcome",  "deny",   "pong",   "state",    "queue",      "members",   "set_dj",
    "set_lock", "ask",    "volume", "said",     "react",      "profile",   "tunes",
    "set_tune", "synced", "beep",   "listen",   "cal_start",  "cal_adj",   "drift",
    "desync",   "nets",   "rest",   "ident",    "renamed",    "stage_all", "karaoke",
    "kstage",   "lyrics", "djfx",   "djfx_all", "merge",      "wprep",     "merge_ask",
    "mdim",     "wcal",   "wvis",   "guides",   "fullscreen", "game",      "stage"};

const char* const kKeys[] = {
    "t0",     "th",       "pct",     "press", "t",       "nu",     "lk",     "fn",         "pp",
    "span",   "s",        "ms",      "ref",   "quiet",   "slots",  "slotMs", "measurerId", "adj",
    "report", "v",        "ev",      "m",     "auto",    "lines",  "fx",     "at",         "from",
    "g",      "ids",      "gx",      "gy",    "ro",      "rx",     "w",      "h",          "r",
    "ra",     "rs",       "um",      "vo",    "ho",      "sc",     "st",     "fill",       "fillp",
    "seam",   "hostName", "djId",    "state", "members", "queue",  "locked", "en",         "lr",
    "gm",     "wa",       "karaoke", "rt",    "vol",     "reason", "all",    "why",        "text",
    "tbl",    "byId",     "c",       "by",    "id",      "name",   "k",      "seq"};

TEST(ClientLinesFuzzTest, RandomLinesOfEveryTypeAreReadSafely) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    wire::testing::RandomJson random(seed);
    mono::Manual clock(mono::kOffsetMs);
    RecordingAll rec;
    ClientOptions o;
    o.myId = "pc-0123456789abcdef";
    o.listener = &rec;
    o.clock = &clock;
    clienttest::Line line = Connected(o);
    line.host->Write(R"({"type":"welcome"})");
    for (int i = 0; i < 1500; ++i) {
      if (random.Below(30) == 0) {
        // A pong the clock takes, with any host time at all: the party time may be anywhere.
        line.host->Write(wire::Object{
            {"type", "pong"}, {"t0", clock.NowMs() - random.Below(100)}, {"th", random.Int()}});
      }
      wire::Object m = random.RecordLike();
      const int extra = random.Below(8);
      for (int j = 0; j < extra; ++j)
        m[kKeys[random.Below(std::size(kKeys))]] = random.AnyValue(2);
      m["type"] = kTypes[random.Below(std::size(kTypes))];
      std::string text = wire::Encode(m);
      if (random.Below(10) == 0) text = random.Mutate(text);
      // A line feed inside would only split the line; the line's own tests cover framing.
      for (char& ch : text)
        if (ch == '\n') ch = ' ';
      line.host->Write(text);
    }
    line.host->Write(R"({"type":"said","text":"still here"})");
    EXPECT_TRUE(rec.WaitFor("OnAnnounce(still here)", std::chrono::seconds(30)));
    EXPECT_TRUE(line.client->LineOpen());
  }
}

}  // namespace client_lines_fuzz_test
}  // namespace palimbrosa::party
