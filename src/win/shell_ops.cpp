// Opening links and folders on the desktop: links in the person's browser (xdg-open), a file
// shown in the file manager (its D-Bus interface, else the folder opened with xdg-open).
#include <systemd/sd-bus.h>

#include <filesystem>
#include <thread>

#include "win/launch.h"
#include "win/window.h"

namespace palimbrosa::win {
namespace {

std::string fileUri(const std::string& absPath) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absPath) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool showInFileManager(const std::string& absPath) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string uri = fileUri(absPath);
  int r = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", &err, &reply, "ass", 1,
                             uri.c_str(), "");
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

}  // namespace

void Window::OpenExternal(const std::string& url) {
  // Only web links: never a file, a script or a custom scheme handed to the desktop.
  if (url.rfind("https://", 0) != 0) return;
  launchSeam({"xdg-open", url});
}

void Window::ShowInFolder(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec || !std::filesystem::exists(abs, ec)) return;
  // The bus call may wait for a file manager to start: not on the caller's thread.
  std::thread([abs = abs.lexically_normal().string()] {
    if (showInFileManager(abs)) return;
    launchSeam({"xdg-open", std::filesystem::path(abs).parent_path().string()});
  }).detach();
}

}  // namespace palimbrosa::win
