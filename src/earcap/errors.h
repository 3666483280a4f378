// The sound server's failures as the capture's error kinds, so that a caller can tell the person
// what to do (the microphone denied, missing, gone, taken) and log the rest as it is.
#pragma once

#include <string>

namespace palimbrosa::earcap::detail {

// One failed call to the sound server: the operation and its PulseAudio error code (PA_ERR_…).
struct comError {
  std::string op;
  int code = 0;

  // "earcap: <op>: <PulseAudio's text for code>"
  std::string Error() const;
};

// The error's text: the kind's sentence wrapped around the comError where the code has a kind,
// else the comError alone.
std::string classify(const comError& e);

// Whether an error ends the stream's set-up tries at once: no other try could do better.
bool final(const std::string& err, int code);

}  // namespace palimbrosa::earcap::detail
