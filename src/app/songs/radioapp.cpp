// The radio and the recent songs as the application meets them: the page's "setRadio" and
// "recents", and the two made on first use on the work queue with the application's facts.
#include "app/app.h"
#include "app/dj/dj.h"
#include "app/songs/radio.h"
#include "app/songs/recents.h"
#include "app/songs/songs.h"
#include "app/timing/timing.h"
#include "wire/guard.h"

namespace palimbrosa::app {

// Only an explicit false switches the radio off: a "setRadio" whose "on" is missing or is no
// boolean counts as on. The setting is written right here on the caller's thread, while the
// recents list is touched only through a post to the work queue.
void Songs::radioMessage(const std::string& name, const wire::Object& m) {
  if (name == "setRadio") {
    auto on = m.find("on");
    setRadio(on == m.end() || on->second.kind() != wire::Value::Kind::Bool || on->second.asBool());
  } else if (name == "recents") {
    app.post([this] { recentSide().emitRecents(); });
  }
}

void Songs::maybeAutoDj(bool queueWasEmpty, int64_t seq, const wire::PlaybackState& ended) {
  seamHookSeen("maybeAutoDj");
  radioSide().maybeAutoDj(queueWasEmpty, seq, ended);
}

void Songs::radioTitle(const std::string& videoId, const std::string& title) {
  recentSide().onTitle(videoId, title);
}

bool Songs::radioOn() {
  bool off = false;
  app.settings->Read([&](const SettingsFields& f) { off = f.RadioOff; });
  return !off;
}

// The setting is written and noted only when it really changes, but the answer goes out each time,
// so a page that asks for the state already in force still gets its confirmation.
void Songs::setRadio(bool on) {
  if (on != radioOn()) {
    app.settings->Update([&](SettingsFields& f) { f.RadioOff = !on; });
    app.rec->Note("HUMAN",
                  std::string("📻 the auto-DJ switched ") + (on ? "on" : "off") + " on this PC");
  }
  app.emit(wire::Object{{"m", "radio"}, {"on", on}});
}

// Made at first use with no lock, so callers belong on the work queue. The lambdas hold this
// object by its bare pointer.
recentSongs& Songs::recentSide() {
  if (!recents_) {
    recents_ = std::make_shared<recentSongs>(
        recentSongs::seams{[this] { return app.settings->path(); },
                           [this](const std::string& id) { return app.titles.get(id); },
                           [this] { return app.play.book; },
                           [this] {
                             // The shared pointer is loaded once, so the null check and the copy
                             // see the same state.
                             std::shared_ptr<const wire::KaraokeState> k = app.karShared.load();
                             return k ? *k : wire::KaraokeState{};
                           },
                           [this](const std::string& line) { app.rec->Note("WARN", line); },
                           [this](const wire::Object& m) { app.emit(m); }});
  }
  return *recents_;
}

// The seams are filled by position, so their order must follow the fields of radioSeams.
// Neighbours such as radioOn and karaokeOn, or post and spawn, have the same type: swapped, they
// would still compile.
radioRun& Songs::radioSide() {
  if (!radio_) {
    radio_ = std::make_shared<radioRun>(radioSeams{
        [this] {
          // One snapshot serves all three facts, so the role, the song and the queue belong to the
          // same moment.
          const karSnapshot s = app.karSnap();
          return radioFacts{s.role == 1 && s.host != nullptr, s.state, s.queue.empty()};
        },
        [this](int64_t seq, const wire::PlaybackState& ended) {
          return app.djFacet().djLoopNext(seq, ended);
        },
        [this] { return radioOn(); },
        [this] {
          std::shared_ptr<const wire::KaraokeState> k = app.karShared.load();
          return k && (k->On || !k->SingerId.empty());
        },
        [this](const std::string& id) { return DurationOf(id); },
        [this](const std::string& id, int64_t ms) { noteDurationOf(id, ms); },
        [this] { return app.timing().hostNowMs(); }, [this] { return recentSide().heardSet(); },
        [this](std::function<void()> fn) { app.post(std::move(fn)); },
        [this](std::function<void()> fn) { app.task("the auto-DJ's search", std::move(fn)); },
        [this](const std::string& line) { app.rec->Note("PARTY", line); },
        [this](const std::string& key) {
          app.toastKey(key);
          // Every device of the party hears the same silence; the members are told why too.
          const karSnapshot s = app.karSnap();
          if (s.role == 1 && s.host) s.host->TellMembers(radioSaid(key));
        },
        [this](wire::QueueItem item) {
          // The role is looked up again because the party may have ended or changed hands since
          // the pick began; the item is then dropped.
          const karSnapshot s = app.karSnap();
          if (s.role != 1 || !s.host) return;
          // The add comes before the call for the next song, which would otherwise find the queue
          // still empty.
          s.host->QueueAdd(kAutoDjName, "", std::move(item));
          s.host->QueueNext();
        },
        [](const std::string& seed) { return autoDjLists(innerTube, seed); },
        [this] { return std::make_shared<budgetedProbe>(appProbe(), lookBudgetMade()); },
        [this] { return app.play.book; }});
  }
  return *radio_;
}

}  // namespace palimbrosa::app
