// mDNS messages from the LAN: the message decoder and its name reader stay within the work
// bound (the name budget and the pointer checks hold), and the answer book fed what decodes
// keeps its size and only usable entries.
#include "discovery/mdns.h"
#include "discovery/mdnsbook.h"
#include "fuzzing.h"

using namespace palimbrosa;
using namespace palimbrosa::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view msg = fuzz::AsText(data, size);
  base::Result<dnsMessage> m = fuzz::Bounded(size, [&] { return decodeMessage(msg); });
  (void)headerSaysResponse(msg);
  // A name may start anywhere a record points at.
  for (size_t at = 12; at < size && at < 64; ++at)
    (void)fuzz::Bounded(size, [&] { return readName(msg, at); });
  if (!m.ok()) return 0;
  mdnsBook book;
  book.take(*m);
  FUZZ_CHECK(book.instances() <= kBookInstances);
  book.each([](const std::string& instance, const IPv4&, int port) { FUZZ_CHECK(port > 0); });
  return 0;
}
