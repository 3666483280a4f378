// The console's MIDI inputs: the switch, the start task that opens the inputs and pumps their
// messages to the page, the relisting that finds controllers plugged in or freed, and the learnt
// map kept in the settings.
#include "app/dj/midi.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include "app/app.h"
#include "app/core/settings.h"
#include "app/core/watchdog.h"
#include "app/dj/dj.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

seam<std::function<bool(std::stop_token, int64_t)>> midiPace{
    [](std::stop_token st, int64_t ms) { return detail::waitOrStop(st, ms); }};

// Closing is final: closed_ never goes back, so a later wait returns at once. The waiters are
// woken after the lock is let go, so they do not wake just to block on it.
void midiSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool midiSignal::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// The condition is checked under the lock before and after sleeping, so a close that came first is
// not missed and a spurious wake-up does not end the wait.
bool midiSignal::waitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [&] { return closed_; });
}

namespace {

std::shared_ptr<midi::midiSystem> midiSys() {
  return midiSysSeam.get();
}

// Devices 0 "Pad" and 1 "Deck" give "0=Pad;1=Deck;". The order counts too, so the same devices
// listed differently are taken as a change and reopened.
std::string midiKey(const std::vector<midi::Device>& list) {
  std::string key;
  for (const midi::Device& d : list)
    key += fmt::format("{}={};", d.Id, d.Name);
  return key;
}

// Closes the inputs taken out of a run; a close that fails leaves its slot to the package.
void midiCloseAll(std::vector<std::shared_ptr<midiIn>>& ins) {
  for (const std::shared_ptr<midiIn>& in : ins)
    if (in->port) (void)in->port->Close();
  ins.clear();
}

wire::Object midiOff() {
  return {{"m", "midiDevs"}, {"on", false}, {"list", wire::List{}}};
}

// The run closed, under its lock: its open inputs are handed back for the caller to close once
// the lock is let go.
std::vector<std::shared_ptr<midiIn>> midiCloseRun(midiRun& r) {
  std::vector<std::shared_ptr<midiIn>> ins = std::exchange(r.ins, {});
  // The ended run's task may still be working, so its signal is kept in past for midiJoin to wait
  // on. Those already closed are dropped next, which keeps the list from growing with every
  // switch.
  if (r.done) r.past.push_back(std::exchange(r.done, nullptr));
  std::erase_if(r.past, [](const std::shared_ptr<midiSignal>& s) { return s->closed(); });
  r.devKey.clear();
  r.errs.clear();
  r.on = false;
  // The new number is what makes the old run's opening, pump and retry give up: each compares its
  // own gen under the lock. The stop request besides wakes the pump from its wait.
  r.gen++;
  if (r.stop) std::exchange(r.stop, nullptr)->request_stop();
  return ins;
}

}  // namespace

// With three inputs and one failed the line reads "2 of 3 inputs open: A, B — not open: C (busy)".
// An input counts as open when it has no entry in errs.
std::string midiLine(const std::vector<midi::Device>& list,
                     const std::map<int, std::string>& errs) {
  if (list.empty())
    return "no MIDI input on this PC (plug a controller in: it is found within 2 s)";
  std::string open;
  std::string failed;
  int nOpen = 0;
  for (const midi::Device& d : list) {
    const auto err = errs.find(d.Id);
    if (err == errs.end()) {
      open += (nOpen++ ? ", " : "") + d.Name;
    } else {
      failed += (failed.empty() ? "" : ", ") + d.Name + " (" + err->second + ")";
    }
  }
  std::string line =
      fmt::format("{} of {} input{} open", nOpen, list.size(), list.size() == 1 ? "" : "s");
  if (nOpen > 0) line += ": " + open;
  if (!failed.empty()) line += " — not open: " + failed;
  return line;
}

bool Dj::midiAvailable() {
  return midiSys()->Supported();
}

