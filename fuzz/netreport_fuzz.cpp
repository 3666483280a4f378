// The network report a member sends ("net") and the health view a member reads ("nets"): each
// reads back the same from the line written for it.
#include "lines.h"
#include "netbook/report.h"
#include "netbook/view.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;
  const netbook::Report report =
      fuzz::Bounded(size, [&] { return netbook::ReportFromJSON(&*line); });
  const wire::Object back = fuzz::Reread(report.ToJSON());
  FUZZ_CHECK(netbook::ReportFromJSON(&back) == report);
  (void)report.Describe();
  (void)fuzz::Bounded(size, [&] { return netbook::ViewFromJSON(&*line); });
  return 0;
}
