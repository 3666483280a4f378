#include "app/speakers.h"

namespace palimbrosa::app {

namespace {

constexpr int kSpeakersFormFactor = 1;

}  // namespace

bool isBuiltInSpeakers(const audioout::Output& out) {
  if (!out.OK || out.FormFactor != kSpeakersFormFactor) return false;
  // A portable speaker also calls itself speakers; its bus gives it away.
  return out.Enumerator != "USB" && out.Enumerator != "BTHENUM";
}

bool builtInSpeakersNow() {
  base::Result<audioout::Output> out = audioout::Default();
  return out.ok() && isBuiltInSpeakers(*out);
}

seam<std::function<bool()>> ownSpeakersSeam{builtInSpeakersNow};

}  // namespace palimbrosa::app
