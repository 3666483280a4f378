// The karaoke voice's datagrams as the relay and the listeners take them: the listener hello,
// and the voice frame behind the frame test. A hello the relay reads is the program's own
// hello for what it read; a frame that passes the test reads its fields and samples without
// going past its bytes, a silence frame is silence, and the program's packer, given what was
// read, makes a frame that reads the same (the samples too, unless one sat at a sample limit,
// where the coder's clamp loses which code it was).
#include <algorithm>
#include <array>
#include <span>

#include "fuzzing.h"
#include "voice/frame.h"

using namespace palimbrosa;

namespace {

void checkHello(std::span<const uint8_t> d) {
  const std::optional<voice::HelloFields> h = voice::ReadHello(d);
  if (!h) return;
  FUZZ_CHECK(h->needMs >= 0 && h->needMs <= 65535);
  std::vector<uint8_t> want(d.begin(), d.end());
  if (want.size() == 7) want.insert(want.end(), {0, 0});
  FUZZ_CHECK(voice::Hello(h->listener, h->needMs) == want);
  FUZZ_CHECK(!voice::IsFrame(d));
}

bool saturated(const std::array<int16_t, voice::kFrameSamples>& pcm) {
  return std::any_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 32767 || s == -32768; });
}

void checkFrame(std::span<const uint8_t> d) {
  if (!voice::IsFrame(d)) return;
  const bool isVoice = voice::FrameVoice(d);
  FUZZ_CHECK(d.size() == size_t(isVoice ? voice::kVoiceFrameBytes : voice::kSilenceFrameBytes));
  FUZZ_CHECK(!voice::FrameProbe(d) || isVoice);
  const uint32_t stamp = voice::FrameStamp(d);
  FUZZ_CHECK(voice::FrameLateMs(d, int64_t{stamp} + 40) == 40);
  FUZZ_CHECK(voice::FrameLateMs(d, int64_t{stamp} - 40 + (int64_t{1} << 32)) == -40);

  std::array<int16_t, voice::kFrameSamples> pcm;
  voice::UnpackFrame(d, pcm.data());
  if (!isVoice) FUZZ_CHECK(std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 0; }));

  voice::AdpcmState state;
  if (isVoice) {
    state.Pred = static_cast<int16_t>(d[14] << 8 | d[15]);
    state.Index = std::min<int32_t>(d[16], 88);
  }
  const std::vector<uint8_t> again = voice::PackFrame(voice::FrameSeq(d), stamp, voice::FrameSinger(d),
                                                      isVoice, pcm, state);
  FUZZ_CHECK(voice::IsFrame(again) && voice::FrameVoice(again) == isVoice);
  FUZZ_CHECK(voice::FrameSeq(again) == voice::FrameSeq(d) && voice::FrameStamp(again) == stamp &&
             voice::FrameSinger(again) == voice::FrameSinger(d));
  if (isVoice && !saturated(pcm)) {
    std::array<int16_t, voice::kFrameSamples> back;
    voice::UnpackFrame(again, back.data());
    FUZZ_CHECK(back == pcm);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> d(data, size);
  fuzz::Bounded(size, [&] {
    checkHello(d);
    checkFrame(d);
    return 0;
  });
  return 0;
}
