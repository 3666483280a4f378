// The queue a member reads from the host's "queue" line, and one queue item alone: what is read
// is written so that reading it again gives the same items.
#include "lines.h"
#include "wire/queue_item.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;
  if (const std::optional<wire::QueueItem> item =
          fuzz::Bounded(size, [&] { return wire::QueueItemFromJSON(&*line); })) {
    const wire::Object back = fuzz::Reread(item->ToJSON());
    FUZZ_CHECK(wire::QueueItemFromJSON(&back) == item);
  }
  const std::vector<wire::QueueItem> items =
      fuzz::Bounded(size, [&] { return wire::QueueFromJSON(wire::OptArray(&*line, "list")); });
  const wire::Object back = fuzz::Reread({{"list", wire::QueueToJSON(items)}});
  FUZZ_CHECK(wire::QueueFromJSON(wire::OptArray(&back, "list")) == items);
  return 0;
}
