// The radio's page messages as a hosting PC reads them: the auto-DJ switched ("setRadio") and the
// recent songs asked for ("recents").
#include "page_pc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  palimbrosa::fuzz::RunPage(palimbrosa::fuzz::ThePc(), data, size, {"setRadio", "recents"});
  return 0;
}
