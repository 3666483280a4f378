// The watch of the default output while this PC is in a party: a read at once and every few
// seconds (and when the page says the devices changed), one read in flight at a time, and every
// reading handled in order on the karaoke work queue, where a reading of an older watch is
// dropped.
#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/listening/listening.h"
#include "app/party/party.h"
#include "app/timing/timing.h"
#include "jrt/text.h"
#include "livesync/jsem.h"
#include "power/power.h"
#include "voice/singerlead.h"

namespace palimbrosa::app {

namespace {

constexpr int kSpeakers = 1;

// A reading that names an output; a failed read or an output without an id says nothing.
bool usable(const base::Result<audioout::Output>& r) {
  return r.ok() && r->OK && !r->Id.empty();
}

// The first n characters of UTF-8 text, never cutting one in two.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; i < s.size() && chars < n; ++chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

void watchStop::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool watchStop::wait(int64_t ms, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, stop, std::chrono::milliseconds(ms), [this] { return closed_; }) &&
         !stop.stop_requested();
}

std::string shortRoute(std::string_view id) {
  if (id.empty()) return "?";
  if (size_t at = id.rfind("}.{"); at != std::string_view::npos && id.size() - (at + 3) >= 8)
    return std::string(id.substr(at + 3, 8));
  return firstChars(id, 14);
}

std::string endpointLabel(const audioout::Output& o) {
  std::string name(jrt::Trim(livesync::guardText(o.Name, 80)));
  return name.empty() ? audioout::FormFactorName(o.FormFactor) : name;
}

std::string outputFactsOf(const audioout::Output& o) {
  std::string bus = livesync::guardText(o.Enumerator, 24);
  return " (" + audioout::FormFactorName(o.FormFactor) + " on " +
         (bus.empty() ? "a bus it does not name" : bus) + ")";
}

void outRun::renewLocked(std::shared_ptr<watchStop> next) {
  if (stop) stop->close();
  stop = std::move(next);
  gen++;
  watching = stop != nullptr;
  known = false;
  earHeld = false;
  if (watching)
    routeHold.emplace();
  else
    routeHold.reset();
  pmTell = false;
  movedKey.clear();
}

void Timing::outWatchStart() {
  auto ws = std::make_shared<watchStop>();
  {
    std::lock_guard lock(out->mu);
    out->renewLocked(ws);
  }
  app.go("the sound path", [this, ws](std::stop_token st) {
    do {
      outRead();
    } while (ws->wait(outEveryMs.load(), st));
  });
}

void Timing::outWatchStop() {
  std::lock_guard lock(out->mu);
  out->renewLocked(nullptr);
}

void Timing::outReadNow() {
  bool on = false;
  {
    std::lock_guard lock(out->mu);
    on = out->watching;
  }
  if (on) outRead();
}

void Timing::outRead() {
  // The read task keeps the watch by its own reference: the landing may come after a party
  // ended, and then finds an older generation.
  std::shared_ptr<outRun> o = out;
  bool idle = false;
  if (!o->reading.compare_exchange_strong(idle, true)) {
    o->again.store(true);
    return;
  }
  int64_t gen = 0;
  {
    std::lock_guard lock(o->mu);
    gen = o->gen;
  }
  app.go("the sound path's read", [this, o, gen](std::stop_token) {
    base::Result<audioout::Output> r = readOutput();
    app.karQ.post([this, gen, r] { outLanded(gen, r); });
    o->reading.store(false);
    if (o->again.exchange(false)) outRead();
  });
}

base::Result<audioout::Output> Timing::readOutput() {
  std::shared_ptr<const outProbe> p = out->probe.load();
  try {
    return p && *p ? (*p)() : audioout::Default();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("the output could not be read: {}", e.what()));
  } catch (...) {
    return base::Fail("the output could not be read: a failure that is not a std::exception");
  }
}

void Timing::setOutProbe(outProbe probe) {
  out->probe.store(probe ? std::make_shared<const outProbe>(std::move(probe)) : nullptr);
}

void Timing::outProbeFix() {
  if (!out->probe.load()) out->probe.store(std::make_shared<const outProbe>(audioout::Default));
}

void Timing::outAppStart(std::stop_token) {
  base::Result<audioout::Output> r = readOutput();
  if (!usable(r)) return;
  app.post([this, o = *r] {
    bool watching = false;
    {
      std::lock_guard lock(out->mu);
      watching = out->watching;
    }
    if (!watching) reconcileSoundPath(o);
  });
}

void Timing::outLanded(int64_t gen, const base::Result<audioout::Output>& r) {
  if (!usable(r)) return;
  const audioout::Output& o = *r;
  // The watch reads the default output all party long, a listening PC's too: the karaoke
  // side's own output names its device by the last of these.
  app.kar.lastOut.store(std::make_shared<const audioout::Output>(o));
  const bool recording = app.listening().earRecording();
  bool first = false, changed = false;
  std::string heldNote;
  audioout::Output old;
  {
    std::lock_guard lock(out->mu);
    if (gen != out->gen || !out->watching) return;
    first = !out->known;
    changed = out->known && o.Id != out->cur.Id;
    if (changed && recording) {
      // A Bluetooth headset that opens its microphone switches profile and reads as another
      // output for a while: not a move while the ear records.
      if (!out->earHeld) {
        heldNote = "🎧 this PC's output reads " + endpointLabel(o) + " [" + shortRoute(o.Id) +
                   "] while its ear records (a Bluetooth headset's hands-free switch?) — not a "
                   "move until the window is over";
      }
      out->earHeld = true;
    } else {
      out->earHeld = false;
      old = out->cur;
      out->cur = o;
      out->known = true;
    }
  }
  if (!heldNote.empty()) app.rec->Note("SYNC", heldNote);
  if (changed && recording) return;
  if (first) {
    app.rec->Note("SYNC", "🔊 this PC's sound plays through " + endpointLabel(o) + " [" +
                              shortRoute(o.Id) + "]" + outputFactsOf(o));
    reconcileSoundPath(o);
    app.partyFacet().syncRestBoost();
  } else if (changed) {
    soundPathMoved(old, o);
    app.partyFacet().syncRestBoost();
  } else if (isOwnSpeakers(old, true) != isOwnSpeakers(o, true)) {
    app.partyFacet().syncRestBoost();
  }
}

bool Timing::isOwnSpeakers(const audioout::Output& o, bool known) {
  if (!known || !o.OK || o.FormFactor != kSpeakers ||
      voice::BusOf(o.Enumerator) != voice::kBusHdaudio)
    return false;
  const power::Status p = app.karaoke().powerNow();
  return p.Known && p.HasBattery;
}

std::string Timing::tunePathLocked() {
  std::lock_guard lock(out->mu);
  return out->watching && out->known ? out->cur.Id : "";
}

bool Timing::takePathMovedTell() {
  std::lock_guard lock(out->mu);
  return std::exchange(out->pmTell, false);
}

void Timing::clearRouteHoldLocked() {
  std::lock_guard lock(out->mu);
  if (out->routeHold) out->routeHold->clear();
}

}  // namespace palimbrosa::app
