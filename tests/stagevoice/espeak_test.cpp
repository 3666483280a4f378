// The speech engine over the real espeak-ng: a line becomes samples, each page language finds
// its voice where espeak-ng has one, and a name is read as plain text.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "stagevoice/speechengine.h"

namespace palimbrosa::stagevoice {
namespace espeak_test {

// Whether the espeak-ng program lists a voice for the code.
bool espeakListsVoice(const std::string& code) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("espeak-ng --voices=" + code).c_str(), "r"),
                                          pclose);
  if (!p) return false;
  std::array<char, 512> line{};
  int rows = 0;
  while (fgets(line.data(), line.size(), p.get()))
    if (std::string(line.data()).find(" mb/") == std::string::npos) rows++;
  return rows > 1;  // the first row is the header
}

struct espeakRig {
  std::vector<std::string> notes;
  std::shared_ptr<Engine> engine =
      NewEspeakEngine([this](const std::string& l) { notes.push_back(l); });
  ~espeakRig() { engine->Close(); }
};

TEST(EspeakEngine, ALineBecomesSpeechWithItsVoice) {
  espeakRig rig;
  base::Result<Speech> sp = rig.engine->Speak("Put your hands together for Ana!", "", "en");
  ASSERT_TRUE(sp.ok()) << sp.error();
  EXPECT_EQ(sp->Rate, 22050);
  EXPECT_EQ(sp->Lang, "en");
  EXPECT_FALSE(sp->Voice.empty());
  EXPECT_GT(sp->PCM.size(), 22050u / 2) << "less than half a second for a whole sentence";
  ASSERT_FALSE(rig.notes.empty());
  EXPECT_EQ(rig.notes.front().rfind("🎤 stage voice: the speech engine (espeak-ng) is ready — ", 0),
            0u)
      << rig.notes.front();
}

TEST(EspeakEngine, EachPageLanguageSpeaksItselfWhereEspeakHasAVoice) {
  espeakRig rig;
  for (std::string_view code : kLanguages) {
    const std::string c(code);
    base::Result<Speech> sp = rig.engine->Speak("123", "123", c);
    ASSERT_TRUE(sp.ok()) << c << ": " << sp.error();
    EXPECT_EQ(sp->Lang, espeakListsVoice(c) ? c : "en") << c;
    EXPECT_FALSE(sp->PCM.empty()) << c;
  }
}

TEST(EspeakEngine, ANameIsReadAsWrittenNotAsPhonemesOrMarkup) {
  espeakRig rig;
  base::Result<Speech> written = rig.engine->Speak("[[h@'loU]] <b>", "", "en");
  base::Result<Speech> hello = rig.engine->Speak("hello", "", "en");
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_TRUE(hello.ok()) << hello.error();
  EXPECT_NE(written->PCM, hello->PCM);
  EXPECT_GT(written->PCM.size(), hello->PCM.size()) << "the brackets and the b are said too";
}

}  // namespace espeak_test
}  // namespace palimbrosa::stagevoice
