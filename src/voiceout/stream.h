// The platform stream under this PC's own voice output, as the renderer and the output see it:
// the operations of a low-latency playback stream on the default output device, whatever serves
// them. The PulseAudio layer (pulse_stream.cpp) is the program's; tests give fakes.
//
// Threads: a stream is opened on one thread and then used only by the audio thread, except
// Now100ns, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "voiceout/format.h"

namespace palimbrosa::voiceout {

// Where the device clock stands: frames played, and the Now100ns reading it belongs to.
struct DevicePosition {
  double Frames = 0;
  int64_t At100ns = 0;
  bool OK = false;  // false: the stream has no reading (yet)
};

// What the renderer needs of a stream.
class Device {
 public:
  virtual ~Device() = default;
  // The device buffer the stream was granted, frames.
  virtual int BufferFrames() const = 0;
  virtual voiceout::Format Format() const = 0;
  // Any thread: the monotonic clock in 100 ns units.
  virtual int64_t Now100ns() const = 0;
  // Frames queued in the stream and not yet taken by the device.
  virtual base::Result<int> Padding() = 0;
  // The device's period, frames.
  virtual int PeriodFrames() const = 0;
  virtual DevicePosition Position() = 0;
  // The stream's latency as read at open, 100 ns units.
  virtual int64_t StreamLatency100ns() const = 0;
  // Queues mono samples, one a frame.
  virtual base::Status Write(std::span<const float> samples) = 0;
};

// The whole stream the output opens, begins, waits on and closes.
class Stream : public Device {
 public:
  // Safe on a partly opened stream and more than once; nothing but Close after it.
  virtual void Close() = 0;
  // The endpoint's id (the sink's name).
  virtual std::string ID() const = 0;
  // The description line: format, period, buffer, latency and how long the open took.
  virtual std::string Info() const = 0;
  // Queues frames of silence, at most BufferFrames.
  virtual base::Status Prefill(int frames) = 0;
  // The device starts taking frames.
  virtual base::Status Start() = 0;
  // Waits up to timeoutMs for the device to ask for more: true when it asked, false on the
  // time-out.
  virtual base::Result<bool> Wait(int timeoutMs) = 0;
};

using Opener = std::function<base::Result<std::unique_ptr<Stream>>()>;
// Runs work on a thread of its own and returns at once.
using Runner = std::function<void(std::function<void()> work)>;

// A stream call's failure: "voiceout: " + the call + ": " + the sound server's text for code.
base::Error streamError(const std::string& call, int code);
// The codes by which a stream call says the device is gone: the stream failed or was ended (the
// sink went away under it), the connection to the server was lost, or the sink is not there.
int goneStreamCode();
int goneContextCode();
int goneSinkCode();
// Whether err is a stream call's failure that says the output device is gone.
bool DeviceGone(const std::string& err);

// ---- the PulseAudio layer (pulse_stream.cpp) ----
// Opens a corked playback stream on the server's default sink in the sink's own format; the
// default opener.
base::Result<std::unique_ptr<Stream>> openDefault();
// The same on the sink of that name, whichever is the default; the default's when name is empty.
base::Result<std::unique_ptr<Stream>> openSink(const std::string& name);
// Runs work on a new thread that asks for real-time priority (rtkit, else SCHED_FIFO) and goes on
// without it when refused.
void comThread(std::function<void()> work);
// The same without asking for priority: the watch loop's runner.
void comThreadPlain(std::function<void()> work);
// The default sink's name now; empty when there is none.
base::Result<std::string> defaultEndpointID();
// This build has its own voice output on this PC.
bool Supported();

}  // namespace palimbrosa::voiceout
