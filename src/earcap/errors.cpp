/*
 * Puts the matching error kind at the front of a PulseAudio failure's text, where Is looks for it,
 * and tells which failures make another set-up try pointless.
 */
#include "earcap/errors.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include <fmt/format.h>

#include "earcap/earcap.h"

namespace palimbrosa::earcap::detail {

std::string comError::Error() const {
  return fmt::format("earcap: {}: {}", op, pa_strerror(code));
}

std::string classify(const comError& e) {
  std::string_view kind;
  switch (e.code) {
    case PA_ERR_ACCESS:
      kind = ErrPrivacy;
      break;
    case PA_ERR_NOENTITY:
      kind = ErrNoMicrophone;
      break;
    case PA_ERR_KILLED:
      kind = ErrMicGone;
      break;
    case PA_ERR_BUSY:
      kind = ErrExclusive;
      break;
    default:
      return e.Error();
  }
  return fmt::format("{}: {}", kind, e.Error());
}

// A missing source is not final by its kind; the two connection codes have no kind and are matched
// by number.
bool final(const std::string& err, int code) {
  return Is(err, ErrPrivacy) || Is(err, ErrExclusive) || Is(err, ErrMicGone) ||
         code == PA_ERR_CONNECTIONREFUSED || code == PA_ERR_CONNECTIONTERMINATED;
}

}  // namespace palimbrosa::earcap::detail
