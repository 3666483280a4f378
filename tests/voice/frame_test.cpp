// The voice datagrams byte for byte: frames packed and read back, the frame test every receiver
// applies, listener hellos, the device hash, and the voice mark on a socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "voice/frame.h"
#include "voice/hash.h"

namespace palimbrosa::voice {
namespace frame_test {

using Bytes = std::vector<uint8_t>;

// A voice frame that decodes to something other than silence.
std::vector<int16_t> Ramp() {
  std::vector<int16_t> pcm(kFrameSamples);
  for (int i = 0; i < kFrameSamples; ++i)
    pcm[i] = static_cast<int16_t>(i * 150 - 12000);
  return pcm;
}

Bytes Voice(int64_t seq, int64_t stamp, AdpcmState state = {}) {
  return PackFrame(seq, stamp, 0x1A47E90B, true, Ramp(), state);
}

Bytes Silence(int64_t seq, int64_t stamp) {
  AdpcmState state;
  return PackFrame(seq, stamp, 0x1A47E90B, false, {}, state);
}

Bytes Big(std::initializer_list<int> bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

TEST(VoiceFrame, Layout) {
  // The header of both kinds: "BX", version 2, flags, seq, stamp, singer, all big-endian.
  Bytes voice = Voice(0x1234, 0x0A0B0C0D, {-2, 40});
  ASSERT_EQ(voice.size(), 97u);
  EXPECT_EQ(Bytes(voice.begin(), voice.begin() + 17),
            Big({'B', 'X', 2, 1, 0x12, 0x34, 0x0A, 0x0B, 0x0C, 0x0D, 0x1A, 0x47, 0xE9, 0x0B, 0xFF,
                 0xFE, 40}));
  EXPECT_EQ(FrameSeq(voice), 0x1234);
  EXPECT_EQ(FrameStamp(voice), 0x0A0B0C0Du);
  EXPECT_EQ(FrameSinger(voice), 0x1A47E90B);
  EXPECT_TRUE(FrameVoice(voice));
  EXPECT_FALSE(FrameProbe(voice));

  Bytes silence = Silence(7, 1000);
  EXPECT_EQ(silence,
            Big({'B', 'X', 2, 0, 0, 7, 0, 0, 0x03, 0xE8, 0x1A, 0x47, 0xE9, 0x0B, 0, 0, 0}));
  EXPECT_FALSE(FrameVoice(silence));
}

TEST(VoiceFrame, EdgeCases) {
  // A silence frame: 17 bytes, bytes 14..16 zero, 160 zeros out, the coder state untouched.
  AdpcmState state{1234, 50};
  std::vector<int16_t> pcm = Ramp();
  Bytes silence = PackFrame(3, 30, 99, false, pcm, state);
  EXPECT_EQ(silence.size(), 17u);
  EXPECT_EQ(Bytes(silence.begin() + 14, silence.end()), Big({0, 0, 0}));
  EXPECT_EQ(state.Pred, 1234);
  EXPECT_EQ(state.Index, 50);
  std::vector<int16_t> out(kFrameSamples, 555);
  UnpackFrame(silence, out.data());
  EXPECT_EQ(out, std::vector<int16_t>(kFrameSamples, 0));

  // 160 samples give exactly 80 code bytes, the first sample's code in the high nibble of
  // byte 17, and the frame carries the state it started from.
  AdpcmState coder;
  Bytes voice = PackFrame(0, 0, 99, true, pcm, coder);
  ASSERT_EQ(voice.size(), 97u);
  AdpcmState alone;
  uint8_t first = 0;
  AdpcmEncode(alone, pcm.data(), 1, &first);
  EXPECT_EQ(voice[17] >> 4, first >> 4);
  EXPECT_NE(coder.Index, 0);  // the state went on

  // Step-index bytes 89..255 decode as 88.
  Bytes at88 = voice;
  at88[16] = 88;
  std::vector<int16_t> want(kFrameSamples);
  UnpackFrame(at88, want.data());
  for (int index : {89, 200, 255}) {
    Bytes high = voice;
    high[16] = static_cast<uint8_t>(index);
    std::vector<int16_t> got(kFrameSamples);
    UnpackFrame(high, got.data());
    EXPECT_EQ(got, want) << "step index byte " << index;
  }

  // Sequence and stamp keep their low 16 and 32 bits.
  struct Wrap {
    int64_t seq, stamp;
    uint16_t wantSeq;
    uint32_t wantStamp;
  };
  const Wrap wraps[] = {
      {65536, (int64_t{1} << 32) + 5, 0, 5},
      {65535, (int64_t{1} << 32) - 1, 65535, 0xFFFFFFFFu},
      {65537 + 65536, (int64_t{1} << 30) + 10, 1, (1u << 30) + 10},
  };
  for (const Wrap& w : wraps) {
    for (const Bytes& f : {Voice(w.seq, w.stamp), Silence(w.seq, w.stamp)}) {
      EXPECT_EQ(FrameSeq(f), w.wantSeq) << w.seq;
      EXPECT_EQ(FrameStamp(f), w.wantStamp) << w.stamp;
    }
  }
}

// Every voice frame decodes on its own: a lost frame does not disturb the next.
TEST(VoiceFrame, DecodesAloneAfterALoss) {
  AdpcmState sender;
  std::vector<int16_t> pcm = Ramp();
  Bytes first = PackFrame(0, 0, 1, true, pcm, sender);
  Bytes second = PackFrame(1, 10, 1, true, pcm, sender);
  std::vector<int16_t> alone(kFrameSamples);
  UnpackFrame(second, alone.data());

  AdpcmState stream;
  std::vector<int16_t> inStream(kFrameSamples);
  AdpcmDecode(stream, first.data() + 17, kFrameSamples, inStream.data());
  AdpcmDecode(stream, second.data() + 17, kFrameSamples, inStream.data());
  EXPECT_EQ(alone, inStream);
}

TEST(VoiceFrame, FrameTest) {
  Bytes voice = Voice(1, 10);
  Bytes silence = Silence(1, 10);
  auto with = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  auto sized = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  Bytes hello = Hello(5, 100);
  struct Case {
    const char* what;
    Bytes datagram;
    bool frame;
  };
  const Case cases[] = {
      {"voice, 97 bytes", voice, true},
      {"silence, 17 bytes", silence, true},
      {"voice with a phone's probe mark", with(voice, 3, 3), true},
      {"voice flag, 96 bytes", sized(voice, 96), false},
      {"voice flag, 98 bytes", sized(voice, 98), false},
      {"no voice flag, 97 bytes", with(voice, 3, 0), false},
      {"no voice flag, 18 bytes", sized(silence, 18), false},
      {"version 1", with(voice, 2, 1), false},
      {"version 3", with(silence, 2, 3), false},
      {"magic BY", with(voice, 1, 'Y'), false},
      {"hello, 9 bytes", hello, false},
      {"hello cut to 8 bytes", sized(hello, 8), false},
      {"16 bytes", sized(silence, 16), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsFrame(c.datagram), c.frame) << c.what;
  }
  EXPECT_TRUE(FrameProbe(with(voice, 3, 3)));
  EXPECT_FALSE(FrameProbe(with(silence, 3, 2)));  // the mark means nothing without voice
}

TEST(VoiceHello, Layout) {
  struct Case {
    int32_t listener;
    int64_t need;
    Bytes want;
  };
  const Case cases[] = {
      {0x1A47E90B, 150, Big({'B', 'X', 'L', 0x1A, 0x47, 0xE9, 0x0B, 0, 150})},
      {-2128831035, 70000, Big({'B', 'X', 'L', 0x81, 0x1C, 0x9D, 0xC5, 0xFF, 0xFF})},
      {1, -5, Big({'B', 'X', 'L', 0, 0, 0, 1, 0, 0})},
      {1, 65535, Big({'B', 'X', 'L', 0, 0, 0, 1, 0xFF, 0xFF})},
      {1, 256, Big({'B', 'X', 'L', 0, 0, 0, 1, 1, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hello(c.listener, c.need), c.want) << "need " << c.need;
  }
}

TEST(VoiceHello, ReadBack) {
  const Bytes hello = Hello(-2128831035, 300);
  Bytes older(hello.begin(), hello.begin() + 7);
  Bytes cut(hello.begin(), hello.begin() + 8);
  Bytes longer = hello;
  longer.push_back(0);
  Bytes other = hello;
  other[2] = 'M';
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<int64_t> need;  // nullopt: no hello
  };
  const Case cases[] = {
      {"9 bytes", hello, 300},       {"the phones' older 7 bytes", older, 0},
      {"8 bytes", cut, std::nullopt}, {"10 bytes", longer, std::nullopt},
      {"BXM", other, std::nullopt},  {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<HelloFields> h = ReadHello(c.datagram);
    ASSERT_EQ(h.has_value(), c.need.has_value()) << c.what;
    if (!h) continue;
    EXPECT_EQ(h->listener, -2128831035) << c.what;
    EXPECT_EQ(h->needMs, *c.need) << c.what;
  }
}

TEST(VoiceHash, HashID) {
  struct Case {
    const char* id;
    uint32_t want;
  };
  const Case cases[] = {
      {"abc", 0x1A47E90B},
      {"", 0x811C9DC5},
      {"\xE2\x82\xAC", 0xA93E2C4B},      // "€": the unit 0x20AC at once, not its three bytes
      {"\xF0\x9F\x8E\xA4", 0x552E908D},  // U+1F3A4: its surrogates D83C and DFA4
      {"a\xFF"
       "b",
       0xB94649B3},  // a bad byte counts as U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(HashID(c.id)), c.want) << c.id;
  }
  EXPECT_LT(HashID(""), 0);
}

TEST(VoiceSocket, PriorityMarksTheSocketForVoice) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  voicePriority(fd);
  int tos = 0;
  socklen_t size = sizeof tos;
  ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &size), 0);
  EXPECT_EQ(tos, 184);
  close(fd);
  voicePriority(-1);  // no socket: nothing happens
}

}  // namespace frame_test
}  // namespace palimbrosa::voice
