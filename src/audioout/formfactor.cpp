/*
 * Turns what a sound server tells about an output into fixed numbers and names. formFactorOf maps
 * the form factor property, or failing that the active port's name, to a number from the enum or
 * -1, and FormFactorName turns such a number into text. enumeratorOf separately maps a bus name to
 * an enumerator name. The functions keep no state, so they may be called in any order.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "audioout/audioout.h"

namespace palimbrosa::audioout {

namespace {

// The values are also the indexes into the table in FormFactorName, so a change here must be
// matched there.
enum : int {
  kRemoteNetworkDevice = 0,
  kSpeakers = 1,
  kLineLevel = 2,
  kHeadphones = 3,
  kMicrophone = 4,
  kHeadset = 5,
  kHandset = 6,
  kUnknownDigitalPassthrough = 7,
  kSPDIF = 8,
  kDigitalAudioDisplayDevice = 9,
  kUnknownFormFactor = 10,
};

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

std::string FormFactorName(int f) {
  static constexpr std::array<const char*, 11> names = {"RemoteNetworkDevice",
                                                        "Speakers",
                                                        "LineLevel",
                                                        "Headphones",
                                                        "Microphone",
                                                        "Headset",
                                                        "Handset",
                                                        "UnknownDigitalPassthrough",
                                                        "SPDIF",
                                                        "DigitalAudioDisplayDevice",
                                                        "UnknownFormFactor"};
  if (f == -1) return "none";
  // Numbers beyond the table still get a text: 11 gives "form factor 11".
  if (f >= 0 && f < static_cast<int>(names.size())) return names[static_cast<size_t>(f)];
  return "form factor " + std::to_string(f);
}

namespace detail {

int formFactorOf(std::string_view formFactor, std::string_view activePort) {
  static constexpr std::array<std::pair<std::string_view, int>, 13> byProperty = {{
      {"internal", kSpeakers},
      {"speaker", kSpeakers},
      {"portable", kSpeakers},
      {"car", kSpeakers},
      {"headphone", kHeadphones},
      {"headset", kHeadset},
      {"hands-free", kHeadset},
      {"handset", kHandset},
      {"microphone", kMicrophone},
      {"webcam", kMicrophone},
      {"tv", kDigitalAudioDisplayDevice},
      {"hifi", kLineLevel},
      {"computer", kUnknownFormFactor},
  }};
  // A property that is present decides alone: an unlisted value gives kUnknownFormFactor and the
  // port is not looked at. The match is exact, case included.
  if (!formFactor.empty()) {
    for (const auto& [name, f] : byProperty) {
      if (formFactor == name) return f;
    }
    return kUnknownFormFactor;
  }
  // Built-in cards rarely carry the property; their active port tells the jack or the display.
  std::string port(activePort);
  // The cast to unsigned char matters, since std::tolower is undefined for negative char values.
  std::transform(port.begin(), port.end(), port.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The first matching substring wins, so the order of these tests counts:
  // "analog-output-headphones" passes the first two and gives 3.
  if (contains(port, "hdmi") || contains(port, "displayport")) return kDigitalAudioDisplayDevice;
  if (contains(port, "iec958") || contains(port, "spdif")) return kSPDIF;
  if (contains(port, "headphone")) return kHeadphones;
  if (contains(port, "headset")) return kHeadset;
  if (contains(port, "speaker")) return kSpeakers;
  if (contains(port, "lineout") || contains(port, "line-out")) return kLineLevel;
  return -1;
}

std::string enumeratorOf(std::string_view bus) {
  // The timing rules know buses by the names a Windows PC gives them; Bluetooth in particular is
  // recognised by its "BTH" start.
  if (bus == "bluetooth") return "BTHENUM";
  if (bus == "pci") return "HDAUDIO";
  // A long name is cut to 64 bytes first; "usb" becomes "USB" and an empty bus stays empty.
  std::string out(bus.substr(0, 64));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace detail

}  // namespace palimbrosa::audioout
