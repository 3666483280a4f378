// A tune is right only for the output it was found on: each output left behind keeps its tune
// (a route tune), a first reading takes the tune remembered for its output, and a move under a
// running party files the old output's tune, takes the new one's (or a seed) and drops what was
// measured on the old one. Also the desk's setting of this PC's own row.
#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/listening/listening.h"
#include "app/party/party.h"
#include "app/timing/timing.h"
#include "voice/singerlead.h"
#include "livesync/jsem.h"

namespace palimbrosa::app {
namespace {

// The stored verdict by ear is gone: its value and the path it was given on.
void dropEarSetting(SettingsFields& s) {
  // This clears the stored copy only. The live verdict and its hold are cleared by
  // forgetEarLocked, and the caller has to save the settings.
  s.EarSet = false;
  s.EarNudgeMs = 0;
  s.EarPath.clear();
}

}  // namespace

void fileRouteTune(std::vector<RouteTune>& list, const std::string& id, int64_t ms) {
  // Removing the old entry first keeps one per output and moves this one to the end. The list thus
  // runs from oldest to newest, and the trim below drops the outputs filed longest ago.
  std::erase_if(list, [&](const RouteTune& t) { return t.id == id; });
  list.push_back({id, std::clamp(ms, -kRouteTuneMaxMs, kRouteTuneMaxMs)});
  if (list.size() > kRouteTunesKept)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kRouteTunesKept));
}

std::optional<int64_t> routeTuneOf(const std::vector<RouteTune>& list, const std::string& id) {
  for (const RouteTune& t : list)
    if (t.id == id) return t.ms;
  // An empty result is not the same as a remembered 0 ms: the callers then carry the present tune
  // over or seed one.
  return std::nullopt;
}

void Timing::reconcileSoundPath(const audioout::Output& o) {
  const std::string& cur = o.Id;
  std::string tuneNote, earNote, anchorNote;
  bool tuneChanged = false, inParty = false;
  int64_t tune = 0;
  {
    std::lock_guard lock(app.mu);
    app.settings->Set([&](SettingsFields& s) {
      // With 40 ms saved for output A and 15 remembered for B, a reading of B files 40 under A and
      // takes 15. If B has no entry, the 40 stays in use. An empty path files nothing; the tune is
      // simply claimed for the current output.
      if (!s.NudgePath.empty() && s.NudgePath != cur) {
        fileRouteTune(s.RouteNudge, s.NudgePath, s.NudgeMs);
        const std::string was = shortRoute(s.NudgePath);
        if (std::optional<int64_t> d = routeTuneOf(s.RouteNudge, cur); !d) {
          tuneNote = fmt::format(
              "sound path is {} (the saved {} ms was for {}): carried over, the mic will measure "
              "it",
              shortRoute(cur), s.NudgeMs, was);
        } else if (*d != s.NudgeMs) {
          tuneNote = fmt::format(
              "sound path is {} (the saved {} ms was for {}): using its remembered {} ms",
              shortRoute(cur), s.NudgeMs, was, *d);
          const int64_t next = clampTune(*d);
          // The comparison is made after clamping, so the page and the party hear of a change only
          // when the number in use really differs.
          tuneChanged = next != s.NudgeMs;
          s.NudgeMs = next;
        }
      }
      s.NudgePath = cur;
      tune = s.NudgeMs;
      // Either copy of the verdict, live or stored, is enough to clear it, but only if the path it
      // was given on is known. The note is put together first because dropEarSetting wipes the
      // values it quotes.
      if ((app.tn.earSet || s.EarSet) && !s.EarPath.empty() && s.EarPath != cur) {
        earNote = fmt::format(
            "the ear's verdict ({} ms) was given on {}; the sound is on {} now — verdict "
            "cleared, say 'sounds good' again once it settles",
            app.tn.earSet ? app.tn.earNudge : s.EarNudgeMs, shortRoute(s.EarPath), shortRoute(cur));
        dropEarSetting(s);
      }
    });
    if (!earNote.empty()) forgetEarLocked();
    // Only a person's anchor with a known path is judged here. Its note must be built before
    // anchorClearLocked, as it quotes the anchor's value and path.
    if (app.anc.a.IsSet() && app.anc.a.IsHuman() && !app.anc.a.Path().empty() &&
        app.anc.a.Path() != livesync::AnchorPathKey(cur)) {
      anchorNote = fmt::format(
          "🎛 the anchor (a person's {} ms) was about {}; the sound is on {} "
          "now — cleared",
          app.anc.a.Ms(), shortRoute(app.anc.a.Path()), shortRoute(cur));
      anchorClearLocked();
    }
    inParty = app.role != 0;
  }
  app.settings->Save();
  if (!anchorNote.empty()) {
    saveAnchor();
    // When the ear's verdict was cleared too, its note stands for both; the anchor is saved either
    // way.
    if (earNote.empty()) app.rec->Note("SYNC", anchorNote);
  }
  if (!tuneNote.empty()) app.rec->Note("SYNC", tuneNote);
  if (tuneChanged) app.emit({{"m", "nudge"}, {"ms", tune}});
  if (!earNote.empty()) {
    app.rec->Note("SYNC", earNote);
    app.emit({{"m", "ear"}, {"set", false}, {"ms", 0}});
  }
  if (inParty && (tuneChanged || !earNote.empty())) {
    sendOwnTune();
    app.partyFacet().pushParty();
  }
}