void Dj::midiSet(bool on, const std::string& why, bool save) {
  // The refusal comes before the setting is saved, so a closed console leaves the stored switch as
  // it was.
  if (on && !djc.open.load()) {
    app.emit({{"m", "djcNo"}, {"what", "midi"}, {"why", "console"}});
    return;
  }
  if (save) app.settings->Update([&](SettingsFields& f) { f.DjcMidiOn = on; });
  midiRun& r = djc.midi;
  if (on) {
    std::unique_lock lock(r.mu);
    if (r.on) {
      // The run is on already, so the page just gets the list again. The lock goes first, as
      // midiSay takes it and asks the system for its devices.
      lock.unlock();
      app.task("the MIDI inputs' list", [this] { midiSay(true); });
      return;
    }
    r.on = true;
    // Flag, number, stop source and signal are set under one lock before the task starts, so the
    // task never sees a half-made run.
    const int64_t gen = ++r.gen;
    r.stop = std::make_shared<std::stop_source>();
    r.done = std::make_shared<midiSignal>();
    midiStart(gen, r.stop, r.done);
    return;
  }
  bool was = false;
  std::vector<std::shared_ptr<midiIn>> ins;
  {
    std::lock_guard lock(r.mu);
    was = r.on;
    ins = midiCloseRun(r);
  }
  // Ports are closed after the lock is released, so that the pump and the other calls do not wait
  // on the system.
  midiCloseAll(ins);
  if (!was) return;
  app.rec->Note("HUMAN", "🎹 MIDI off (" + why + ")");
  app.emit(midiOff());
}

// The task holds its own copies of stop and done, because midiCloseRun empties the run's fields
// while the task may still be using them. Inputs are opened and announced before the pump starts,
// and the pump then occupies the task until the run ends.
void Dj::midiStart(int64_t gen, std::shared_ptr<std::stop_source> stop,
                   std::shared_ptr<midiSignal> done) {
  app.go("the MIDI inputs", [this, gen, stop, done](std::stop_token appStop) {
    // The done signal closes however the task ends, a failure included.
    const std::shared_ptr<void> ends(nullptr, [done](void*) { done->close(); });
    // The app's stop is passed into the run's own source, so the pump has a single token to watch.
    const std::stop_callback appStopping(appStop, [stop] { stop->request_stop(); });
    const midiOpened got = midiOpenAll(gen);
    if (!got.listed) {
      std::vector<std::shared_ptr<midiIn>> ins;
      {
        std::lock_guard lock(djc.midi.mu);
        // Without a device list the run closes itself, but only if it is still the current one: a
        // newer start must not be shut by an older task.
        if (djc.midi.gen == gen) ins = midiCloseRun(djc.midi);
      }
      midiCloseAll(ins);
      app.rec->Note("HUMAN", "🎹 MIDI is not available on this PC (" + got.error + ")");
      wire::Object m = midiOff();
      m["why"] = "unsupported";
      app.emit(m);
      return;
    }
    {
      std::lock_guard lock(djc.midi.mu);
      // Switched off or restarted while opening: midiOpenAll has already closed what it opened, so
      // there is nothing to announce or pump.
      if (!djc.midi.on || djc.midi.gen != gen) return;
    }
    app.rec->Note("HUMAN", "🎹 MIDI on: " + midiLine(got.list, got.errs));
    midiSay(true);
    midiLoop(gen, stop->get_token());
  });
}

