// This PC's own voice output: the voice (or the stage voice) written straight to the default
// output device through a low-latency stream, each chunk heard at its party instant. One Output
// per open output: it opens the default device, runs the audio thread that pulls chunks from its
// Source and renders them, follows the default output when the person switches it, opens the
// device again when it vanishes, learns per device how much buffer it needs, and says what it
// does in lines for people.
//
// Threads: Start, Attach, Format, EndpointID, PartyNow, Stats and Stop from any thread; OnChunk
// only from inside the source's PumpTo, on the audio thread. The config's callbacks are called
// on the audio thread and the watch thread and must return at once. No lock is held while they
// run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "voice/chunk.h"
#include "voiceout/clockmap.h"
#include "voiceout/format.h"
#include "voiceout/renderer.h"
#include "voiceout/stream.h"

namespace palimbrosa::voiceout {

struct Config {
  std::function<int64_t()> Party;  // the party clock, ms; required
  // Every line of the output; lines are dropped when empty.
  std::function<void(const std::string&)> OnLine;
  // The buffer target in ms this endpoint ended with before; 0 for none. No learning when empty.
  std::function<double(const std::string& endpoint)> Learned;
  // Told the buffer target when a stream closes.
  std::function<void(const std::string& endpoint, double ms)> OnLearned;
  // Told once when the output stops by itself (never after Stop).
  std::function<void(const std::string& error)> OnFailed;
  // A label for the endpoint in the opening line; "" for none.
  std::function<std::string(const std::string& endpoint)> Name;

  // Seams, each with its default when empty or not positive.
  Opener open;    // openDefault
  Runner thread;  // comThread: the audio thread, each bounded open
  std::function<base::Result<std::string>()> watch;  // defaultEndpointID (watchRun then
                                                     // becomes comThreadPlain)
  Runner watchRun;                                   // the watch loop's thread; a plain thread
  std::chrono::milliseconds watchEvery{0};           // 2 s
  std::chrono::milliseconds moveGap{0};              // 10 s between two moves
  std::chrono::milliseconds startWait{0};            // 8 s for a stream to open
  std::chrono::milliseconds stopWait{0};             // 3 s for the audio thread to let go
  std::chrono::milliseconds lineEvery{0};            // 10 s between two periodic lines
  std::function<void()> pause;                       // between two clock readings: 0.5 ms busy wait
};

class Output;

// Opens the default output and starts the audio thread and the watch loop. Fails with the
// stream's error, or "voiceout: the output did not open in time" after startWait (the stream
// that opens later is closed at once).
base::Result<std::shared_ptr<Output>> Start(Config cfg);

class Output : public std::enable_shared_from_this<Output> {
 public:
  static constexpr int kMaxReopens = 5;
  static constexpr std::chrono::seconds kStuckAfter{3};

  explicit Output(Config cfg);  // use Start
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  voiceout::Format Format() const;
  std::string EndpointID() const;
  // The source to pull from, or null to detach; the audio thread takes it at its next wake-up.
  void Attach(std::shared_ptr<voice::Source> s);
  // audio thread, from inside the source's PumpTo: places one chunk; nothing while no stream is
  // open.
  void OnChunk(const voice::Chunk& c);
  // Party ms now: the device clock mapped to the party's while a stream is open, else the
  // party clock itself.
  int64_t PartyNow() const;
  RendererStats Stats() const;
  // Ends the audio thread, waiting at most stopWait; the device is closed whenever its driver
  // lets go. A second call does nothing more.
  void Stop();

  // The monotonic clock the audio thread's wake-ups are stamped with, ns.
  static int64_t WakeClockNs();
  // Whether the audio thread, last awake at lastWakeNs, has not woken for kStuckAfter by now.
  static bool DriverStuck(int64_t lastWakeNs, int64_t nowNs);

 private:
  friend base::Result<std::shared_ptr<Output>> Start(Config cfg);
  struct lineMark {
    int64_t eventLate = 0, underruns = 0, trims = 0, placed = 0, late = 0;
  };

  void audioLoop(const std::function<void(base::Status)>& started);
  base::Status beginOpened(const Opener& opener, int expectRate);
  base::Status begin();
  base::Status reopen(const std::string& reason, bool counted);
  base::Result<std::unique_ptr<Stream>> boundedOpen();
  void remember();
  void closeStream();
  void watchLoop();
  void fail(const std::string& err);
  void say(const std::string& line) const;
  void sayLine();
  lineMark marks(const RendererStats& s) const;
  void signalDone();
  bool waitDone(std::chrono::milliseconds d);

  Config cfg;
  std::shared_ptr<ClockMap> cmap = std::make_shared<ClockMap>();
  std::atomic<bool> stopReq{false};
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // under doneMu
  std::mutex srcMu;
  std::shared_ptr<voice::Source> srcNext;  // under srcMu
  bool srcDirty = false;                   // under srcMu
  std::atomic<bool> moveReq{false};
  std::atomic<bool> reopening{false};
  std::atomic<int64_t> lastWake{0};  // WakeClockNs of the audio thread's last wake-up; 0 none
  std::atomic<bool> failOnce{false};
  mutable std::mutex mu;
  voiceout::Format format;      // under mu
  std::string id;               // under mu
  std::shared_ptr<Renderer> r;  // under mu
  RendererStats stats;          // under mu
  // The audio thread's own.
  std::shared_ptr<voice::Source> src;
  std::unique_ptr<Stream> stream;
  std::shared_ptr<Renderer> audioR;
  int reopens = 0;
  std::chrono::steady_clock::time_point lastMove{};
  bool moved = false;
  int64_t eventLate = 0;
  lineMark lineFrom;
};

}  // namespace palimbrosa::voiceout
