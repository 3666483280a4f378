// The stage voice: a stage call's spoken line and the rising sound, played on this PC at given
// instants of the party clock. A line is synthesised on a task of its own while the countdown
// runs and placed on the party clock through an output of this PC's own, opened for stage sounds
// only and closed 4 s after the last one. A line that would sound more than 400 ms late is not
// said: on a room of devices a late voice is an echo; one ready a little late is said whole,
// starting 120 ms from now.
//
// Threads: every Voice operation on its owner's one serial queue (Config::Post), which also runs
// the speech's and the opening's answers and the timers. The output's audio thread calls only
// mixSource::PumpTo.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "stagevoice/speechengine.h"
#include "voice/chunk.h"

namespace palimbrosa::stagevoice {

enum ClipKind { kLineClip = 0, kRiserClip = 1 };

// Sound to be heard from party ms AtMs on, at the output's rate.
struct Clip {
  int Kind = kLineClip;
  double AtMs = 0;
  std::vector<int16_t> PCM;
};

// An open output for stage sounds.
class Out {
 public:
  virtual ~Out() = default;
  virtual bool Alive() = 0;
  virtual int64_t PartyNow() = 0;
  // Sets the clip of its kind, replacing the one before.
  virtual void Play(Clip c) = 0;
  virtual int Rate() = 0;
  virtual void Remove(int kind) = 0;
  // May wait for the audio driver: called on a task of its own.
  virtual void Stop() = 0;
};

using Cancel = std::function<void()>;

struct Config {
  std::shared_ptr<stagevoice::Engine> Engine;  // none: the countdowns are shown, not spoken
  std::function<base::Result<std::shared_ptr<Out>>()> Open;  // on a task of its own
  // Runs a function on the owner's queue; false when the queue is closed.
  std::function<bool(std::function<void()>)> Post;
  // A one-shot timer whose function runs on the owner's queue; the answer cancels it.
  std::function<Cancel(int64_t ms, std::function<void()>)> After;
  std::function<int64_t()> Party;  // the party clock, ms
  std::function<double()> Gain;    // 0..1; none: 1
  std::function<void(const std::string&)> Note;
};

class Voice : public std::enable_shared_from_this<Voice> {
 public:
  static std::shared_ptr<Voice> Make(Config cfg);
  explicit Voice(Config cfg);  // use Make: the tasks it starts hold it weakly

  // Starts the speech engine ahead of the first line.
  void Warm();
  // Opens the output ahead of a possible rising sound, or keeps an open one from now.
  void WarmOut();
  // Says a line at party ms atMs. onEnd runs exactly once (said, dropped, failed or cancelled);
  // onStart when it starts sounding.
  void SayAt(const std::string& text, const std::string& textEn, const std::string& lang,
             int64_t atMs, std::function<void()> onStart, std::function<void()> onEnd);
  void CancelLine();
  // The rising sound from now until party ms endMs, when that is 300 ms to 6 s away.
  void RiserUntil(int64_t endMs);
  void StopRiser();
  // Cancels the line, stops the riser and closes the output.
  void StopAll();
  // StopAll and the engine closed: no more lines.
  void Shutdown();
  bool Failed() const { return failed; }

 private:
  struct line {
    std::function<void()> onEnd;
    bool ended = false;
  };
  using outWaiter = std::function<void(std::shared_ptr<Out>, const std::string& err)>;

  Cancel after(int64_t ms, std::function<void(Voice&)> fn);
  void spoken(int g, const std::shared_ptr<line>& ln, int64_t atMs, std::function<void()> onStart,
              base::Result<Speech> r);
  void ready(int g, const std::shared_ptr<line>& ln, int64_t atMs, std::function<void()> onStart,
             const std::shared_ptr<Out>& o, const std::string& err, const Speech& sp);
  void riserReady(int g, int64_t endMs, const std::shared_ptr<Out>& o,
                  const std::vector<int16_t>& pcm);
  void stopLine();
  void endLine(std::shared_ptr<line> ln);
  void wantOut();
  void opened(int g, base::Result<std::shared_ptr<Out>> r);
  void whenOut(outWaiter fn);
  void keep(int64_t until);
  void closeOut();
  void dropOut();
  double gain() const;
  int64_t partyNow() const;
  void note(const std::string& text) const;

  Config cfg;
  int gen = 0;
  std::shared_ptr<line> cur;
  Cancel lineStart, lineEnd;
  bool lineOn = false;
  bool failed = false;
  bool failNoted = false;
  std::shared_ptr<Out> out;
  bool opening = false;
  int outGen = 0;
  int outFails = 0;
  std::vector<outWaiter> waiters;
  int64_t keepUntil = 0;
  Cancel idle;
  int riserGen = 0;
  bool riserOn = false;
  Cancel riserEnd;
};

// The output's source: the line and the riser mixed into 10 ms chunks on the party clock.
// Set and Clear on the owner's queue; PumpTo on the audio thread, which allocates nothing.
class mixSource : public voice::Source {
 public:
  mixSource(int rate, std::function<void(const voice::Chunk&)> sink);
  void Set(Clip c);
  void Clear(int kind);
  // audio thread.
  void PumpTo(int64_t partyMs) override;
  void ReportUnderrun(int64_t) override {}
  void SetOutputLatencyMs(int64_t) override {}

 private:
  struct slot {
    double atMs = 0;
    std::shared_ptr<const std::vector<int16_t>> pcm;
  };
  using clipPair = std::array<slot, 2>;
  void swap(const std::function<void(clipPair&)>& change);
  bool mixInto(int64_t from, int n, const clipPair& clips);

  std::function<void(const voice::Chunk&)> sink;
  int rate;
  std::atomic<std::shared_ptr<const clipPair>> clips;
  // The audio thread's own.
  bool started = false;
  int64_t base = 0;
  int64_t pos = 0;
  uint64_t seq = 0;
  bool voiced = false;
  std::vector<int16_t> buf;
  std::vector<int32_t> acc;
  voice::Chunk chunk;
};

// Samples from one rate to another through the voice's resampler, scaled by gain when it is
// below 1; none for no samples or a rate below 1.
std::vector<int16_t> toRate(std::span<const int16_t> pcm, int from, int to, double gain);

// This PC's own voice output for stage sounds: its lines say "🔊 stage out". It plays on the
// default output and follows it as it changes; with a sink named, on that sink alone.
base::Result<std::shared_ptr<Out>> OpenNative(std::function<int64_t()> party,
                                              std::function<void(const std::string&)> note,
                                              const std::string& sink = "");

}  // namespace palimbrosa::stagevoice
