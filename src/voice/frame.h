// The karaoke voice's two datagrams, byte for byte as the phones speak them, on UDP port 42903:
// the voice frame (10 ms of the singer's voice, or a mark of silence) and the listener hello;
// the frame test every receiver applies first; the voice types' clock and the sockets' priority.
//
// Voice frame, big-endian: "BX", version 2, flags (bit 0 voice, bit 1 a phone's probe mark),
// sequence (16 bits), stamp (the low 32 bits of the party ms of its first sample), singer
// (HashID), then for a voice frame only the ADPCM state it starts from (predictor, 16 bits; step
// index, 8 bits) and 160 codes in 80 bytes: 97 bytes. A silence frame is the first 17 bytes with
// bytes 14..16 zero and stands for 160 zero samples. Every voice frame decodes on its own.
//
// Listener hello: "BXL", the listener's HashID, its need in ms (16 bits, 0 = none to report).
//
// All of it is pure and may run on any thread; an AdpcmState is one stream's, one thread's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "mono/mono.h"
#include "voice/adpcm.h"

namespace palimbrosa::voice {

// The voice's UDP port: the relay listens on it, and the karaoke side names it in its lines.
inline constexpr int VoicePort = 42903;

inline constexpr int kFrameSamples = 160;  // 10 ms at 16000 Hz, mono
inline constexpr int kVoiceFrameBytes = 97;
inline constexpr int kSilenceFrameBytes = 17;
inline constexpr int kHelloBytes = 9;
inline constexpr uint8_t kFrameVersion = 2;
inline constexpr uint8_t kFlagVoice = 1;
inline constexpr uint8_t kFlagProbe = 2;

// Milliseconds: party time (the host's) or local monotonic time. Every voice type takes a party
// clock and a mono clock, both MonoMs unless a test or the karaoke side gives others.
using Clock = std::function<int64_t()>;

// The voice package's monotonic milliseconds, never 0 or small (offset by 2^30).
inline int64_t MonoMs() {
  return mono::NowMs();
}

// A new voice frame (97 bytes) when voice is set, else a new silence frame (17 bytes). seq is
// taken modulo 65536 and stamp modulo 2^32. A voice frame writes state as it stands and then
// advances it by coding the first 160 samples of pcm; a silence frame reads neither.
std::vector<uint8_t> PackFrame(int64_t seq, int64_t stamp, int32_t singer, bool voice,
                               std::span<const int16_t> pcm, AdpcmState& state);

// The frame test, applied by every receiver before anything else: longer than 16 bytes, "BX",
// version 2, and exactly 97 bytes with flags bit 0 set or exactly 17 with it clear.
bool IsFrame(std::span<const uint8_t> datagram);

// The 160 samples of a frame that passed IsFrame into out: decoded from the frame's own state
// for a voice frame (a step index above 88 read as 88), zeros for a silence frame.
void UnpackFrame(std::span<const uint8_t> frame, int16_t* out);

// A frame's fields, read from one that passed IsFrame.
uint16_t FrameSeq(std::span<const uint8_t> frame);
uint32_t FrameStamp(std::span<const uint8_t> frame);
int32_t FrameSinger(std::span<const uint8_t> frame);
bool FrameVoice(std::span<const uint8_t> frame);
bool FrameProbe(std::span<const uint8_t> frame);  // a voice frame with a phone's probe mark
// How many ms after its stamp the frame is at nowMs, on the stamps' wrapping 32-bit clock.
int32_t FrameLateMs(std::span<const uint8_t> frame, int64_t nowMs);

// A new 9-byte listener hello; needMs is clamped to 0..65535.
std::vector<uint8_t> Hello(int32_t listener, int64_t needMs);

// What a listener hello says: who listens, and the need it reports (0 when none).
struct HelloFields {
  int32_t listener = 0;
  int64_t needMs = 0;
};
// The hello a datagram holds: "BXL" and the listener in 7 bytes, or those and the need in 9 (the
// phones' older hello has no need). nullopt for anything else.
std::optional<HelloFields> ReadHello(std::span<const uint8_t> datagram);

// Marks a UDP socket for voice: IPv4 type of service 184 (DSCP 46, expedited forwarding). A
// socket of -1 or one that refuses does nothing.
void voicePriority(int fd);

}  // namespace palimbrosa::voice