// The caller holds app.mu. The drift count goes with the hold, so spans measured under the old
// verdict can't confirm drift against a new one.
void Timing::forgetEarLocked() {
  app.tn.earSet = false;
  app.tn.earNudge = 0;
  clk.earHoldUntil = 0;
  clk.earTrustUntil = 0;
  clk.driftSeen = 0;
}

void Timing::soundPathMoved(const audioout::Output& old, const audioout::Output& next) {
  if (old.Id == next.Id) return;
  app.listening().handHoldEnd("its sound moved to another output");
  const bool bluetooth = voice::BusOf(next.Enumerator) == voice::kBusBluetooth;
  const std::string name = endpointLabel(next);
  const std::string me = app.ownId();

  int64_t handset = 0, wanted = 0, tune = 0;
  std::string how, forget;
  bool anchorCleared = false, released = false, back = false, hosting = false;
  wire::PlaybackState playing;
  {
    std::lock_guard lock(app.mu);
    const std::string songKey = songKeyOf(app.state);
    app.settings->Set([&](SettingsFields& s) {
      // The anchor's trim is taken out before filing: a tune of 60 with a trim of 10 is remembered
      // as 50. The new output's tune also starts from that 50, plus the seed if it is Bluetooth
      // and has no entry of its own.
      handset = s.NudgeMs - app.anc.trim;
      if (!old.Id.empty()) fileRouteTune(s.RouteNudge, old.Id, handset);
      if (std::optional<int64_t> v = routeTuneOf(s.RouteNudge, next.Id)) {
        wanted = *v;
        how = bluetooth ? "remembered for this speaker" : "remembered for this sound path";
      } else if (bluetooth) {
        wanted = handset + kBluetoothSeedMs;
        how = "seeded — Bluetooth adds delay, the mic will measure it";
      } else {
        wanted = handset;
        how = "carried over — the mic will measure the difference";
      }
      // This has to be read before the clearing below, or the note could no longer tell that there
      // was something to clear.
      anchorCleared = app.tn.earSet || s.EarSet || app.anc.a.IsSet();
    });
    wanted = std::clamp(wanted, -kRouteTuneMaxMs, kRouteTuneMaxMs);
    forget = startErrsForgetLocked("this PC's sound moved", "went with the old output's tune");
    anchorClearLocked();
    forgetEarLocked();
    {
      // out->mu is taken inside app.mu, the same order as in deskOwnTune. outLanded lets go of
      // out->mu before it calls here; taking the two the other way round could deadlock.
      std::lock_guard watch(out->mu);
      // A hold by hand is about the speaker it was given on: it stays behind with it.
      if (app.tuneLockedV && out->routeHold && !old.Id.empty()) {
        (*out->routeHold)[old.Id] = handset;
        app.tuneLockedV = false;
        released = true;
      }
      // A hold kept for the new output beats its remembered tune. It leaves the map because it
      // becomes the live hold again. If the present hold could not be left behind, for want of an
      // old id, it stays on and this lookup is skipped.
      if (!app.tuneLockedV && out->routeHold && !next.Id.empty()) {
        if (auto it = out->routeHold->find(next.Id); it != out->routeHold->end()) {
          wanted = it->second;
          out->routeHold->erase(it);
          how = "the hold given on this speaker";
          back = true;
        }
      }
      out->pmTell = app.role != 1;
      out->movedKey = songKey;
    }
    // Clamping comes last, after a returning hold may have replaced the wanted value. When it
    // changes the number, the note gives both.
    tune = clampTune(wanted);
    app.settings->Set([&](SettingsFields& s) {
      s.NudgeMs = tune;
      s.NudgePath = next.Id;
      dropEarSetting(s);
    });
    if (back) app.tuneLockedV = true;
    hosting = app.role == 1 && app.host;
    playing = app.state;
  }
  app.settings->Save();
  saveAnchor();

  std::string line = fmt::format("sound moved {} → {} ({}): nudge {} → {} ms, {}", shortRoute(old.Id),
                                 shortRoute(next.Id), name, handset, tune, how);
  if (tune != wanted) line += fmt::format(" (asked {})", wanted);
  if (anchorCleared) line += "; anchor cleared";
  if (released)
    line += "; the hold given on " + shortRoute(old.Id) + " is released — it was about that speaker";
  if (back) line += "; the hold given on " + shortRoute(next.Id) + " is back with it";
  app.rec->Note("SYNC", line);
  if (!forget.empty()) app.rec->Note("SYNC", forget);

  app.emit({{"m", "nudge"}, {"ms", tune}});
  app.emit({{"m", "ear"}, {"set", false}, {"ms", 0}, {"locked", back}});
  if (hosting) roundsPathMoved(me);
  sendOwnTune();
  toastSound(name, bluetooth, released, back);
  app.partyFacet().pushParty();

  // A new round is started only for a song that is playing and only on the PC that holds the deck.
  // If something blocks it, the reason is noted instead.
  if (playing.HasMedia() && playing.Playing && app.listening().iHoldTheDeck()) {
    if (std::string reason = app.listening().roundBlock(playing); !reason.empty())
      app.rec->Note("SYNC", "🎧 sync: no round — " + reason);
    else
      app.listening().startCampaign(false, false, 5000, "this PC's sound moved");
  }
}

