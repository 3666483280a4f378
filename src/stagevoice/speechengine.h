// The speech engine: a stage call's line in the person's language becomes mono 16-bit samples.
// One speech thread owns the platform's synthesiser for its whole life; callers hand it one line
// at a time and wait at most a limit (6 s) for the thread to take the line and again for its
// answer. A thread that took a line and did not answer in time is given up for the rest of the
// session: every later line fails at once.
//
// The portable half lives here (the language table, the voice choice, reading rendered audio,
// the hand-off with its limits); the platform half is a Platform, espeak-ng's in espeak.cpp.
//
// Threads: Warm, Speak and Close from any thread (Speak blocks its caller up to twice the
// limit); the Platform only on the speech thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace palimbrosa::stagevoice {

// The errors every engine answers with, word for word: the stage voice tells them apart.
inline constexpr std::string_view kNoEngine = "no speech engine";
inline constexpr std::string_view kNotReady = "the speech engine was not ready for the line";
inline constexpr std::string_view kStuck = "the speech engine stopped answering";
inline constexpr std::string_view kBadForm = "the line came back in a form this PC cannot play";
inline constexpr std::string_view kSaidNothing = "the voice said nothing";

// Rendered audio is capped at 4 MiB (about 95 s at 22050 Hz mono).
inline constexpr size_t kMaxAudioBytes = 4 * 1024 * 1024;

// The page's language codes a line may be asked in; any other code counts as English.
inline constexpr std::array<std::string_view, 11> kLanguages = {"en", "fr", "es", "pt", "hi", "zh",
                                                                "ja", "ko", "th", "vi", "ru"};

// A spoken line: mono samples at Rate, the language actually spoken, the voice's name ("" the
// default voice).
struct Speech {
  std::vector<int16_t> PCM;
  int Rate = 0;
  std::string Lang;
  std::string Voice;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Ends the speech thread once its line is done; later lines fail with kNoEngine.
  virtual void Close() = 0;
  virtual base::Result<Speech> Speak(const std::string& text, const std::string& textEn,
                                     const std::string& lang) = 0;
  // Starts the speech thread ahead of the first line; later calls do nothing.
  virtual void Warm() = 0;
};

// One installed voice: the page codes it speaks (in its own order, no repeats), its name for
// people, and the platform's handle for it.
struct voiceInfo {
  std::vector<std::string> langs;
  std::string name;
  std::string id;
  bool speaks(std::string_view code) const;
};

// The page codes of a voice's language list as espeak-ng gives it: pairs of a priority byte and
// a NUL-ended language name, the list ended by a zero priority. A name speaks a code when it
// equals it or begins with it and "-" ("cmn" also counts as "zh").
std::vector<std::string> voiceLanguages(std::string_view list);

// The voice for a page code (an unknown code counts as "en"): index -1 is the default voice.
// matched says whether it speaks the code; when not, it speaks English if any voice does.
struct picked {
  int index = -1;
  bool matched = false;
};
picked pickVoice(const voiceInfo& def, const std::vector<voiceInfo>& voices, std::string_view code);

// Rendered audio as samples: a WAVE file (read by wavData) or bare little-endian PCM of the given
// form. Only 16-bit mono or stereo is taken; stereo is folded to mono.
struct pcmAudio {
  std::vector<int16_t> samples;
  int rate = 0;
};
base::Result<pcmAudio> pcmFrom(std::span<const uint8_t> bytes, int rate, int channels, int bits);
struct wavBlock {
  std::span<const uint8_t> data;
  int rate = 0;
  int channels = 0;
  int bits = 0;
};
base::Result<wavBlock> wavData(std::span<const uint8_t> bytes);

// What a platform renders: raw bytes of the given form (pcmFrom reads them).
struct rendered {
  std::vector<uint8_t> bytes;
  int rate = 0;
  int channels = 1;
  int bits = 16;
};

// The platform's synthesiser, used only on the speech thread.
class Platform {
 public:
  virtual ~Platform() = default;
  // Starts the synthesiser and lists its voices; the default voice goes to def. An error is a
  // sentence ending the thread.
  virtual base::Result<std::vector<voiceInfo>> Open(voiceInfo& def) = 0;
  // Says text with the voice, into memory.
  virtual base::Result<rendered> Render(const voiceInfo& voice, const std::string& text) = 0;
  // Lets the synthesiser go; after a successful Open only.
  virtual void End() = 0;
};

struct EngineConfig {
  std::function<std::unique_ptr<Platform>()> platform;
  std::function<void(const std::string&)> note;  // one log line
  std::string facility = "espeak-ng";            // the engine's name in the notes
  std::chrono::milliseconds limit{6000};         // each of the two waits of a line
};

// The engine over a platform; starts nothing until Warm or the first Speak.
std::shared_ptr<Engine> NewEngine(EngineConfig cfg);
// The engine over espeak-ng (espeak.cpp), noting to note.
std::shared_ptr<Engine> NewEspeakEngine(std::function<void(const std::string&)> note);
std::unique_ptr<Platform> NewEspeakPlatform();

// A duration as the notes write it: "6s", "250ms", "1.5s".
std::string durationText(std::chrono::milliseconds d);

}  // namespace palimbrosa::stagevoice
