// The DJ's page messages as the DJ reads them on a hosting PC with a crate: the crate's
// ("djOpts", "djScan", "djPlay", ...), the DJ set's ("djFx", "djMix", "djJump"), the console's
// ("djcLoad", "djcLive", "midiMap", ...) and the decoding guard's ("djDecode"), each whole.
#include "page_pc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  palimbrosa::fuzz::RunPage(palimbrosa::fuzz::ThePc(), data, size,
                            {"djAddFiles", "djOpen", "djOpts", "djPlay", "djQueue", "djQueueAll",
                             "djRemove", "djScan", "djFx", "djJump", "djMix", "djc?", "djcLive",
                             "djcLoad", "djcOpen", "djcPlay", "djcSeek", "midiMap", "midiOpen",
                             "djDecode"});
  return 0;
}
