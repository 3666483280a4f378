// A stopped Scanner is finished: a Stop that comes before Start keeps it from ever scanning.
#include <gtest/gtest.h>

#include <atomic>

#include "discovery/scanner.h"

namespace palimbrosa::discovery {
namespace scanner_finished_test {

struct Quiet : FoundListener {
  void OnFound(const std::string&, const std::string&, int) override {}
  void OnScanQuiet() override {}
};

TEST(ScannerFinished, StopBeforeStartOpensNothing) {
  Quiet l;
  std::atomic<int> clockReads{0};
  ScannerHooks hooks;
  // A start reads the scan's clock for its timeline; a scanner that never starts reads none.
  hooks.clock = [&] { return static_cast<int64_t>(++clockReads); };
  {
    Scanner s(&l, nullptr, hooks);
    s.Stop();
    s.Start();
  }
  EXPECT_EQ(clockReads.load(), 0);
}

}  // namespace scanner_finished_test
}  // namespace palimbrosa::discovery
