// The power facts from the kernel's list of power supplies.
#include <filesystem>
#include <fstream>

#include "power/power.h"

namespace palimbrosa::power {
namespace {

std::string readLine(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}

Status read() {
  Status st;
  std::error_code ec;
  std::filesystem::directory_iterator it(sysPowerSupply, ec);
  if (ec) return st;
  st.Known = true;
  bool mainsOn = false;
  bool mainsOff = false;
  for (const auto& entry : it) {
    const std::string type = readLine(entry.path() / "type");
    if (type == "Mains") {
      const std::string online = readLine(entry.path() / "online");
      mainsOn = mainsOn || online == "1";
      mainsOff = mainsOff || online == "0";
    } else if (type == "Battery") {
      // A device's battery (a mouse's) is no system battery.
      if (readLine(entry.path() / "scope") != "Device" &&
          readLine(entry.path() / "present") != "0") {
        st.HasBattery = true;
      }
    }
  }
  // Unknown counts as not on battery: only mains lines that are all reported off are.
  st.OnBattery = mainsOff && !mainsOn;
  return st;
}

}  // namespace

std::string sysPowerSupply = "/sys/class/power_supply";
std::function<Status()> Read = read;

}  // namespace palimbrosa::power
