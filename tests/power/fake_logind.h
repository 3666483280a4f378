// A private D-Bus with a fake systemd-logind on it: it records every Inhibit call and hands out
// one end of a pipe per inhibitor, so a test sees when the inhibitor is let go.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace palimbrosa::power::testing {

// The constructor starts only the bus; a test that skips Serve gets a bus without logind. Once
// serving, onInhibit runs on the serving thread while the test reads from its own, so calls_ is
// guarded by mu_, and the flags are atomic.
class FakeLogind {
 public:
  struct Call {
    std::string what, who, why, mode;
    int keep;  // our end of the inhibitor's pipe
  };

  FakeLogind() {
    char tmpl[] = "/tmp/palimbrosa-bus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    address_ = "unix:path=" + dir_ + "/bus";
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + address_};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> av;
    for (auto& a : args)
      av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, av.data(), environ);
    // The spawn returns before the daemon listens, so this waits for its socket, at most 500 × 10
    // ms = 5 s.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ + "/bus"); ++i)
      usleep(10000);
    // sd-bus reads this variable when it opens the system bus, which brings the code under test
    // here.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~FakeLogind() {
    // The serving thread must have ended before calls_ is walked without the lock.
    Stop();
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    for (Call& c : calls_)
      close(c.keep);
    std::filesystem::remove_all(dir_);
  }

  // Serves org.freedesktop.login1 until Stop.
  bool Serve() {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address_.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return false;
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", vtable, this);
    // The name is taken after the object is in place, so a client that sees the name also finds
    // Inhibit.
    if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return false;
    serving_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        // The wait is at most 20 ms (20000 µs), so the loop notices stop_ soon even on a quiet
        // bus.
        if (r == 0) sd_bus_wait(bus_, 20000);
      }
    });
    return true;
  }
  void Stop() {
    // The thread is joined before the bus it uses is closed. A second call does nothing more,
    // which the destructor relies on. stop_ stays set, so the object can't serve again.
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Whether the client still holds the inhibitor of call i.
  bool held(size_t i) {
    // No events are asked for, as poll reports errors and hang-ups anyway: the write end shows
    // POLLERR once the last read end is closed. The index must be below the number of calls.
    pollfd p = {calls()[i].keep, 0, 0};
    poll(&p, 1, 0);
    return !(p.revents & (POLLERR | POLLHUP));
  }
  bool waitReleased(size_t i, int ms = 5000) {
    for (int w = 0; w < ms && held(i); w += 10)
      usleep(10000);
    return !held(i);
  }
  std::atomic<bool> refuse{false};

 private:
  static int onInhibit(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* f = static_cast<FakeLogind*>(self);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    // A refused call returns before it is recorded, so calls() holds granted ones only.
    if (f->refuse) {
      return sd_bus_error_set(err, "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
    }
    int fds[2];
    pipe2(fds, O_CLOEXEC);
    {
      std::lock_guard lock(f->mu_);
      f->calls_.push_back({what, who, why, mode, fds[1]});
    }
    int r = sd_bus_reply_method_return(m, "h", fds[0]);
    // The reply carries its own duplicate. Were this read end left open, held() would stay true
    // after the client let go.
    close(fds[0]);
    return r;
  }

  std::string dir_, address_;
  pid_t daemon_ = -1;
  sd_bus* bus_ = nullptr;
  std::thread serving_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace palimbrosa::power::testing
