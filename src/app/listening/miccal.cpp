// The microphone switch and this PC's side of an auto-tune round: the round's start and the beeps
// handed to the page, and the page's three answers (the corrections, where the bursts landed,
// why nothing could be measured) turned into notes, page messages and party lines.
#include "app/listening/miccal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "party/caladj.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

// The longest list of burst positions micCalHeard passes on; a longer one is refused whole, not
// cut.
constexpr size_t kMaxCalEntries = 12;

// x as a whole percentage, half rounded up; a value that is no finite number gives 0.
int64_t percent(double x) {
  if (!std::isfinite(x)) return 0;
  // 0.456 becomes 46.1 and is cut to 46. The clamp comes before the cast because converting a
  // double outside the integer's range is undefined.
  return static_cast<int64_t>(std::trunc(std::clamp(x * 100 + 0.5, -1e12, 1e12)));
}

// The numbers of a page list; anything else becomes NaN, which travels as null.
std::optional<std::vector<double>> numbers(const wire::Object& m, std::string_view key) {
  const wire::List* l = wire::OptArray(&m, key);
  // A missing list gives nullopt, an empty one an empty vector; micCalHeard refuses both for "at"
  // but passes either on for "sc".
  if (!l) return std::nullopt;
  std::vector<double> out;
  out.reserve(l->size());
  for (const wire::Value& v : *l) {
    const wire::Value::Kind k = v.kind();
    const bool isNumber = k == wire::Value::Kind::Int || k == wire::Value::Kind::Uint ||
                          k == wire::Value::Kind::Double || k == wire::Value::Kind::Float ||
                          k == wire::Value::Kind::NumberText;
    // A bad entry keeps its place as NaN instead of being skipped, so the entries after it stay at
    // their own index.
    out.push_back(isNumber ? wire::toFloat(v).value_or(NAN) : NAN);
  }
  return out;
}

}  // namespace

party::MsById sanitizeAdj(const wire::Object* adj) {
  return party::SanitizeAdj(adj);
}

// Does nothing unless this PC hosts. The host is copied under app.mu and called after the lock is
// released; the shared pointer keeps it alive if the party ends in between.
void Listening::hostCalStartBy(const std::string& measurer) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  if (h) h->HostCalStartBy(measurer);
}

void Listening::hostBeep(bool on) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  if (h) h->HostBeep(on);
}

void Listening::setMicEnabled(bool on) {
  bool old = false;
  {
    std::lock_guard lock(app.mu);
    // Reads the old value and writes the new one in a single settings call, so old is exactly what
    // this call replaced.
    app.settings->Set([&](SettingsFields& s) {
      old = s.MicEnabled;
      s.MicEnabled = on;
    });
  }
  // An unchanged switch stops here: no save, no note and no page message.
  if (on == old) return;
  app.settings->Save();
  earSwitched();
  // The karaoke voice sender needs the microphone too, whatever the switch says.
  if (auto window = app.sh()) window->SetMicAllowed(on || app.karVoice.Load() != nullptr);
  if (on) {
    app.rec->Note("HUMAN", "🎤 this PC will listen for auto-tune rounds");
  } else {
    app.rec->Note("HUMAN", "🎤 this PC will not open its microphone");
    app.emit({{"m", "micStop"}});
  }
  app.emit({{"m", "micEnabled"}, {"on", on}});
}

// Builds the id to name map for the page. This PC's own name comes from the settings, the others
// from the member list; an id found in neither gets no entry.
wire::Object Listening::namesFor(const std::vector<std::string>& slots) {
  std::string me, myName;
  app.settings->Read([&](const SettingsFields& s) {
    me = s.Id;
    myName = s.Name;
  });
  std::lock_guard lock(app.mu);
  wire::Object names;
  for (const std::string& id : slots) {
    if (id == me) {
      names[id] = myName;
      continue;
    }
    for (const wire::Member& m : app.members)
      if (m.Id == id) names[id] = m.Name;
  }
  return names;
}

void Listening::OnCalStart(int64_t t0, int64_t slotMs, const std::string& measurer,
                           const std::vector<std::string>& slots) {
  std::string me;
  bool micOn = false;
  int64_t nudge = 0;
  app.settings->Read([&](const SettingsFields& s) {
    me = s.Id;
    micOn = s.MicEnabled;
    nudge = s.NudgeMs;
  });
  // Stays -1 when this PC has no id or is not in the round. With slots a, b, c and the id b it is
  // 1, counted from zero.
  int64_t slot = -1;
  for (size_t i = 0; i < slots.size(); i++)
    if (!me.empty() && slots[i] == me) slot = static_cast<int64_t>(i);
  // The page opens the microphone for the round when all of these hold: an id, this PC named as
  // measurer, the switch on, and a slot of its own.
  const bool mic = !me.empty() && measurer == me && micOn && slot >= 0;
  app.rec->Note("SYNC", fmt::format("🎤 auto-tune round: {} slots, my slot {}, measured by {}",
                                    slots.size(), slot, measurer));
  if (mic) app.rec->Note("SYNC", "🎤 this PC is the ear — listening to the whole round");
  // A copy, because namesFor still needs the original slots in the same message.
  wire::List ids(slots.begin(), slots.end());
  app.emit({{"m", "calStart"},
            {"t0", t0},
            {"slotMs", slotMs},
            {"slot", slot},
            {"n", static_cast<int64_t>(slots.size())},
            {"measurer", measurer},
            {"nudge", nudge},
            {"slots", std::move(ids)},
            {"names", namesFor(slots)},
            {"mic", mic}});
}

