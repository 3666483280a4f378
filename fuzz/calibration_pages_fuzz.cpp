// The tuning by ear's page messages as a hosting PC reads them: the round's corrections and its
// report ("calAdj"), and the moments this PC heard ("calHeard").
#include "page_pc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  palimbrosa::fuzz::RunPage(palimbrosa::fuzz::ThePc(), data, size, {"calAdj", "calHeard"});
  return 0;
}
