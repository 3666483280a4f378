// A bounded random run of the party line: random bytes, broken and whole JSON lines and, in some
// rounds, a line over the cap, from a peer over loopback. What the owner receives must be exactly
// what a plain splitter of the stream gives, and every received line goes through the decoder
// and the record readers as the host and the member read them.
#include <gtest/gtest.h>

#include "../wire/random_json.h"
#include "../wire/record_roundtrip.h"
#include "loopback.h"
#include "party/line.h"

namespace palimbrosa::party {
namespace line_fuzz_test {

using namespace palimbrosa::party::testing;
using wire::testing::RandomJson;

struct Split {
  std::vector<std::string> lines;
  bool tooLong = false;
};

// The stream cut into lines the simplest way there is: the reference for the line's reader.
Split Reference(std::string_view stream) {
  Split s;
  std::string line;
  for (char c : stream) {
    if (c == '\n') {
      if (!line.empty()) s.lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      if (line.size() == kMaxLineBytes) {
        s.tooLong = true;
        return s;
      }
      line.push_back(c);
    }
  }
  if (!line.empty()) s.lines.push_back(line);
  return s;
}

std::string RandomStream(RandomJson& rnd, bool withLongLine) {
  std::string stream;
  const int pieces = 20 + rnd.Below(60);
  const int longAt = withLongLine ? rnd.Below(pieces) : -1;
  for (int i = 0; i < pieces; ++i) {
    if (i == longAt) stream += std::string(kMaxLineBytes - 50 + rnd.Below(100), 'L');
    switch (rnd.Below(4)) {
      case 0:
        stream += rnd.Bytes(rnd.Below(3000));
        break;
      case 1:
        stream += rnd.Mutate(wire::Encode(rnd.RecordLike()));
        break;
      default:
        stream += wire::Encode(rnd.RecordLike());
        break;
    }
    stream += rnd.Pick<const char*>({"\n", "\r\n", "", "\n\n"});
  }
  return stream;
}

TEST(LineFuzz, RandomStreamsAreSplitExactlyAndReadSafely) {
  RandomJson rnd(4242);
  for (int round = 0; round < 16 && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE(round);
    const std::string stream = RandomStream(rnd, round % 4 == 3);
    const Split want = Reference(stream);

    Inbox inbox;
    auto collect = inbox.OnLine();
    SocketPair p = TcpPair();
    ASSERT_GE(p.line, 0);
    auto line = LineConn::NewLineConn(
        p.line, 0ms,
        [&](LineConn& l, const std::string& text) {
          if (base::Result<wire::Object> o = wire::Decode(text); o.ok()) {
            wire::testing::ExpectRecordsRoundTrip(*o);
          }
          collect(l, text);
        },
        inbox.OnClosed());
    line->Start();
    {
      std::jthread peer([&] {
        PeerWrite(p.peer, stream);
        shutdown(p.peer, SHUT_WR);
      });
      ASSERT_TRUE(inbox.WaitClosed(20s));
      // A line that closed on a long line stops reading; the peer's rest goes nowhere.
      EXPECT_TRUE(CloseAndForget(line));
    }
    close(p.peer);

    EXPECT_EQ(inbox.Why(), want.tooLong ? "a line too long" : "the far side closed it");
    const std::vector<std::string> got = inbox.Lines();
    ASSERT_EQ(got.size(), want.lines.size());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], want.lines[i]) << "line " << i;
  }
}

}  // namespace line_fuzz_test
}  // namespace palimbrosa::party
