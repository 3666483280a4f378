// A listening round's report on this PC: its log lines, the campaign's next step, the card for
// a person who asked, and the party brain (loaded from the settings, handed to a host, saved,
// loosened for a new song); the campaign's reset when this PC hosts, joins or leaves.
#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

// Least gap between unforced saves of the brain; a forced save ignores it.
constexpr int64_t kBrainSaveEveryMs = 30000;
constexpr int64_t kAgainMs = 3500;
constexpr int64_t kBeatWaitMs = 8000;
// voidedWhy returns this exact text when the sound moved, and liveReportArrived compares against
// it to choose its wording, so both must use the one constant.
constexpr std::string_view kPathMoveWhy = "recorded across the master's sound-path move";

std::string trimmedReport(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Turns a dropped round's text into a clause for the middle of a sentence: trimmed, cut at the
// "listening again" tail, first letter lowered. "Too quiet — listening again…" becomes "too
// quiet". An empty text counts as a move of the sound path.
std::string voidedWhy(const std::string& text) {
  std::string t = trimmedReport(text);
  if (auto cut = t.find(" — listening again"); cut != std::string::npos) t = t.substr(0, cut);
  if (t.empty() || t.rfind("The sound moved", 0) == 0) return std::string(kPathMoveWhy);
  // Touches plain A to Z, so a first character of several UTF-8 bytes stays whole.
  if (t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// One heard device is enough, but a single moved or held one fails the round. A gap of 40 still
// settles, 41 does not.
bool settles(const livesync::SyncFacts& f) {
  return f.heard >= 1 && f.moved == 0 && f.held == 0 && f.gap <= 40;
}

}  // namespace

void Listening::OnLiveReport(const std::string& report) {
  // A plain note is no round: it is logged without its marker byte and returns before any round
  // counter changes.
  if (!report.empty() && report[0] == livesync::kPlainNoteByte) {
    app.rec->Note("SYNC", "🎧 " + report.substr(1));
    return;
  }
  const livesync::SyncFacts f = livesync::ParseSyncFacts(report);
  if (f.voided)
    app.rec->Note("SYNC", "🎧 round: dropped — " + voidedWhy(f.text) +
                              " (no news: nothing counted, nothing learned)");
  else
    app.rec->Note("SYNC", fmt::format("🎧 round: heard {}, moved {}, held {}, in place {}, gap {}",
                                      f.heard, f.moved, f.held, f.inPlace,
                                      f.gap == kLiveUnknown ? std::string("?")
                                                            : fmt::format("{} ms", f.gap)));
  if (std::string t = trimmedReport(f.text); !t.empty()) {
    std::string flat;
    for (char ch : t) {
      if (ch == '\n')
        flat += " · ";
      else
        flat += ch;
    }
    app.rec->Note("SYNC", "🧠 " + flat);
  }
  liveReportArrived(f);
}

// Takes app.mu and lv.mu one after the other, not nested: it copies what it needs, updates the
// counters under lv.mu, and starts, continues or ends a campaign after the lock is released.
void Listening::liveReportArrived(const livesync::SyncFacts& f) {
  int r = 0;
  std::shared_ptr<party::Host> h;
  std::string holder;
  {
    std::lock_guard lock(app.mu);
    r = app.role;
    if (app.role == 1) h = app.host;
    holder = app.djId;
  }
  if (r == 0) return;
  const bool mine = iHoldTheDeck();
  bool standing = false;
  std::string holderNm;
  if (!mine) {
    standing = !standIn().id.empty();
    holderNm = holderName(holder);
  }
  // Newcomers this round measured are struck off before the campaign decisions below. A dropped
  // round skips this, as it measured nothing that counts.
  if (h && !f.voided) {
    const auto [ref, heard] = h->LiveLastRef();
    noteRefHeard(ref, heard);
    newcomersHeard();
  }
  const bool settling = settles(f);
  const bool heard = f.heard >= 1;
  bool ours = false, ran = false, flip = false;
  int thisSong = 0;
  std::string best;
  {
    std::lock_guard lock(lv.mu);
    // Must be read before the next line closes the round. A second report for the same round then
    // finds both numbers equal and is not ours, so it cannot drive the campaign twice.
    ours = lv.roundDone != lv.roundSeq;
    lv.roundDone = lv.roundSeq;
    if (lv.watchdog) lv.watchdog->Stop();
    lv.watchdog = nullptr;
    if (lv.roundsLeft > 0) lv.roundsLeft--;
    ran = lv.campaign;
    thisSong = lv.thisSong;
    best = lv.bestReport;
    if (!mine && (!standing || !ran || lv.standFor.empty())) {
      // Another device's deck: its rounds settle the party only twice in a row.
      if (!f.voided && heard) {
        lv.lastGap = f.gap;
        lv.lastResidual = settling ? f.gap : kLiveUnknown;
        if (settling) {
          if (++lv.settledStreak >= 2) lv.settled = true;
        } else {
          lv.settledStreak = 0;
          lv.settled = false;
        }
      }
      ours = false;
      // Marks the foreign-deck case for the check after the lock, where a campaign still running
      // here is ended.
      thisSong = -1;
    } else if (!f.voided) {
      lv.lastHeard = heard;
      if (heard) {
        lv.lastGap = f.gap;
        lv.lastHeld = f.held;
        lv.lastResidual = settling ? f.gap : kLiveUnknown;
        if (settling) {
          lv.settledStreak++;
          // Two settling rounds in a row are needed, while one heard round that does not settle
          // undoes it at once. flip records a real change, so the repeat is rescheduled below on a
          // change and not on each round.
          if (lv.settledStreak >= 2 && !lv.settled) {
            lv.settled = true;
            flip = true;
          }
        } else {
          lv.settledStreak = 0;
          if (lv.settled) {
            lv.settled = false;
            flip = true;
          }
        }
      }
      // The latest text that is not blank replaces the kept one, whatever its gap; a blank text
      // leaves the earlier report for the closing card.
      if (!trimmedReport(f.text).empty()) lv.bestReport = f.text;
      best = lv.bestReport;
    }
  }
  if (thisSong == -1) {
    if (ran)
      endCampaignWhy(false, best,
                     "the deck is " + holderNm +
                         "'s now — the rounds are its to run; this PC's campaign ends");
    return;
  }
  if (f.voided) {
    // A dropped round that was already closed neither continues nor starts a campaign.
    if (!ours) return;
    const std::string why = voidedWhy(f.text);
    const bool moved = why == kPathMoveWhy;
    if (ran)
      continueCampaign(kAgainMs,
                       "listening again — " + (moved ? std::string("the sound moved") : why) + "…");
    else if (thisSong <= 1)
      startCampaign(false, false, 0,
                    moved ? "the sound moved while the phones listened" : "a window dropped: " + why);
    return;
  }
  saveBrain(false);
  if (flip) scheduleLiveRepeat();
  if (settling) {
    app.timing().anchorConverged();
    endCampaignWhy(true, f.text, "");
    return;
  }
  // The checks that found the party settled have returned by now, so what follows handles rounds
  // that heard nobody or found something still off.
  if (ran) {
    if (!ours) return;
    const int64_t t = app.now();
    bool end = false, blindOut = false;
    {
      std::lock_guard lock(lv.mu);
      if (heard)
        lv.blind = 0;
      else
        lv.blind++;
      // Rounds or elapsed time, whichever limit is reached first, ends the campaign. Deaf rounds
      // have a limit of their own, counted in a row because a heard round sets blind back to 0.
      end = lv.rounds >= kMaxRounds || t - lv.startedAt >= kMaxCampaignMs;
      blindOut = lv.blind >= kMaxBlind;
      best = lv.bestReport;
    }
    if (end || (!heard && blindOut)) {
      endCampaignWhy(false, best, "");
    } else if (!heard) {
      continueCampaign(kBeatWaitMs, "waiting for the beat…");
    } else {
      continueCampaign(kAgainMs, f.moved > 0 ? "lining the party up…"
                                             : "listening again — that one wasn't clear…");
    }
    return;
  }
  // No campaign was running, so this was a regular check. It may start one while the song's budget
  // lasts.
  if (thisSong < kSongBudget) startCampaign(false, false, 0, "the check found the party apart");
}

// Puts a zeroed facts line before the headline and the report's words. passes below 1 is worded as
// 1 in the two failure texts, and as "In sync." when together.
void Listening::showRoundReport(bool together, bool deaf, int passes, const std::string& report) {
  const int n = std::max(passes, 1);
  std::string head;
  if (together && passes <= 1)
    head = "In sync.";
  else if (together)
    head = fmt::format("In sync after {} passes.", passes);
  else if (deaf)
    head = fmt::format(
        "Couldn't hear the other devices. It tried {} times and heard nothing usable — bring "
        "them closer, turn the volume up, and pick a song with a beat; it picks up again on its "
        "own.",
        n);
  else
    head = fmt::format(
        "Still not together after {} passes. It kept trying by itself and got as close as it "
        "could; the next song starts it off again.",
        n);
  // The report's own header goes: its words after the header are the host's, peers' names in
  // them, and reach the page as text.
  const std::string words = trimmedReport(report);
  app.emit({{"m", "liveReport"},
            {"report", livesync::SyncFactsLineV(0, 0, 0, 0, 0, 0, false) + head + "\n\n" + words}});
}

// Leaves the state that two settling rounds would leave, with a residual of 0. The running
// campaign is read under the lock and ended after it, and the repeat is scheduled last, from the
// settled state.
void Listening::liveEarVerdict() {
  bool ran = false;
  std::string best;
  {
    std::lock_guard lock(lv.mu);
    lv.settled = true;
    lv.settledStreak = 2;
    lv.lastResidual = 0;
    ran = lv.campaign;
    best = lv.bestReport;
  }
  if (ran) endCampaignWhy(true, best, "");
  scheduleLiveRepeat();
}

// Loads the brain on first use and hands out the same shared object afterwards. The settings are
// read with lv.mu held, so calling this from inside a settings callback would turn the lock order
// round.
std::shared_ptr<party::Brain> Listening::brainBox() {
  std::lock_guard lock(lv.mu);
  if (!lv.brain) {
    std::string text;
    app.settings->Read([&](const SettingsFields& s) { text = s.SyncBrain; });
    lv.brain = std::make_shared<party::Brain>(text.empty() ? livesync::NewSyncBrain()
                                                           : livesync::SyncBrainFromJSON(text));
  }
  return lv.brain;
}

void Listening::saveBrain(bool force) {
  const int64_t t = app.now();
  std::shared_ptr<party::Brain> b;
  {
    std::lock_guard lock(lv.mu);
    if (!lv.brain || (!force && t - lv.brainSaved < kBrainSaveEveryMs)) return;
    // Stamped before the write and under the lock, so a second unforced caller returns early.
    // Saved at 100000, the next unforced save goes through from 130000 on.
    lv.brainSaved = t;
    b = lv.brain;
  }
  std::string text;
  b->Use([&](livesync::SyncBrain& sb) { text = sb.ToJSON(); });
  app.settings->Update([&](SettingsFields& s) { s.SyncBrain = text; });
}

void Listening::liveHostStarted(const std::shared_ptr<party::Host>& h) {
  h->SetBrain(brainBox());
  // The reset comes before the scheduling, because it stops lv.repeat and would cancel a repeat
  // armed earlier.
  liveReset();
  scheduleLiveRepeat();
}

void Listening::liveJoined() {
  liveReset();
  scheduleLiveRepeat();
}

void Listening::liveLeft() {
  earStopNow();
  liveReset();
  // Forced, since the last save may be less than 30 seconds old. It still finds the brain after
  // the reset, which leaves lv.brain alone.
  saveBrain(true);
}

void Listening::liveReset() {
  {
    std::lock_guard lock(lv.mu);
    // Newcomer checks carry the generation they were armed in; raising it makes a check that is
    // already running give up when it compares.
    lv.gen++;
    lv.seq++;
    lv.campaign = lv.manual = lv.asked = false;
    lv.standFor.clear();
    lv.standSaid.clear();
    lv.rounds = lv.blind = 0;
    lv.thisSong = lv.deafRefunds = lv.liningUp = lv.roundsLeft = lv.roundNo = 0;
    // Leaves no round open, so a late report from before the reset does not count as ours.
    lv.roundDone = lv.roundSeq;
    lv.lastHeld = 1;
    lv.lastHeard = false;
    lv.lastGap = lv.lastResidual = kLiveUnknown;
    lv.settled = false;
    lv.settledStreak = 0;
    lv.bestReport.clear();
    lv.blockWhy.clear();
    lv.noEarSaid = false;
    lv.earMiss = 0;
    lv.refMiss.clear();
    lv.hostRefused = false;
    for (std::shared_ptr<party::Timer>* t : {&lv.repeat, &lv.newSong, &lv.watchdog}) {
      if (*t) (*t)->Stop();
      *t = nullptr;
    }
    // Called with lv.mu still held, as its name demands; it clears the newcomers and their timer
    // together with the rest.
    newcomersResetLocked();
  }
  // Takes app.mu and may send a page message, so it waits until lv.mu is released.
  placeReset();
}

}  // namespace palimbrosa::app
