// The host PC's transport commands through the bucket, and the small player notes: the phones'
// file-player reset and the full-screen visuals.
#include "app/songs/transport.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/app.h"
#include "app/songs/songs.h"
#include "jrt/text.h"
#include "wire/guard.h"

namespace palimbrosa::app {

int64_t transportWallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Cell<std::function<int64_t()>> transportNow{std::function<int64_t()>(transportWallMs)};

namespace {

// The clock is loaded at each reading, so a replaced one counts from the next call; an empty
// function falls back to the system clock.
int64_t wallClockMs() {
  std::function<int64_t()> f = transportNow.Load();
  return f ? f() : transportWallMs();
}

}  // namespace

// Call with mu held. The first call fills the bucket to kBurst; later ones add kPerSecond tokens
// for each second passed, fractions included, so 250 ms adds a quarter of kPerSecond, capped at
// kBurst.
void transportRun::refillLocked(int64_t t) {
  if (!started) {
    started = true;
    tokens = kBurst;
  } else if (t > last) {
    tokens = std::min(kBurst, tokens + static_cast<double>(t - last) * kPerSecond / 1000.0);
  }
  // A clock stepped back refills nothing, and the bucket refills again from the new reading
  // rather than waiting for the old one to come round.
  last = t;
}

// Call with mu held. At most one timer is outstanding, and armed stays set until transportTurn
// clears it. The turn takes mu too, so after must schedule it and not run it inline.
void transportRun::armLocked() {
  if (armed || pending.empty() || !after) return;
  armed = true;
  // The wait is the time for the missing part of a token: at 0.4 tokens, 600 / kPerSecond ms. With
  // a whole token left the result is zero or negative, hence the floor of 1 ms. Truncation may
  // wake the turn slightly early; it then finds too little and arms again.
  const int64_t ms =
      std::max<int64_t>(1, static_cast<int64_t>(std::trunc((1 - tokens) * 1000 / kPerSecond)));
  after(ms, turnFn);
}

void Songs::hostTransport(std::shared_ptr<party::Host> h, std::function<void(party::Host&)> fn) {
  if (!h || !fn) return;
  std::shared_ptr<transportRun> r = tr;
  {
    std::lock_guard lock(r->mu);
    if (!r->after) {
      // The timer and the turn hold the record, so a release after the party still finds it.
      r->turnFn = [this] { transportTurn(); };
      r->after = [this](int64_t ms, std::function<void()> turn) {
        app.timers().After(ms, std::move(turn));
      };
    }
    r->refillLocked(wallClockMs());
    // A token alone is not enough: while older commands wait, a new one must queue behind them or
    // it would overtake them.
    if (r->pending.empty() && r->tokens >= 1) {
      r->tokens -= 1;
    } else {
      // A full queue gives up its oldest command, so the latest one survives, and gave counts the
      // loss for the warning in transportTurn.
      if (r->pending.size() >= transportRun::kWaiting) {
        r->pending.pop_front();
        r->gave++;
      }
      r->pending.push_back({std::move(h), std::move(fn)});
      r->armLocked();
      return;
    }
  }
  // Runs after the lock is released, so a slow command does not hold up the bucket.
  fn(*h);
}

// Releases at most one waiting command per firing; armLocked then sets the timer for the next, if
// one remains.
void Songs::transportTurn() {
  std::shared_ptr<transportRun> r = tr;
  std::optional<transportWord> run;
  int told = 0;
  {
    std::lock_guard lock(r->mu);
    r->armed = false;
    const int64_t t = wallClockMs();
    r->refillLocked(t);
    if (!r->pending.empty() && r->tokens >= 1) {
      r->tokens -= 1;
      run = std::move(r->pending.front());
      r->pending.pop_front();
    }
    // Losses are reported once kWarnEveryMs has passed since the last warning, or at once when the
    // queue is drained; until then they add up in gave.
    if (r->gave > 0 && (t - r->saidAt >= transportRun::kWarnEveryMs || r->pending.empty())) {
      told = r->gave;
      r->gave = 0;
      r->saidAt = t;
    }
    r->armLocked();
  }
  if (told > 0)
    app.rec->Note("WARN", "🛡 the DJ's play, pause and seeks came faster than " +
                              std::to_string(static_cast<int>(transportRun::kPerSecond)) +
                              " a second (a controller stuck?) — " + std::to_string(told) +
                              " gave way to newer ones; the party heard the last");
  if (!run) return;
  std::shared_ptr<party::Host> current;
  {
    std::lock_guard lock(app.mu);
    current = app.host;
  }
  // The party this command was meant for ended, or another took its place.
  if (!current || current != run->h) return;
  run->fn(*run->h);
}

void Songs::OnSwitchResetIgnored(int64_t seq) {
  app.rec->Note("PARTY",
                "🔁 the host resets the phones' file player before each new file (state " +
                    std::to_string(seq) +
                    ": an empty one, for Android 6.61.4) — not this PC's: ignored, said once "
                    "a line");
}

void Songs::OnSwitchResetSent(int64_t fromSeq, int64_t toSeq, int n) {
  app.rec->Note("PARTY", "🔁 the reset before the next file went to " + std::to_string(n) +
                             " phone(s) below Android 6.61.5 (state " + std::to_string(fromSeq) +
                             " → " + std::to_string(toSeq) + ")");
}

// A reason counts as a failure whatever on says, so it is tested first.
void Songs::noteVisuals(bool on, const std::string& why) {
  if (!why.empty()) {
    app.rec->Note("WARN", "🌈 visuals failed: " + wire::Text(jrt::Trim(why), 200));
    return;
  }
  if (!on) {
    app.rec->Note("PARTY", "🌈 visuals off");
    return;
  }
  bool inParty = false;
  {
    std::lock_guard lock(app.mu);
    inParty = app.role != 0;
  }
  app.rec->Note("PARTY", std::string("🌈 visuals on (") +
                             (inParty ? "on the party's clock" : "this PC alone") + ")");
}

}  // namespace palimbrosa::app
