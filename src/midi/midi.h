// MIDI input from DJ controllers: the device list, opening and closing an input, and the
// callback that files each channel message into the input's ring. Nothing is ever sent to a
// controller.
//
// Threads: List, Open, Close and Supported on any task (Open and Close take the package lock);
// the callback (Deliver) on the system's input thread, without lock or allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "midi/ring.h"

namespace palimbrosa::midi {

// At most this many inputs are open at once, one a slot.
constexpr int kSlots = 4;
// At most this many devices are listed.
constexpr int kMaxDevices = 32;
// A device name keeps at most this many characters.
constexpr int kMaxName = 32;

struct Device {
  int Id = 0;        // the system's input number, 0..31
  std::string Name;  // cleaned
  bool operator==(const Device&) const = default;
};

// What an opened input gives back: anything that closes.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Status Close() = 0;
};

namespace detail {
class Handle;
}

// An input opened by Open, in its slot until closed.
class Port : public Closer {
 public:
  Port(Device dev, std::unique_ptr<detail::Handle> handle, int slot);
  // Closes when still open.
  ~Port() override;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Stops the input's messages and closes it; nothing when already closed. A close that fails
  // keeps the slot claimed, its late messages falling into the slot's spare ring, and the slot
  // stays out of use for the rest of the process.
  base::Status Close() override;

  const Device& dev() const { return dev_; }
  int slot() const { return slot_; }
  bool open() const;

 private:
  Device dev_;
  std::unique_ptr<detail::Handle> handle_;  // null once closed
  int slot_;
};

// The MIDI system as the application holds it: the program's is midiOS(); tests give fakes.
class midiSystem {
 public:
  virtual ~midiSystem() = default;
  virtual base::Result<std::vector<Device>> List() = 0;
  // The ring receives the input's channel messages; the system keeps it alive as long as
  // anything may still write to it.
  virtual base::Result<std::unique_ptr<Closer>> Open(const Device& dev,
                                                     std::shared_ptr<Ring> ring) = 0;
  virtual bool Supported() = 0;
};

// The inputs listed now, at most kMaxDevices, names cleaned.
base::Result<std::vector<Device>> List();
// Opens the device into the first free slot; its messages go to ring.
base::Result<std::unique_ptr<Port>> Open(const Device& dev, std::shared_ptr<Ring> ring);
// Whether this system offers MIDI input at all.
bool Supported();
// List, Open and Supported above as one midiSystem.
std::shared_ptr<midiSystem> midiOS();

// The printable characters of a name in order, U+FFFD and control characters left out, at most
// kMaxName kept, white space trimmed; "MIDI input" when nothing is left.
std::string CleanName(std::string_view raw);

// The callback: one message from the input whose instance (slot | claim << 4) the system was
// given at open. Only channel messages (status 0x80..0xEF) of the instance that holds its slot
// now reach the ring, stamped with the ms since that input opened (CLOCK_MONOTONIC).
void Deliver(uint64_t instance, const unsigned char* bytes, size_t n) noexcept;

}  // namespace palimbrosa::midi
