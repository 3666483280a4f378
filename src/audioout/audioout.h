// Which device is the desktop's default output for sound right now: where this PC's sound comes
// out decides much of its delay (built-in speakers, wired headphones, a Bluetooth speaker and a
// display's audio each add their own). On Linux the answer is the sound server's default sink,
// read over the PulseAudio client API (PipeWire's pulse server answers it too). The numbers and
// names of form factors and buses are the ones the party's timing rules are written for.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace palimbrosa::audioout {

struct Output {
  std::string Id;          // the sink's name, stable across restarts: the sound path's key
  std::string Name;        // the sink's description, for people
  int FormFactor = -1;     // see FormFactorName; -1 when the server does not say
  std::string Enumerator;  // the bus: "USB", "BTHENUM", "HDAUDIO", ...; empty when not said
  bool OK = false;         // a default output was found and read
  std::string Bus;         // the bus in the sound server's own word ("pci", "usb", "bluetooth",
                           // ...), at most 64 bytes; empty when not said
};

// Blocks until the server answered (at most about 5 s). A device: OK true. No default output at
// all: OK false and no error. A failure (no server, a broken answer): an error. Any thread, also
// several at once: each call has its own connection.
base::Result<Output> Default();

// "Speakers", "Headphones", ...; "none" for -1; "form factor 42" for a number it does not know.
std::string FormFactorName(int f);

namespace detail {
// The form factor from the sink's device.form_factor property, else from its active port's name;
// -1 when neither says.
int formFactorOf(std::string_view formFactor, std::string_view activePort);
// The bus name from the sink's device.bus property, at most 64 bytes.
std::string enumeratorOf(std::string_view bus);
}  // namespace detail

}  // namespace palimbrosa::audioout
