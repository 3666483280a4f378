// Staying awake through systemd-logind: Inhibit("sleep") while the PC must stay up, and
// Inhibit("idle") while its screen must stay on. Each inhibitor lasts as long as we hold the
// descriptor logind gave us.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "power/power.h"

namespace palimbrosa::power {
namespace {

std::mutex mu;
sd_bus* bus = nullptr;  // opened on first need; closed when nothing is held
int sleepFd = -1;       // the system inhibitor, or -1
int idleFd = -1;        // the screen inhibitor, or -1

std::string busError(int r, const sd_bus_error& e) {
  if (e.message) return e.message;
  return std::strerror(-r);
}

// Takes one inhibitor; its descriptor, or the error.
base::Result<int> inhibit(const char* what) {
  if (!bus) {
    // DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus (tests run a private one).
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
      bus = nullptr;
      return base::Fail(std::string("no system bus: ") + std::strerror(-r));
    }
  }
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss",
                             what, "Palimbrosa", kReason, "block");
  if (r < 0) {
    std::string text = "logind refused (" + std::string(what) + "): " + busError(r, err);
    sd_bus_error_free(&err);
    return base::Fail(text);
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  int kept = r >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  sd_bus_message_unref(reply);
  if (kept < 0) return base::Fail(std::string("logind gave no inhibitor (") + what + ")");
  return kept;
}

base::Status change(int& fd, bool want, const char* what, const char* label) {
  if (want == (fd >= 0)) return {};
  if (!want) {
    close(fd);
    fd = -1;
    return {};
  }
  base::Result<int> got = inhibit(what);
  if (!got.ok()) return base::Fail(std::string(label) + got.error());
  fd = got.value();
  return {};
}

}  // namespace

base::Status Awake(bool system, bool display) {
  std::lock_guard lock(mu);
  if (!bus && !system && !display) return {};
  std::string errors;
  if (base::Status s = change(sleepFd, system, "sleep", "the system request: "); !s.ok()) {
    errors = s.error();
  }
  if (base::Status s = change(idleFd, display, "idle", "the screen request: "); !s.ok()) {
    errors += (errors.empty() ? "" : "\n") + s.error();
  }
  if (sleepFd < 0 && idleFd < 0 && bus) {
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
  if (!errors.empty()) return base::Fail(errors);
  return {};
}

base::Status FullSpeed(bool) {
  return base::Fail(kUnsupported);
}

}  // namespace palimbrosa::power