// Ports are opened without the lock into a local list, which the run takes over at the end only if
// it is still on with the same gen. One input failing does not stop the others; its reason goes
// into errs, where midiRelist finds it for another try.
Dj::midiOpened Dj::midiOpenAll(int64_t gen) {
  midiOpened got;
  const std::shared_ptr<midi::midiSystem> sys = midiSys();
  base::Result<std::vector<midi::Device>> list = sys->List();
  if (!list.ok()) {
    got.error = list.error();
    return got;
  }
  got.listed = true;
  got.list = std::move(*list);
  std::vector<std::shared_ptr<midiIn>> ins;
  for (const midi::Device& d : got.list) {
    // Only inputs that opened use up a place, so a failed one leaves room for the next in the
    // list.
    if (ins.size() >= kMidiMostIns) {
      got.errs[d.Id] = fmt::format("at most {} inputs at once", kMidiMostIns);
      continue;
    }
    auto in = std::make_shared<midiIn>();
    in->dev = d;
    in->ring = std::make_shared<midi::Ring>();
    base::Result<std::unique_ptr<midi::Closer>> port = sys->Open(d, in->ring);
    if (!port.ok()) {
      got.errs[d.Id] = port.error();
      continue;
    }
    in->port = std::move(*port);
    // This is the base that the pump adds to the times of the ring's entries.
    in->startMs = app.now();
    ins.push_back(std::move(in));
  }
  {
    std::lock_guard lock(djc.midi.mu);
    if (djc.midi.on && djc.midi.gen == gen) {
      djc.midi.ins = std::exchange(ins, {});
      djc.midi.devKey = midiKey(got.list);
      djc.midi.errs = got.errs;
    }
  }
  // After a successful handover the local list is empty and this does nothing; otherwise it closes
  // the ports that no run took.
  midiCloseAll(ins);
  return got;
}

// The devices are listed before the lock and the run's fields copied under it, so the message is
// built and sent without holding it. With force the page is told even when the inputs are off.
void Dj::midiSay(bool force) {
  base::Result<std::vector<midi::Device>> list = midiSys()->List();
  bool on = false;
  std::map<int, size_t> slots;
  std::map<int, std::string> errs;
  {
    std::lock_guard lock(djc.midi.mu);
    on = djc.midi.on;
    for (size_t i = 0; i < djc.midi.ins.size(); i++)
      slots[djc.midi.ins[i]->dev.Id] = i;
    errs = djc.midi.errs;
  }
  if (!on && !force) return;
  wire::List rows;
  if (list.ok()) {
    for (const midi::Device& d : *list) {
      wire::Object row{{"id", d.Id}, {"name", d.Name}, {"open", false}};
      if (const auto slot = slots.find(d.Id); slot != slots.end()) {
        row["open"] = true;
        // The slot is the input's index in the run, the same number that leads each event the pump
        // sends, so the page can match events to devices.
        row["slot"] = static_cast<int64_t>(slot->second);
      } else if (const auto err = errs.find(d.Id); err != errs.end()) {
        row["err"] = wire::Text(err->second, kMidiErrUnits);
      }
      rows.emplace_back(std::move(row));
    }
  }
  wire::Object m{{"m", "midiDevs"}, {"on", on}, {"list", rows}};
  if (!list.ok()) {
    m["why"] = "unsupported";
  } else if (list->empty()) {
    m["why"] = "none";
  }
  app.emit(m);
}

