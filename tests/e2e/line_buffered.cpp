// A whole-program test that hangs is killed at ctest's time-out, and what it printed until then is
// the only clue to where it stood. Into a pipe stdout is buffered by the block, and the kill
// throws the block away: every line goes out as it is printed instead.
#include <cstdio>

namespace {
const int kLineBuffered = std::setvbuf(stdout, nullptr, _IOLBF, 0);
}  // namespace
