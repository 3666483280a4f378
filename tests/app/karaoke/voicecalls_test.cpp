// What the karaoke side gives the voice objects: the record lines of the audio threads, which
// never wait and say how many they lost, and the listener's gain by this PC's "here" level.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/karaoke/nativeout.h"
#include "app/karaoke/voicecalls.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace voicecalls_test {

// Checks four small pieces of the voice side by direct calls, with no App running: the learned
// output delays kept in Settings, the bounded queue of record lines, the gain for this PC's
// listener and the page message made from a chunk. What is learned goes in through voiceOutLearn
// and is read back through voiceOutLearned and Settings::Read. The queue is filled by note and
// emptied by drain, which also tells the losses.
TEST(VoiceCalls, TheOutputsLearnedTargetsAreKeptPerEndpointByTheTable) {
  struct Case {
    const char* name;
    std::string endpoint;
    double ms;
    double want;  // what voiceOutLearned answers afterwards
  };
  const std::vector<Case> cases = {
      {"kept to 0.1 ms", "speakers", 14.26, 14.3},
      {"200 ms is the most", "speakers", 200, 200},
      {"above 200 ms is ignored", "speakers", 200.05, 0},
      {"0 is ignored", "speakers", 0, 0},
      {"an empty endpoint is ignored", "", 14, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    voiceOutLearn(s, c.endpoint, c.ms);
    EXPECT_DOUBLE_EQ(voiceOutLearned(s, c.endpoint), c.want);
  }

  // The table has room for 16 endpoints; sink0 to sink15 fill it with 10 to 25 ms.
  Settings full;
  for (int i = 0; i < 16; i++)
    voiceOutLearn(full, "sink" + std::to_string(i), 10 + i);
  // sink3 held 13 ms. Learning it again replaces the value in place, and the last check shows that
  // the later seventeenth endpoint did not push it out.
  voiceOutLearn(full, "sink3", 30);
  size_t kept = 0;
  full.Read([&](const SettingsFields& f) { kept = f.VoiceOutLearned.size(); });
  EXPECT_EQ(kept, 16u) << "a known endpoint takes no other's place";
  voiceOutLearn(full, "headset", 12.5);
  full.Read([&](const SettingsFields& f) { kept = f.VoiceOutLearned.size(); });
  EXPECT_EQ(kept, 16u) << "a seventeenth drops one other";
  EXPECT_DOUBLE_EQ(voiceOutLearned(full, "headset"), 12.5);
  EXPECT_DOUBLE_EQ(voiceOutLearned(full, "sink3"), 30);
}

TEST(VoiceCalls, AFullRecordQueueDropsLinesAndSaysHowMany) {
  rtLines rt;
  // 256 lines fit: numbers 0 to 255 are kept and the last 44 are lost, so drain writes 256 lines
  // and one warning, 257 in all.
  for (int i = 0; i < 300; ++i)
    rt.note("PARTY", "🔊 line " + std::to_string(i));
  std::vector<std::pair<std::string, std::string>> written;
  rt.drain([&](const std::string& ch, const std::string& l) { written.emplace_back(ch, l); });
  ASSERT_EQ(written.size(), 257u);
  EXPECT_EQ(written[0], (std::pair<std::string, std::string>{"PARTY", "🔊 line 0"}));
  EXPECT_EQ(written[255].second, "🔊 line 255");
  EXPECT_EQ(
      written[256],
      (std::pair<std::string, std::string>{
          "WARN", "🔊 44 record lines from the audio thread were dropped (the record was busy)"}));
  written.clear();
  rt.note("PARTY", "🔊 again");
  rt.drain([&](const std::string& ch, const std::string& l) { written.emplace_back(ch, l); });
  EXPECT_EQ(written.size(), 1u) << "the drops are told once";
}

TEST(VoiceCalls, TheListenersGainFollowsHowLoudThisPCVoicesTheSinger) {
  struct Case {
    int level;
    bool out;
    bool speech;
    double factor;
    double gain;
    bool counted;
  };
  // Level 0, 1 or 2 gives 1, 0.5 or 0. In speech mode that is multiplied by the factor, 0.5 * 0.3
  // = 0.15, and held to 2 at most, so 1 * 3.0 becomes 2.
  for (const Case c :
       {Case{0, false, false, 0.3, 1.0, true}, Case{1, false, false, 0.3, 0.5, true},
        Case{2, false, false, 0.3, 0.0, false}, Case{0, true, false, 0.3, 0.0, false},
        Case{1, false, true, 0.3, 0.15, true}, Case{0, false, true, 3.0, 2.0, true}}) {
    // Packs the row into one number: level 1 in speech mode reads 101.
    SCOPED_TRACE(c.level * 100 + c.out * 10 + c.speech);
    const hereVoice h = voiceHereGain(c.level, c.out, c.speech, c.factor);
    EXPECT_DOUBLE_EQ(h.gain, c.gain);
    EXPECT_EQ(h.counted, c.counted);
  }
  EXPECT_NEAR(voiceHereGain(1, false, true, kSpeechVoiceFactor).gain, 0.2506, 5e-5)
      << "half in speech mode, 3 dB down";
}

TEST(VoiceCalls, AChunkReachesThePageAsLittleEndianSamplesAndASilentOneWithout) {
  voice::Chunk voiced;
  voiced.Seq = 41;
  voiced.AtMs = 1234.5;
  voiced.Samples = 3;
  voiced.PCM = {1, -2, 0x1234};
  voiced.DelayMs = 180;
  voiced.Stamp = 77;
  voice::Chunk silent;
  silent.Seq = 42;
  silent.Restart = true;
  silent.Rate = 48000;
  // A silent chunk still has a length, so n is 160 beside an empty pcm.
  silent.Samples = 160;
  struct Case {
    const voice::Chunk& chunk;
    const char* want;
  };
  // 01 00 | FE FF | 34 12 in base64.
  for (const Case& c :
       {Case{voiced, R"({"at":1234.5,"delay":180,"m":"voiceChunk","n":3,"pcm":"AQD+/zQS",)"
                     R"("rate":16000,"restart":false,"seq":41,"stamp":77})"},
        Case{silent, R"({"at":0,"delay":0,"m":"voiceChunk","n":160,"pcm":"","rate":48000,)"
                     R"("restart":true,"seq":42,"stamp":0})"}})
    EXPECT_EQ(wire::Encode(voiceChunkMessage(c.chunk)), c.want);
}

}  // namespace voicecalls_test
}  // namespace palimbrosa::app