// The limit is a bucket refilled with one token per elapsed ms: a 4 ms tick adds 4, up to 200.
// That allows a burst of 200 messages and 1000 a second over time. What exceeds it stays in the
// rings for later ticks.
void Dj::midiLoop(int64_t gen, std::stop_token stop) {
  using steady = std::chrono::steady_clock;
  int64_t tokens = kMidiBucket;
  size_t first = 0;
  int64_t last = app.now();
  int64_t windowFrom = last;
  int64_t relistFrom = last;
  int64_t held = 0;
  int64_t lost = 0;
  int64_t passed = 0;
  steady::time_point next = steady::now() + std::chrono::milliseconds(kMidiTickMs);
  for (;;) {
    // Rounding up keeps the pump from waking before the tick is due: 3.2 ms left becomes a wait of
    // 4.
    const int64_t wait = std::chrono::ceil<std::chrono::milliseconds>(next - steady::now()).count();
    if (!midiPace(stop, std::max<int64_t>(0, wait))) return;
    // A tick that came late starts the ticker again rather than catching up in a burst.
    next += std::chrono::milliseconds(kMidiTickMs);
    if (next < steady::now()) next = steady::now() + std::chrono::milliseconds(kMidiTickMs);
    const int64_t now = app.now();
    tokens = std::min<int64_t>(kMidiBucket, tokens + std::max<int64_t>(0, now - last));
    last = now;
    std::vector<std::shared_ptr<midiIn>> ins;
    {
      std::lock_guard lock(djc.midi.mu);
      if (djc.midi.gen != gen) return;
      // The copy shares ownership, so rings can be read without the lock even if the run is closed
      // meanwhile.
      ins = djc.midi.ins;
    }
    wire::List ev;
    const size_t n = ins.size();
    if (n > 0) {
      first %= n;
      // Each pass takes at most one entry from each input and repeats until a pass finds nothing
      // or the tokens run out, so a busy controller cannot shut out the others. The starting slot
      // moves on every tick, which spreads the last tokens fairly.
      for (bool took = true; took && tokens >= 1;) {
        took = false;
        for (size_t k = 0; k < n && tokens >= 1; k++) {
          const size_t slot = (first + k) % n;
          uint64_t e = 0;
          if (!ins[slot]->ring->Take(e)) continue;
          took = true;
          const int status = midi::EntryStatus(e);
          // Other messages are dropped and cost no token, but still count as taken, so the ring
          // goes on being emptied.
          if (!midi::IsChannelStatus(status)) continue;
          // An event is slot, status, two data values of 7 bits and a time; a message with one
          // data byte gets 0 as the second. An input opened at 50000 with an entry at 1200 gives
          // the time 51200.
          ev.emplace_back(wire::List{static_cast<int64_t>(slot), status, midi::EntryData1(e) & 0x7F,
                                     midi::OneDataByte(status) ? 0 : midi::EntryData2(e) & 0x7F,
                                     ins[slot]->startMs + int64_t{midi::EntryMs(e)}});
          tokens--;
        }
      }
      first = (first + 1) % n;
    }
    for (const std::shared_ptr<midiIn>& in : ins) {
      // This counts inputs left with entries at the end of a tick, not messages. Losses are the
      // growth of the ring's running count: 7 now against 5 noted before adds 2.
      if (tokens < 1 && in->ring->Len() > 0) held++;
      const uint64_t drops = in->ring->Dropped();
      lost += static_cast<int64_t>(drops - in->drops);
      in->drops = drops;
    }
    if (!ev.empty()) {
      passed += static_cast<int64_t>(ev.size());
      app.emit({{"m", "midi"}, {"ev", std::move(ev)}});
    }
    if (now - windowFrom >= kMidiReportMs) {
      if (held + lost > 0)
        app.rec->Note("WARN",
                      fmt::format("🎹 MIDI: more than {} messages a second in the last {} "
                                  "s — held back a moment {} time(s); {} lost with an "
                                  "input's ring full; {} passed",
                                  kMidiPerSecond, kMidiReportMs / 1000, held, lost, passed));
      held = lost = passed = 0;
      windowFrom = now;
    }
    if (now - relistFrom >= kMidiRelistMs) {
      relistFrom = now;
      // Relisting on the pump's own thread means no ring is being read while inputs are swapped;
      // the next tick copies the new list.
      midiRelist(gen);
    }
  }
}

// A failed listing leaves the open inputs alone. An unchanged list retries just the failed inputs,
// if there are some. A changed list closes and reopens everything, which can renumber the slots,
// so the page is told again.
void Dj::midiRelist(int64_t gen) {
  base::Result<std::vector<midi::Device>> list = midiSys()->List();
  if (!list.ok()) return;
  const std::string key = midiKey(*list);
  std::vector<std::shared_ptr<midiIn>> old;
  bool same = false;
  {
    std::lock_guard lock(djc.midi.mu);
    if (!djc.midi.on || djc.midi.gen != gen) return;
    same = key == djc.midi.devKey;
    if (same && djc.midi.errs.empty()) return;
    if (!same) {
      old = std::exchange(djc.midi.ins, {});
      // Until the inputs are open again the run holds none of them, whatever the next list.
      djc.midi.devKey.clear();
    }
  }
  if (same) {
    midiRetry(gen, *list);
    return;
  }
  // The old ports must be closed first, or the reopening would ask for inputs this run still holds
  // itself.
  midiCloseAll(old);
  const midiOpened got = midiOpenAll(gen);
  if (!got.listed) return;
  app.rec->Note("HUMAN", "🎹 the MIDI inputs changed: " + midiLine(got.list, got.errs));
  midiSay(true);
}

