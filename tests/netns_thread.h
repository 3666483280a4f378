// Runs a piece of a test inside a network namespace made with `ip netns add`: on a thread of its
// own that enters the namespace first, so every socket it opens, and every thread it starts,
// lives there while the rest of the test stays outside.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace palimbrosa::testing {

inline void RunInNetns(const std::string& name, const std::function<void()>& fn) {
  std::thread inside([&] {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "the namespace's handle";
    const int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    ASSERT_EQ(rc, 0) << "setns: " << strerror(errno);
    fn();
  });
  inside.join();
}

}  // namespace palimbrosa::testing
