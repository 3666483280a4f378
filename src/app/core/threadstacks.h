// The stacks of every thread of this process, for the crash log: when the window stops answering,
// and when the process dies of a fatal signal. Each other thread is asked by a signal to take its
// own backtrace, so during a dump every thread sees one interrupted system call (EINTR) at most.
#pragma once

#include <cstddef>
#include <string>

namespace palimbrosa::app {

// One block per thread (its id, name and scheduler state, then one frame a line), at most limit
// bytes in all. A thread that does not answer within 200 ms is listed without frames. One dump
// at a time; any thread.
std::string threadStacks(size_t limit);

// Installs the answer to the dump signal and loads the unwinder, neither of which may happen
// inside a signal handler. Once, before a fatal signal can come; later calls do nothing.
void prepareThreadStacks();

// For the handler of the fatal signal sig: the same blocks as threadStacks, the failing thread's
// first, written straight to fd between a "FATAL SIGNAL" and an "END FATAL DUMP" line. Uses only
// async-signal-safe calls (no allocation, no lock), so a broken heap cannot stop it; frames are
// not demangled. Needs prepareThreadStacks. One fatal dump per process: a later call (another
// thread failing meanwhile) writes nothing and answers false.
bool writeFatalStacks(int fd, int sig);

}  // namespace palimbrosa::app
