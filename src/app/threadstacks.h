// The stacks of every thread of this process, for the crash log when the window stops
// answering. Each other thread is asked by a signal to take its own backtrace, so during a dump
// every thread sees one interrupted system call (EINTR) at most.
#pragma once

#include <cstddef>
#include <string>

namespace palimbrosa::app {

// One block per thread (its id, name and scheduler state, then one frame a line), at most limit
// bytes in all. A thread that does not answer within 200 ms is listed without frames. One dump
// at a time; any thread.
std::string threadStacks(size_t limit);

}  // namespace palimbrosa::app
