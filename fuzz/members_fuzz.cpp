// The member list a member reads from the host's "members" line: any list reads to members whose
// own list reads back to the same members.
#include "lines.h"
#include "wire/member.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;
  const std::vector<wire::Member> members =
      fuzz::Bounded(size, [&] { return wire::MembersFromJSON(wire::OptArray(&*line, "list")); });
  const wire::Object back = fuzz::Reread({{"list", wire::MembersToJSON(members)}});
  FUZZ_CHECK(wire::MembersFromJSON(wire::OptArray(&back, "list")) == members);
  (void)wire::ReadWall(&*line);
  return 0;
}
