// The radio and the recent songs as the application meets them: the page's "setRadio" and
// "recents", and the two made on first use on the work queue with the application's facts.
#include "app/app.h"
#include "app/radio.h"
#include "app/recents.h"
#include "wire/guard.h"

namespace palimbrosa::app {

// Reads "on" leniently: a missing value, or one that is not a boolean, switches the radio on, and
// only an explicit false switches it off. A name other than these two is ignored.
void App::radioMessage(const std::string& name, const wire::Object& m) {
  if (name == "setRadio") {
    auto on = m.find("on");
    setRadio(on == m.end() || on->second.kind() != wire::Value::Kind::Bool || on->second.asBool());
  } else if (name == "recents") {
    // Posted because recentSide() may build its object here, and that creation has no lock of its
    // own.
    post([this] { recentSide().emitRecents(); });
  }
}

void App::maybeAutoDj(bool queueWasEmpty, int64_t seq, const wire::PlaybackState& ended) {
  seamHookSeen("maybeAutoDj");
  radioSide().maybeAutoDj(queueWasEmpty, seq, ended);
}

void App::radioTitle(const std::string& videoId, const std::string& title) {
  recentSide().onTitle(videoId, title);
}

// The setting stores the off state, so the answer is its negation.
bool App::radioOn() {
  bool off = false;
  settings->Read([&](const SettingsFields& f) { off = f.RadioOff; });
  return !off;
}

// Settings and log are touched only on a real change, but the page is told either way, so a
// repeated request still gets the state confirmed.
void App::setRadio(bool on) {
  if (on != radioOn()) {
    settings->Update([&](SettingsFields& f) { f.RadioOff = !on; });
    rec->Note("HUMAN",
              std::string("📻 the auto-DJ switched ") + (on ? "on" : "off") + " on this PC");
  }
  emit(wire::Object{{"m", "radio"}, {"on", on}});
}

// Builds the object on the first call and returns the same one afterwards. The check of recents_
// is unlocked, so two threads arriving first together would race. The lambdas capture this, so
// they must not run after the App is gone.
recentSongs& App::recentSide() {
  if (!recents_) {
    recents_ = std::make_shared<recentSongs>(recentSongs::seams{
        [this] { return settings->path(); },
        [this](const std::string& id) { return titles.get(id); }, [this] { return play.book; },
        [this] {
          std::shared_ptr<const wire::KaraokeState> k = karShared.load();
          return k ? *k : wire::KaraokeState{};
        },
        [this](const std::string& line) { rec->Note("WARN", line); },
        [this](const wire::Object& m) { emit(m); }});
  }
  return *recents_;
}

// Built once like recentSide(), with the same limits on threads and lifetime. Asking it for the
// heard songs can create the recents object in turn.
radioRun& App::radioSide() {
  if (!radio_) {
    radio_ = std::make_shared<radioRun>(radioSeams{
        [this] {
          // One snapshot serves all three facts; the first is true only for role 1 with a host
          // present.
          const karSnapshot s = karSnap();
          return radioFacts{s.role == 1 && s.host != nullptr, s.state, s.queue.empty()};
        },
        // The DJ's crate loop is not built yet: it never takes the song end.
        [](int64_t, const wire::PlaybackState&) { return false; }, [this] { return radioOn(); },
        [this] {
          // A named singer counts as karaoke even while On is false.
          std::shared_ptr<const wire::KaraokeState> k = karShared.load();
          return k && (k->On || !k->SingerId.empty());
        },
        [this](const std::string& id) { return DurationOf(id); },
        [this](const std::string& id, int64_t ms) { noteDurationOf(id, ms); },
        [this] { return hostNowMs(); }, [this] { return recentSide().heardSet(); },
        [this](std::function<void()> fn) { post(std::move(fn)); },
        [this](std::function<void()> fn) { task("the auto-DJ's search", std::move(fn)); },
        [this](const std::string& line) { rec->Note("PARTY", line); },
        [this](wire::QueueItem item) {
          // The role is looked up again at delivery, since this PC may have stopped hosting since
          // the search began; the item is then dropped.
          const karSnapshot s = karSnap();
          if (s.role != 1 || !s.host) return;
          s.host->QueueAdd(kAutoDjName, "", std::move(item));
          s.host->QueueNext();
        },
        [](const std::string& seed) { return autoDjLists(innerTube, seed); },
        [this] { return std::make_shared<budgetedProbe>(appProbe(), lookBudgetMade()); },
        [this] { return play.book; }});
  }
  return *radio_;
}

}  // namespace palimbrosa::app
