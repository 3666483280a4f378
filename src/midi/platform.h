// The platform under the slot table: how inputs are listed, opened and closed. The program's is
// the ALSA sequencer's (alsa.cpp); tests put a fake in its place.
//
// Threads: Open and Close are called under the package lock; List and Supported on any task.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "midi/midi.h"

namespace palimbrosa::midi::detail {

// One opened input of the platform.
class Handle {
 public:
  virtual ~Handle() = default;
  // After an ok close no callback of this handle runs any more. After a failed one the handle
  // is kept (never destroyed) since it may still call back.
  virtual base::Status Close() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Devices with raw names, at most kMaxDevices; the error text is the whole sentence.
  virtual base::Result<std::vector<Device>> List() = 0;
  // Starts calling Deliver(instance, ...) for each message of the device.
  virtual base::Result<std::unique_ptr<Handle>> Open(const Device& dev, uint64_t instance) = 0;
  virtual bool Supported() = 0;
};

// The platform in use: the ALSA sequencer's unless a test put another in place.
Platform& CurrentPlatform();
// Puts p in place (null: the ALSA sequencer's again) and gives back the one it replaced.
Platform* SetPlatform(Platform* p);
// The ALSA sequencer's platform.
Platform& AlsaPlatform();

}  // namespace palimbrosa::midi::detail
