/*
 * Writes and reads the voice datagrams at fixed byte offsets, with putBig and getBig doing the
 * big-endian work for both directions. A voice frame carries the coder state it starts from, so
 * UnpackFrame needs no earlier frame. The field readers index without a length check, so IsFrame
 * has to accept a datagram before they see it; ReadHello does its own test.
 */
#include "voice/frame.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>

namespace palimbrosa::voice {
namespace {

constexpr size_t kStateAt = 14;  // predictor at 14..15, step index at 16
constexpr size_t kCodesAt = 17;

// Fills from the last byte back, so bits that do not fit are dropped: 65537 in two bytes becomes
// 0, 1.
void putBig(uint8_t* at, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint32_t getBig(std::span<const uint8_t> bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i)
    value = value << 8 | bytes[at + static_cast<size_t>(i)];
  return value;
}

}  // namespace

std::vector<uint8_t> PackFrame(int64_t seq, int64_t stamp, int32_t singer, bool voice,
                               std::span<const int16_t> pcm, AdpcmState& state) {
  std::vector<uint8_t> frame(voice ? kVoiceFrameBytes : kSilenceFrameBytes, 0);
  frame[0] = 'B';
  frame[1] = 'X';
  frame[2] = kFrameVersion;
  frame[3] = voice ? kFlagVoice : 0;
  putBig(&frame[4], static_cast<uint32_t>(seq), 2);
  putBig(&frame[6], static_cast<uint32_t>(stamp), 4);
  putBig(&frame[10], static_cast<uint32_t>(singer), 4);
  if (voice) {
    assert(pcm.size() >= kFrameSamples);
    // The state goes into the frame before AdpcmEncode advances it; written afterwards, the
    // receiver would start from the wrong predictor and step.
    putBig(&frame[kStateAt], static_cast<uint32_t>(state.Pred), 2);
    frame[kStateAt + 2] = static_cast<uint8_t>(state.Index);
    AdpcmEncode(state, pcm.data(), kFrameSamples, &frame[kCodesAt]);
  }
  return frame;
}

bool IsFrame(std::span<const uint8_t> datagram) {
  // The length is tested first, so that bytes 0 to 3 exist when they are read.
  if (datagram.size() < kSilenceFrameBytes) return false;
  if (datagram[0] != 'B' || datagram[1] != 'X' || datagram[2] != kFrameVersion) return false;
  size_t want = datagram[3] & kFlagVoice ? kVoiceFrameBytes : kSilenceFrameBytes;
  return datagram.size() == want;
}

void UnpackFrame(std::span<const uint8_t> frame, int16_t* out) {
  if (!FrameVoice(frame)) {
    std::fill(out, out + kFrameSamples, int16_t{0});
    return;
  }
  assert(frame.size() == kVoiceFrameBytes);
  AdpcmState state;
  // The cast to 16 bits brings the sign back: bytes FF FE read as 65534 and become -2.
  state.Pred = static_cast<int16_t>(getBig(frame, kStateAt, 2));
  state.Index = std::min<int32_t>(frame[kStateAt + 2], 88);
  AdpcmDecode(state, &frame[kCodesAt], kFrameSamples, out);
}

uint16_t FrameSeq(std::span<const uint8_t> frame) {
  return static_cast<uint16_t>(getBig(frame, 4, 2));
}

uint32_t FrameStamp(std::span<const uint8_t> frame) {
  return getBig(frame, 6, 4);
}

int32_t FrameLateMs(std::span<const uint8_t> frame, int64_t nowMs) {
  // Unsigned subtraction survives the clock's wrap: a stamp of 4294967290 read when the low 32
  // bits of nowMs are 4 gives 10 ms late. A frame ahead of its time comes out negative.
  return static_cast<int32_t>(static_cast<uint32_t>(nowMs) - FrameStamp(frame));
}

int32_t FrameSinger(std::span<const uint8_t> frame) {
  return static_cast<int32_t>(getBig(frame, 10, 4));
}

bool FrameVoice(std::span<const uint8_t> frame) {
  return (frame[3] & kFlagVoice) != 0;
}

bool FrameProbe(std::span<const uint8_t> frame) {
  // The probe mark means something only on a frame that carries voice.
  return (frame[3] & (kFlagVoice | kFlagProbe)) == (kFlagVoice | kFlagProbe);
}

std::vector<uint8_t> Hello(int32_t listener, int64_t needMs) {
  std::vector<uint8_t> hello(kHelloBytes);
  hello[0] = 'B';
  hello[1] = 'X';
  hello[2] = 'L';
  putBig(&hello[3], static_cast<uint32_t>(listener), 4);
  // Clamped before the cast, since a need of 65536 cut to 16 bits would read as 0, none to report.
  putBig(&hello[7], static_cast<uint32_t>(std::clamp<int64_t>(needMs, 0, 65535)), 2);
  return hello;
}

std::optional<HelloFields> ReadHello(std::span<const uint8_t> datagram) {
  const size_t n = datagram.size();
  if ((n != 7 && n != kHelloBytes) || datagram[0] != 'B' || datagram[1] != 'X' ||
      datagram[2] != 'L') {
    return std::nullopt;
  }
  return HelloFields{static_cast<int32_t>(getBig(datagram, 3, 4)),
                     n == kHelloBytes ? int64_t{getBig(datagram, 7, 2)} : 0};
}

void voicePriority(int fd) {
  if (fd < 0) return;
  int tos = 184;  // DSCP 46, expedited forwarding
  // Best effort: a network that ignores or refuses the mark still carries the voice.
  (void)setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
}

}  // namespace palimbrosa::voice
