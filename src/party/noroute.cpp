/*
 * Tests an errno for a missing route; refusals, timeouts and 0 give false.
 */
#include "party/noroute.h"

#include <cerrno>

namespace palimbrosa::party {

bool noRouteErr(int err) {
  return err == ENETDOWN || err == ENETUNREACH || err == EHOSTUNREACH;
}

}  // namespace palimbrosa::party
