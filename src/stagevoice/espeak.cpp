// The speech engine's platform half over libespeak-ng. The library keeps one synthesiser for the
// whole process, so every engine's speech thread takes one process-wide lock around its calls.
// The first engine to open starts the library, which then stays up until the process exits:
// espeak-ng 1.51 hangs on the first line after a second espeak_Initialize in one process.
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "stagevoice/speechengine.h"

namespace palimbrosa::stagevoice {
namespace {

std::mutex espeakMu;  // every call into the library
int espeakRate = 0;   // under espeakMu: the library's sample rate; 0 until it started

// At exit, unless a speech thread that was given up still holds the library.
void terminateAtExit() {
  std::unique_lock lk(espeakMu, std::try_to_lock);
  if (lk.owns_lock()) espeak_Terminate();
}

// What one synthesis gathers; the callback finds it through the event's user data.
struct gathered {
  std::vector<uint8_t> bytes;
};

int onSamples(short* wav, int n, espeak_EVENT* events) {
  if (!events || !events->user_data || !wav || n <= 0) return 0;
  auto* g = static_cast<gathered*>(events->user_data);
  const size_t room = kMaxAudioBytes - std::min(kMaxAudioBytes, g->bytes.size());
  const size_t take = std::min(room, size_t(n) * 2);
  const auto* b = reinterpret_cast<const uint8_t*>(wav);
  g->bytes.insert(g->bytes.end(), b, b + take);
  return 0;
}

// mbrola voices need the separate mbrola program and its voice files, which this PC has not.
bool usable(const espeak_VOICE& v) {
  return v.name && v.identifier && std::strncmp(v.identifier, "mb/", 3) != 0;
}

voiceInfo infoOf(const espeak_VOICE& v) {
  voiceInfo i;
  const char* l = v.languages;
  size_t len = 0;
  if (l)  // pairs of a priority byte and a name, ended by a zero priority
    while (l[len] != 0)
      len += 2 + std::strlen(l + len + 1);
  i.langs = voiceLanguages(std::string_view(l ? l : "", len));
  i.name = v.name;
  i.id = v.identifier;
  return i;
}

class espeakPlatform : public Platform {
 public:
  base::Result<std::vector<voiceInfo>> Open(voiceInfo& def) override {
    std::lock_guard lk(espeakMu);
    if (espeakRate == 0) {
      const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
      if (rate <= 0) return base::Fail("espeak_Initialize failed (" + std::to_string(rate) + ")");
      espeakRate = rate;
      espeak_SetSynthCallback(onSamples);
      std::atexit(terminateAtExit);
    }
    // One listing per language: the voices of every language are found, however many a
    // language has, and the list stays within 64.
    constexpr size_t kCap = 64, kPerLanguage = kCap / kLanguages.size();
    std::vector<voiceInfo> voices;
    for (std::string_view code : kLanguages) {
      espeak_VOICE wanted{};
      const std::string name(code);
      wanted.languages = name.c_str();
      const espeak_VOICE** list = espeak_ListVoices(&wanted);
      size_t taken = 0;
      for (; list && *list && taken < kPerLanguage; list++) {
        if (!usable(**list)) continue;
        const std::string id = (*list)->identifier;
        if (std::any_of(voices.begin(), voices.end(),
                        [&](const voiceInfo& v) { return v.id == id; }))
          continue;
        voices.push_back(infoOf(**list));
        taken++;
      }
    }
    // The default voice is English's first; espeak-ng has no other notion of a default.
    for (const voiceInfo& v : voices)
      if (v.speaks("en")) {
        def = v;
        break;
      }
    if (def.id.empty()) {
      if (voices.empty()) return base::Fail("no voices installed");
      def = voices.front();
    }
    return voices;
  }

  base::Result<rendered> Render(const voiceInfo& voice, const std::string& text) override {
    std::lock_guard lk(espeakMu);
    if (espeak_SetVoiceByName(voice.id.c_str()) != EE_OK)
      return base::Fail("espeak_SetVoiceByName(" + voice.id + ") failed");
    gathered g;
    // Plain UTF-8: no SSML and no phoneme input, so a singer's name is read as it is written.
    const espeak_ERROR e = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                        espeakCHARS_UTF8, nullptr, &g);
    if (e != EE_OK) return base::Fail("espeak_Synth failed (" + std::to_string(int(e)) + ")");
    rendered r;
    r.bytes = std::move(g.bytes);
    r.rate = espeakRate;
    return r;
  }

  // The library stays up for the next engine (see above).
  void End() override {}
};

}  // namespace

std::unique_ptr<Platform> NewEspeakPlatform() {
  return std::make_unique<espeakPlatform>();
}

}  // namespace palimbrosa::stagevoice
