// The speech engine's portable half over a fake platform: the voices' languages, the choice of
// voice and text, rendered audio read as samples, and the two limits of a line with the stuck
// rule.
#include "stagevoice/speechengine.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palimbrosa::stagevoice {
namespace speechengine_test {

using namespace std::chrono_literals;

// Each case is a raw voice list: one leading byte, then a name ended by a zero byte. A region is
// cut off and a language is reported once, so en-gb and en together give a single "en", and cmn
// with zh-yue a single "zh". A three-letter name such as enx is not taken for "en" and adds
// nothing.
TEST(SpeechEngine, VoiceLanguagesArePageCodes) {
  struct Case {
    std::string list;
    std::vector<std::string> want;
  };
  // The lengths are passed by hand because the lists hold zero bytes, where a plain C string would
  // end. The literals are split after each \x05 because a hex escape takes in every hex digit that
  // follows: "\x05en" written as one literal would swallow the e.
  const std::vector<Case> cases = {
      {std::string("\x05"
                   "en-gb\0\x02"
                   "en\0\0",
                   12),
       {"en"}},
      {std::string("\0", 1), {}},
      {"", {}},
      {std::string("\x05"
                   "cmn\0\x05"
                   "zh-yue\0\0",
                   13),
       {"zh"}},
      {std::string("\x05"
                   "pt-br\0\x05"
                   "enx\0\x05"
                   "fr\0\0",
                   16),
       {"pt", "fr"}},
      {std::string("\x05"
                   "en",
                   3),
       {"en"}},  // a list cut short is read as far as it goes
  };
  for (const Case& c : cases)
    EXPECT_EQ(voiceLanguages(c.list), c.want) << ::testing::PrintToString(c.list);
}

// Writes each value as two bytes, low byte first, in two's complement: 300 becomes 2C 01 and -2
// becomes FE FF. Bits above the sixteenth are dropped.
std::vector<uint8_t> le16s(std::initializer_list<int> v) {
  std::vector<uint8_t> b;
  for (int s : v) {
    b.push_back(uint8_t(s & 0xFF));
    b.push_back(uint8_t((s >> 8) & 0xFF));
  }
  return b;
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b.push_back(uint8_t(v >> (8 * i)));
}

// The size field counts the body alone. An odd body gets one zero byte after it that the size
// leaves out, so {1, 2, 3} is stored with size 3 but takes four bytes.
std::vector<uint8_t> chunk(const std::string& id, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> b(id.begin(), id.end());
  put32(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2) b.push_back(0);
  return b;
}

// Builds the 16-byte PCM form of the fmt body. The byte rate and the block size are derived from
// the arguments: two channels at 8000 Hz and 16 bits give 32000 bytes a second and 4 bytes a
// block.
std::vector<uint8_t> fmtBody(int channels, int rate, int bits) {
  std::vector<uint8_t> f = le16s({1, channels});
  put32(f, uint32_t(rate));
  put32(f, uint32_t(rate * channels * bits / 8));
  auto rest = le16s({channels * bits / 8, bits});
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

// The RIFF size covers the "WAVE" mark and the chunks, but not the eight bytes of "RIFF" and the
// size itself.
std::vector<uint8_t> wave(const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
  for (const auto& c : chunks)
    body.insert(body.end(), c.begin(), c.end());
  std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
  put32(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(SpeechEngine, RenderedAudioBecomesMonoSamples) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // What the caller says of bare samples. The WAVE rows pass zeros, so a right answer there can
    // come only from the file's own header.
    int rate, channels, bits;
    std::vector<int16_t> want;  // empty: refused as a form this PC cannot play
    int wantRate;
  };
  // Stereo is averaged, and the sum needs more than 16 bits: 32767 + 32767 is 65534, halved to
  // 32767. The half is cut toward zero, so -3 and 0 give -1, not -2. In the LIST row a reader that
  // skipped three bytes without the pad would start the next chunk id one byte early.
  const std::vector<Case> cases = {
      {"bare mono", le16s({1, -2, 300}), 22050, 1, 16, {1, -2, 300}, 22050},
      {"bare stereo at the limits", le16s({32767, 32767, -3, 0}), 22050, 2, 16, {32767, -1}, 22050},
      {"a WAVE file",
       wave({chunk("fmt ", fmtBody(1, 16000, 16)), chunk("data", le16s({5, 6}))}),
       0,
       0,
       0,
       {5, 6},
       16000},
      {"an odd chunk before fmt, skipped with its pad",
       wave({chunk("LIST", {1, 2, 3}), chunk("fmt ", fmtBody(2, 8000, 16)),
             chunk("data", le16s({10, 20}))}),
       0,
       0,
       0,
       {15},
       8000},
      {"data before fmt",
       wave({chunk("data", le16s({5, 6})), chunk("fmt ", fmtBody(1, 16000, 16))}),
       0,
       0,
       0,
       {},
       0},
      {"24-bit",
       wave({chunk("fmt ", fmtBody(1, 16000, 24)), chunk("data", {1, 2, 3})}),
       0,
       0,
       0,
       {},
       0},
      {"bare 24-bit", {1, 2, 3}, 22050, 1, 24, {}, 0},
      {"bare three channels", le16s({1, 2, 3}), 22050, 3, 16, {}, 0},
  };
  for (const Case& c : cases) {
    base::Result<pcmAudio> a = pcmFrom(c.bytes, c.rate, c.channels, c.bits);
    if (c.want.empty()) {
      ASSERT_FALSE(a.ok()) << c.what;
      EXPECT_EQ(a.error(), kBadForm) << c.what;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.what << ": " << a.error();
    EXPECT_EQ(a->samples, c.want) << c.what;
    EXPECT_EQ(a->rate, c.wantRate) << c.what;
  }
}

// A platform of the test's making: its voices, a record of what it was asked to say, and gates
// that hold the opening or the rendering until the test lets them go.
struct fakeSide {
  // Guards said, which the fake writes while rendering and the tests read. The other fields have
  // no lock, so a test sets them before its first Speak or Warm.
  std::mutex mu;
  std::vector<std::string> said;  // voice name: text
  // A default-made future means no gate, which is why valid() is asked before waiting. Once its
  // promise is set a gate stays open for every later wait.
  std::shared_future<void> openGate, renderGate;
  std::vector<voiceInfo> voices;
  voiceInfo def;
};

class fakePlatform : public Platform {
 public:
  explicit fakePlatform(std::shared_ptr<fakeSide> s) : s(std::move(s)) {}
  base::Result<std::vector<voiceInfo>> Open(voiceInfo& def) override {
    if (s->openGate.valid()) s->openGate.wait();
    def = s->def;
    return s->voices;
  }
  base::Result<rendered> Render(const voiceInfo& voice, const std::string& text) override {
    // The wait comes before the lock, so a held rendering does not keep a test from reading what
    // was said.
    if (s->renderGate.valid()) s->renderGate.wait();
    std::lock_guard lk(s->mu);
    s->said.push_back(voice.name + ": " + text);
    return rendered{le16s({7, 8}), 22050, 1, 16};
  }
  void End() override {}

 private:
  std::shared_ptr<fakeSide> s;
};

// The engine over the fake platform, with its notes collected. The note callback points into the
// rig, so the destructor closes the engine before any member goes, and the engine, declared last,
// is released before notes and mu.
struct engineRig {
  std::shared_ptr<fakeSide> side = std::make_shared<fakeSide>();
  std::mutex mu;
  std::vector<std::string> notes;
  std::shared_ptr<Engine> engine;

  explicit engineRig(std::chrono::milliseconds limit = 6000ms) {
    side->def = {{"en"}, "English", "en"};
    EngineConfig c;
    // The factory holds its own share of side rather than the rig, so a platform still held at a
    // gate keeps valid data after the rig is gone.
    c.platform = [s = side] { return std::make_unique<fakePlatform>(s); };
    c.note = [this](const std::string& l) {
      std::lock_guard lk(mu);
      notes.push_back(l);
    };
    c.limit = limit;
    engine = NewEngine(c);
  }
  ~engineRig() { engine->Close(); }
  size_t notesWith(const std::string& part) {
    std::lock_guard lk(mu);
    return size_t(std::count_if(notes.begin(), notes.end(),
                                [&](const std::string& n) { return n.find(part) != n.npos; }));
  }
};

// No Portuguese voice is listed, so the default voice speaks, not the other English one, and Lang
// reports the language really used. The English text is preferred, and the original is said when
// that is empty.
TEST(SpeechEngine, ALanguageWithoutAVoiceIsSaidInEnglish) {
  struct Case {
    const char* what;
    std::string textEn;
    std::string wantSaid;
  };
  const std::vector<Case> cases = {
      {"the English text", "Welcome Ana", "English: Welcome Ana"},
      {"no English text: the Portuguese one", "", "English: Bem-vinda Ana"},
  };
  for (const Case& c : cases) {
    engineRig rig;
    rig.side->voices = {rig.side->def, {{"en"}, "English (America)", "en-us"}};
    // The 14 bytes include a zero after "Bem-vinda". It must be gone from what the platform is
    // given, since the expected text has only the space there.
    base::Result<Speech> sp = rig.engine->Speak(std::string("Bem-vinda\0 Ana", 14), c.textEn, "pt");
    ASSERT_TRUE(sp.ok()) << c.what << ": " << sp.error();
    EXPECT_EQ(sp->Lang, "en") << c.what;
    EXPECT_EQ(sp->PCM, (std::vector<int16_t>{7, 8})) << c.what;
    std::lock_guard lk(rig.side->mu);
    EXPECT_EQ(rig.side->said, std::vector<std::string>{c.wantSaid}) << c.what;
  }
}

TEST(SpeechEngine, AVoiceOfTheLanguageIsPickedBeforeTheDefault) {
  engineRig rig;
  rig.side->voices = {rig.side->def, {{"pt"}, "Portuguese", "pt"}};
  base::Result<Speech> sp = rig.engine->Speak("Bem-vinda Ana", "Welcome Ana", "pt");
  ASSERT_TRUE(sp.ok()) << sp.error();
  EXPECT_EQ(sp->Lang, "pt");
  EXPECT_EQ(sp->Voice, "Portuguese");
  // The count of one also pins that readiness is noted once, with the voices in the platform's
  // order.
  EXPECT_EQ(rig.notesWith("🎤 stage voice: the speech engine (espeak-ng) is ready — 2 voice(s): "
                          "English (en), Portuguese (pt); the default English"),
            1u);
}

// The error of saying "hello", or "" when it was said.
std::string helloError(engineRig& rig) {
  base::Result<Speech> sp = rig.engine->Speak("hello", "hello", "en");
  return sp.ok() ? "" : sp.error();
}

// The gate holds the opening beyond the 150 ms limit, so the line is never taken up. That fails
// this one line with kNotReady, and the same engine says the next once the opening is let through.
TEST(SpeechEngine, ALineNotTakenInTimeFailsWithoutGivingTheEngineUp) {
  engineRig rig(150ms);
  std::promise<void> open;
  rig.side->openGate = open.get_future().share();
  EXPECT_EQ(helloError(rig), kNotReady);
  open.set_value();
  EXPECT_EQ(helloError(rig), "");
  EXPECT_EQ(rig.notesWith("did not answer"), 0u);
}

// Here the opening succeeds and the rendering hangs, so the line was taken but not answered within
// the limit. That is final: the second call fails with kStuck although the gate is open by then,
// and the giving up is noted once.
TEST(SpeechEngine, ALineTakenAndNotAnsweredGivesTheEngineUpForTheSession) {
  engineRig rig(150ms);
  std::promise<void> render;
  rig.side->renderGate = render.get_future().share();
  EXPECT_EQ(helloError(rig), kStuck);
  render.set_value();  // the answer comes now, too late: the engine stays given up
  EXPECT_EQ(helloError(rig), kStuck);
  EXPECT_EQ(rig.notesWith("🎤 stage voice: the speech engine (espeak-ng) did not answer in 150ms — "
                          "no more lines this session"),
            1u);
  // Whole seconds are written in seconds, while the 150 ms limit above stays in milliseconds.
  EXPECT_EQ(durationText(6000ms), "6s");
}

TEST(SpeechEngine, AClosedEngineHasNoMoreLines) {
  engineRig rig;
  rig.side->voices = {rig.side->def};
  // The first line must succeed, so that the later failure can be put down to the close. The rig's
  // destructor closes the engine again, so Close has to bear a second call.
  ASSERT_TRUE(rig.engine->Speak("one", "one", "en").ok());
  rig.engine->Close();
  base::Result<Speech> sp = rig.engine->Speak("two", "two", "en");
  ASSERT_FALSE(sp.ok());
  EXPECT_EQ(sp.error(), kNoEngine);
}

// The note callback reaches into the engine's owner: a synthesiser that finishes opening after the
// owner closed the engine notes nothing into it.
TEST(SpeechEngine, ASynthesiserOpeningAfterCloseNotesNothing) {
  engineRig rig;
  rig.side->voices = {rig.side->def};
  std::promise<void> open;
  rig.side->openGate = open.get_future().share();
  rig.engine->Warm();
  // Close has to return while the opening is still held, because the gate is let go only on the
  // next line.
  rig.engine->Close();
  open.set_value();
  // The thread ends once it sees the close; nothing else tells this test when it did.
  for (int i = 0; i < 50; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.notesWith("is ready"), 0u);
}

}  // namespace speechengine_test
}  // namespace palimbrosa::stagevoice