void Listening::OnBeep(bool on, int64_t t0) {
  // The desk tune is read as the message is built, so each beep message carries the current value.
  app.emit({{"m", "beep"}, {"on", on}, {"t0", t0}, {"nudge", app.timing().nudgeMs()}});
}

// Empty corrections end here with one of two notes: nothing heard, or heard and already in step.
// Otherwise the measurement is logged first and the corrections then go to the party.
void Listening::micCalAdj(const wire::Object& m) {
  const int heard = wire::OptInt(&m, "heard", 0);
  const int n = wire::OptInt(&m, "n", 0);
  // The cleaned list decides what follows: if every entry was rejected, the round is treated as
  // having no corrections.
  const party::MsById adj = sanitizeAdj(wire::OptObject(&m, "adj"));
  if (adj.empty()) {
    if (heard <= 0) {
      app.rec->Note("SYNC",
                    fmt::format("🎤 the round finished without hearing anything (0 of {})", n));
      app.noteKey("CAL_HEARD_NOTHING");
    } else {
      app.rec->Note("SYNC",
                    fmt::format("🎤 heard {} of {} and everybody is already in step", heard, n));
      app.noteKey("CAL_HEARD_IN_STEP", {{"heard", heard}, {"n", n}});
    }
    return;
  }
  app.rec->Note("SYNC", fmt::format("🎤 this PC measured the room: heard {} of {}, own chirp {}%, "
                                    "best {}% — {} corrections out",
                                    heard, n, percent(wire::OptFloat(&m, "self", 0)),
                                    percent(wire::OptFloat(&m, "score", 0)), adj.size()));
  app.rec->Note("SYNC",
                fmt::format("🎤 the ear opened {} ms before the round, at {} Hz, and dropped {} "
                            "ms",
                            wire::OptInt64(&m, "lead", 0), wire::OptInt64(&m, "rate", 0),
                            wire::OptInt64(&m, "hole", 0)));
  // Cut first and cleaned line by line: the guard would turn the line breaks into blanks.
  const std::string report = wire::Clip(wire::OptString(&m, "report", ""), 2000);
  // Writes one note for each line that is not empty. "a\n\nb" gives two notes; without a final
  // line break, end is the text's length and the step past it ends the loop.
  for (size_t at = 0; at < report.size();) {
    size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    const std::string line = wire::Text(std::string_view(report).substr(at, end - at), 2000);
    if (!line.empty()) app.rec->Note("SYNC", "🎤 " + line);
    at = end + 1;
  }
  app.noteKey("CAL_HEARD_MOVING", {{"heard", heard}, {"n", n}, {"moved", adj.size()}});
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(app.mu);
    // Role 1 applies the corrections through its own host, role 2 sends them as a command. With
    // neither role they end in the notes above.
    if (app.role == 1) h = app.host;
    if (app.role == 2) c = app.client;
  }
  if (h) h->HostCalAdj(adj);
  if (c) c->SendCmdCalAdj(adj);
}

// Passes the burst positions on when this PC has joined a party; in any other role the answer is
// dropped.
void Listening::micCalHeard(const wire::Object& m) {
  std::optional<std::vector<double>> at = numbers(m, "at");
  if (!at || at->empty() || at->size() > kMaxCalEntries) return;
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 2) c = app.client;
  }
  // The "sc" list may be missing altogether, while "at" has been checked above.
  if (c) c->SendHeard(at, numbers(m, "sc"));
}

// Logs the failure with its measurements, tells the page why, and, when this PC hosts, tells the
// host that the round failed. A joined PC sends nothing to the party from here.
void Listening::micCalFail(const std::string& error, int heard, double score, double self) {
  const std::string reason = error.empty() ? "this PC heard nothing it could measure" : error;
  app.rec->Note("WARN", fmt::format("🎤 auto-tune heard {}, best {}%, own chirp {}% — {}", heard,
                                    percent(score), percent(self), reason));
  // The page's own reason comes in its words; this PC's own default is worded by the page.
  if (error.empty())
    app.noteKey("CAL_HEARD_NOTHING_HERE");
  else
    app.noteKey("MIC_WHY", {{"why", error}});
  // netOutNow gives role and host in one value, so both are tested on the same copy.
  if (const App::netOut sides = app.netOutNow(); sides.role == 1 && sides.host)
    sides.host->HostCalFailed();
}

}  // namespace palimbrosa::app
