// MIDI input over RtMidi on the ALSA sequencer. The sequencer shares its ports between clients,
// so no input is ever "in use by another program" here.
#include <RtMidi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/platform.h"

namespace palimbrosa::midi::detail {

namespace {

const char* const kClientName = "Palimbrosa";
const char* const kSeqDevice = "/dev/snd/seq";

std::string errorKind(RtMidiError::Type t) {
  switch (t) {
    case RtMidiError::WARNING:
      return "WARNING";
    case RtMidiError::DEBUG_WARNING:
      return "DEBUG_WARNING";
    case RtMidiError::UNSPECIFIED:
      return "UNSPECIFIED";
    case RtMidiError::NO_DEVICES_FOUND:
      return "NO_DEVICES_FOUND";
    case RtMidiError::INVALID_DEVICE:
      return "INVALID_DEVICE";
    case RtMidiError::MEMORY_ERROR:
      return "MEMORY_ERROR";
    case RtMidiError::INVALID_PARAMETER:
      return "INVALID_PARAMETER";
    case RtMidiError::INVALID_USE:
      return "INVALID_USE";
    case RtMidiError::DRIVER_ERROR:
      return "DRIVER_ERROR";
    case RtMidiError::SYSTEM_ERROR:
      return "SYSTEM_ERROR";
    case RtMidiError::THREAD_ERROR:
      return "THREAD_ERROR";
  }
  return "error " + std::to_string(int(t));
}

// RtMidi's message with its kind, in place of a system result's text.
std::string errorText(const RtMidiError& e) {
  return e.getMessage() + " (" + errorKind(e.getType()) + ")";
}

// RtMidi's thread: its time stamp counts from the previous message, so Deliver stamps its own.
void onMessage(double, std::vector<unsigned char>* message, void* user) {
  if (message == nullptr) return;
  Deliver(uint64_t(reinterpret_cast<uintptr_t>(user)), message->data(), message->size());
}

class AlsaHandle : public Handle {
 public:
  explicit AlsaHandle(std::unique_ptr<RtMidiIn> in) : in_(std::move(in)) {}
  base::Status Close() override {
    try {
      // Closing joins RtMidi's input thread, so no callback runs after it, and none is cancelled
      // under a message that thread is still handing over.
      in_->closePort();
      in_->cancelCallback();
    } catch (const RtMidiError& e) {
      return base::Fail(errorText(e));
    }
    return base::Status::Ok();
  }

 private:
  std::unique_ptr<RtMidiIn> in_;
};

class Alsa : public Platform {
 public:
  base::Result<std::vector<Device>> List() override {
    std::lock_guard lock(mu_);
    if (auto st = lister(); !st) return base::Fail(st.error());
    std::vector<Device> out;
    try {
      const unsigned n = lister_->getPortCount();
      for (unsigned i = 0; i < n && int(i) < kMaxDevices; ++i) {
        out.push_back(Device{int(i), lister_->getPortName(i)});
      }
    } catch (const RtMidiError& e) {
      return base::Fail(unavailable(e));
    }
    return out;
  }

  base::Result<std::unique_ptr<Handle>> Open(const Device& dev, uint64_t instance) override {
    try {
      auto in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName);
      // Port numbers are places in the listing: one that moved since the list was read would
      // open another controller under this one's name.
      if (dev.Id < 0 || unsigned(dev.Id) >= in->getPortCount() ||
          CleanName(in->getPortName(unsigned(dev.Id))) != dev.Name) {
        return base::Fail("no input " + std::to_string(dev.Id) + " named " + dev.Name +
                          " now (INVALID_DEVICE)");
      }
      in->ignoreTypes(true, true, true);
      in->setCallback(&onMessage, reinterpret_cast<void*>(uintptr_t(instance)));
      in->openPort(unsigned(dev.Id), std::string(kClientName) + " input");
      return std::unique_ptr<Handle>(std::make_unique<AlsaHandle>(std::move(in)));
    } catch (const RtMidiError& e) {
      return base::Fail(errorText(e));
    }
  }

  bool Supported() override {
    std::lock_guard lock(mu_);
    return lister().ok();
  }

 private:
  static std::string unavailable(const RtMidiError& e) {
    return "MIDI input is not available on this system (" + e.getMessage() + ")";
  }

  // The one listing client, made when the sequencer first opens. ALSA and RtMidi each print
  // their complaint at every failed try, and the console asks often: while the sequencer's
  // device still does not open, the first try's answer stands.
  base::Status lister() {
    if (lister_) return base::Status::Ok();
    const int fd = ::open(kSeqDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (fd < 0 && !failed_.empty()) return base::Fail(failed_);
    try {
      lister_ = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName);
    } catch (const RtMidiError& e) {
      failed_ = unavailable(e);
      return base::Fail(failed_);
    }
    return base::Status::Ok();
  }

  std::mutex mu_;
  std::unique_ptr<RtMidiIn> lister_;
  std::string failed_;  // why the last try to make the lister failed
};

}  // namespace

Platform& AlsaPlatform() {
  static Alsa alsa;
  return alsa;
}

}  // namespace palimbrosa::midi::detail
