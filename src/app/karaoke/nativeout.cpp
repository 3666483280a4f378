/*
 * Connects the karaoke side to this PC's voice output and remembers a buffer target per output
 * device. openNativeOutput starts a voiceout::Output and wraps it in an adapter that forwards the
 * calls, while a failed start is passed on as its error. voiceOutLearn and voiceOutLearned write
 * and read the targets in the settings.
 */
#include "app/karaoke/nativeout.h"

#include <cmath>
#include <utility>

#include "voiceout/stream.h"

namespace palimbrosa::app {
namespace {

constexpr size_t kLearnedEndpoints = 16;

class voiceOutAdapter final : public nativeOutput {
 public:
  explicit voiceOutAdapter(std::shared_ptr<voiceout::Output> o) : out(std::move(o)) {}
  void Attach(std::shared_ptr<voice::Source> s) override { out->Attach(std::move(s)); }
  voiceout::Format Format() const override { return out->Format(); }
  void OnChunk(const voice::Chunk& c) override { out->OnChunk(c); }
  int64_t PartyNow() const override { return out->PartyNow(); }
  voiceout::RendererStats Stats() const override { return out->Stats(); }
  void Stop() override { out->Stop(); }

 private:
  std::shared_ptr<voiceout::Output> out;
};

}  // namespace

std::function<bool()> nativeOutSupported = [] { return voiceout::Supported(); };

nativeOpener openNativeOutput =
    [](voiceout::Config cfg) -> base::Result<std::shared_ptr<nativeOutput>> {
  base::Result<std::shared_ptr<voiceout::Output>> o = voiceout::Start(std::move(cfg));
  if (!o) return base::Fail(o.error());
  return std::shared_ptr<nativeOutput>(std::make_shared<voiceOutAdapter>(std::move(*o)));
};

double voiceOutLearned(const Settings& s, const std::string& endpoint) {
  double ms = 0;
  s.Read([&](const SettingsFields& f) {
    if (auto it = f.VoiceOutLearned.find(endpoint); it != f.VoiceOutLearned.end()) ms = it->second;
  });
  return ms;
}

void voiceOutLearn(Settings& s, const std::string& endpoint, double ms) {
  // Written as a negated range so that NaN is refused too.
  if (endpoint.empty() || !(ms > 0 && ms <= 200)) return;
  s.Update([&](SettingsFields& f) {
    std::map<std::string, double>& m = f.VoiceOutLearned;
    // The entry dropped is the one whose id sorts first, not the oldest; a known endpoint is
    // updated without dropping one.
    if (!m.contains(endpoint) && m.size() >= kLearnedEndpoints) m.erase(m.begin());
    // 12.34 is kept as 12.3.
    m[endpoint] = std::round(ms * 10) / 10;
  });
}

}  // namespace palimbrosa::app