void Timing::toastSound(const std::string& name, bool bluetooth, bool released, bool back) {
  wire::Object m{{"m", "toastKey"},
                 {"key", bluetooth ? "SOUND_MOVED_BT_PC" : "SOUND_MOVED_PC"},
                 {"name", livesync::guardText(name, 60)}};
  wire::List more;
  if (released) more.push_back("SOUND_HOLD_OFF_PC");
  if (back) more.push_back("SOUND_HOLD_BACK_PC");
  // The extra keys are attached only when a hold was released or came back, so a plain move sends
  // no empty list.
  if (!more.empty()) m["more"] = more;
  app.emit(m);
}

void Timing::deskOwnTune(int64_t ms, bool lk, bool fromOwnRow) {
  // Clamping first lets the comparison with the stored tune work on the value that would really be
  // set.
  ms = clampTune(ms);
  bool inPlace = false, earDropped = false, anchorDropped = false;
  bool earSet = false;
  int64_t earMs = 0;
  {
    std::lock_guard lock(app.mu);
    int64_t nudge = 0;
    app.settings->Read([&](const SettingsFields& s) { nudge = s.NudgeMs; });
    // True only for taking the hold off without moving the tune. Another number, or a request to
    // lock, goes through applyTune and setTuneLocked below.
    inPlace = app.tuneLockedV && !lk && ms == nudge;
    if (inPlace) {
      // Unlocking at the very value only takes the hold off; a verdict given at that number was
      // the hold's own, so it goes too.
      app.tuneLockedV = false;
      // This empties the whole map, so holds left behind on other outputs won't come back with
      // them either.
      clearRouteHoldLocked();
      app.settings->Set([&](SettingsFields& s) {
        if (s.EarSet && s.EarNudgeMs == ms) {
          dropEarSetting(s);
          earDropped = true;
        }
      });
      // The live verdict is tested before forgetEarLocked resets it. With the hold at 35 ms a
      // verdict of 35 goes, while one given at 20 stays.
      earDropped = earDropped || (app.tn.earSet && app.tn.earNudge == ms);
      if (earDropped) forgetEarLocked();
      if (app.anc.a.IsSet() && app.anc.a.IsHuman() && app.anc.a.Ms() == ms) {
        anchorClearLocked();
        anchorDropped = true;
        // The turn's end must not bring the value back either.
        app.karaoke().turnSnapDropLocked(ms, app.anc.a.Snapshot());
      }
      // Read after the clearing, so the page is told what is left of the verdict, not what it was
      // before.
      earSet = app.tn.earSet;
      earMs = app.tn.earNudge;
    }
  }
  if (!inPlace) {
    applyTune(ms, TuneKind::person, "the desk", true);
    if (fromOwnRow) noteHome("this PC's own row on its desk");
    setTuneLocked(lk);
    return;
  }
  if (earDropped || anchorDropped) app.settings->Save();
  if (anchorDropped) saveAnchor();
  app.rec->Note(
      "HUMAN",
      fmt::format("🔓 the desk took the hold off this PC (it stays at {} ms) — not a verdict: "
                  "the rounds may move it again{}",
                  ms,
                  earDropped || anchorDropped
                      ? "; the hold's own verdict at that number goes with it"
                      : ""));
  app.emit({{"m", "toastKey"}, {"key", "HOLD_OFF_DESK_PC"}, {"n", 0}});
  app.emit({{"m", "ear"}, {"set", earSet}, {"ms", earMs}, {"locked", false}});
  sendOwnTune();
  app.partyFacet().pushParty();
  relookAfterUnlock();
}

void Timing::relookAfterUnlock() {
  // Unlocking starts a round only where this PC holds the deck; elsewhere it ends here without a
  // note.
  if (!app.listening().iHoldTheDeck()) return;
  if (std::string reason = app.listening().roundBlock(false); !reason.empty()) {
    app.rec->Note("SYNC", "🔓 no round can look now (" + reason + ") — the light stays as it was");
    return;
  }
  app.listening().startCampaign(false, false, 0, "the hold came off");
}

}  // namespace palimbrosa::app