// New inputs are added at the end, so the slots already known to the page stay valid.
void Dj::midiRetry(int64_t gen, const std::vector<midi::Device>& list) {
  const std::shared_ptr<midi::midiSystem> sys = midiSys();
  std::vector<std::string> opened;
  for (const midi::Device& d : list) {
    bool failed = false;
    size_t open = 0;
    {
      std::lock_guard lock(djc.midi.mu);
      if (!djc.midi.on || djc.midi.gen != gen) break;
      failed = djc.midi.errs.contains(d.Id);
      open = djc.midi.ins.size();
    }
    if (!failed || open >= kMidiMostIns) continue;
    auto in = std::make_shared<midiIn>();
    in->dev = d;
    in->ring = std::make_shared<midi::Ring>();
    base::Result<std::unique_ptr<midi::Closer>> port = sys->Open(d, in->ring);
    if (port.ok()) {
      in->port = std::move(*port);
      in->startMs = app.now();
    }
    std::unique_lock lock(djc.midi.mu);
    // The run may have ended while the port was being opened without the lock. No run owns the
    // port then, so it is closed here.
    if (!djc.midi.on || djc.midi.gen != gen) {
      lock.unlock();
      if (in->port) (void)in->port->Close();
      break;
    }
    if (!port.ok()) {
      djc.midi.errs[d.Id] = port.error();
      continue;
    }
    djc.midi.errs.erase(d.Id);
    djc.midi.ins.push_back(std::move(in));
    opened.push_back(d.Name);
  }
  if (opened.empty()) return;
  std::string names;
  for (const std::string& name : opened)
    names += (names.empty() ? "" : ", ") + name;
  app.rec->Note("HUMAN", "🎹 MIDI: " + names + " opened now (it would not before)");
  midiSay(true);
}

// The limit applies to the encoded text, not the number of controls: 16384 bytes are still
// accepted, one more is refused as "big" with the maximum sent along.
void Dj::midiMapSave(const wire::Value& map) {
  const auto refuse = [&](const std::string& why) {
    wire::Object no{{"m", "djcNo"}, {"what", "midi"}, {"why", why}};
    if (why == "big") no["max"] = static_cast<int64_t>(kMidiMapBytes);
    app.emit(no);
  };
  if (!map.isObject()) return refuse("map");
  const std::optional<std::string> text = wire::EncodeValue(map);
  if (!text) return refuse("map");
  if (text->size() > kMidiMapBytes) return refuse("big");
  app.settings->Update([&](SettingsFields& f) { f.DjcMidi = *text; });
  const int64_t now = app.now();
  {
    std::lock_guard lock(djc.midi.mu);
    // Only the log line is limited, as the map has been stored by now. Saves at 0, 10 and 31 s are
    // all kept, but the one at 10 s is not noted.
    if (djc.midi.mapSaid && now - *djc.midi.mapSaid < kMidiMapSayMs) return;
    djc.midi.mapSaid = now;
  }
  const wire::Object& o = map.object();
  const auto inner = o.find("map");
  // A list under "map" gives the count; otherwise the object's own keys are counted.
  const size_t controls =
      inner != o.end() && inner->second.isList() ? inner->second.list().size() : o.size();
  app.rec->Note("HUMAN", fmt::format("🎹 the console's MIDI map saved ({} controls, {:.1f} KB)",
                                     controls, static_cast<double>(text->size()) / 1024.0));
}

// This waits but stops nothing: a run still switched on uses up the whole limit unless something
// else ends it. One deadline is shared, so three tasks get 2 s together, and the first that misses
// it ends the wait for the rest.
void Dj::midiJoin() {
  std::vector<std::shared_ptr<midiSignal>> waits;
  {
    std::lock_guard lock(djc.midi.mu);
    waits = std::exchange(djc.midi.past, {});
    if (djc.midi.done) waits.push_back(djc.midi.done);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMidiJoinMs);
  for (const std::shared_ptr<midiSignal>& s : waits)
    if (!s->waitUntil(until)) return;
}

}  // namespace palimbrosa::app
