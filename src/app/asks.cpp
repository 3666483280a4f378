// What people in the party ask of whoever may answer: to sing or to speak (the karaoke state's
// requests), for the deck (the deck asks), and, on the host, the offer to make the holder of an
// open deck the party's master. The page lists each with what this PC may do about it; the window
// flashes for a new one and reminds twice more while nobody who may answer has.
//
// Locks one at a time: mu for the role, the deck holder and the karaoke snapshot, let go, then
// nt's lock for the asks and the reminders. Flashing, emitting and the host's and client's
// operations happen with neither held.
#include <algorithm>
#include <set>

#include "app/app.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

// A full list drops a further person's ask without a note, while an ask already listed can still
// be renamed or removed.
constexpr size_t kMaxDeckAsks = 24;
constexpr int64_t kRemindEveryMs = 45000;
// The first flash counts too, so three means one for the new ask and two reminders, at about 45
// and 90 seconds.
constexpr int kMaxFlashes = 3;
// An ask this PC has just answered may still be listed by a state that crossed the answer.
constexpr int64_t kAnsweredQuietMs = 5000;

// The kind leads the key, so one person's karaoke request ("0:abc") and deck ask ("1:abc") are
// alerted and answered separately.
std::string askKey(int kind, const std::string& id) {
  return std::to_string(kind) + ":" + id;
}

bool speechMode(const wire::KaraokeState* kar) {
  return kar != nullptr && kar->On && kar->Speech;
}

// The result points into the snapshot's own list, so it is valid only while the caller keeps that
// snapshot.
const wire::KaraokeRequest* requestOf(const wire::KaraokeState* kar, const std::string& id) {
  if (kar == nullptr) return nullptr;
  for (const wire::KaraokeRequest& r : kar->Requests)
    if (r.Id == id) return &r;
  return nullptr;
}

}  // namespace

// ---- the list and the rights ----

std::vector<App::askRef> App::asksNowLocked(const asksSeen& seen, const wire::KaraokeState* kar) {
  // The caller holds mu for role and host; the deck asks come in as a copy, so nt's lock is not
  // needed here.
  std::vector<askRef> out;
  if (role == 0) return out;
  if (kar != nullptr) {
    for (const wire::KaraokeRequest& r : kar->Requests)
      out.push_back({0, r.Id, r.Name});
  }
  for (const deckSeen& d : seen.deck)
    out.push_back({1, d.id, d.name});
  if (role == 1 && host && seen.master) out.push_back({2, seen.master->id, seen.master->name});
  return out;
}

// The three values are answer, decline and waits, in that order. An unknown kind gets no rights at
// all.
App::askRights App::askRightsLocked(int kind, const std::string& id, const std::string& me,
                                    const wire::KaraokeState* kar) {
  const bool inParty = role != 0;
  // Without the check for an empty id, a PC with no id yet would match an empty djId and count as
  // the deck's holder.
  const bool holdsDeck = inParty && !me.empty() && djId == me;
  const bool isHost = role == 1 && host != nullptr;
  switch (kind) {
    case 2:
      return {isHost, isHost, false};
    case 1:
      // A member master may hand the deck on, but only the host may refuse.
      return {holdsDeck || isHost, isHost, false};
    case 0: {
      const bool may = inParty && (holdsDeck || role == 1);
      // With "b" on stage, a request from "a" waits while one from "b" does not. Waiting blocks
      // only a yes; askAnswer still lets "not now" through.
      const bool waits = kar != nullptr && kar->On && !kar->SingerId.empty() && kar->SingerId != id;
      return {may, may, waits};
    }
    default:
      return {};
  }
}

wire::List App::asksJSONLocked(const asksSeen& seen, const std::string& me) {
  // One snapshot serves the list, the rights and the speech flags, so they agree even if the
  // karaoke state is replaced meanwhile.
  std::shared_ptr<const wire::KaraokeState> kar = karShared.load();
  const bool speech = speechMode(kar.get());
  wire::List out;
  for (const askRef& ask : asksNowLocked(seen, kar.get())) {
    const askRights r = askRightsLocked(ask.kind, ask.id, me, kar.get());
    wire::Object o{{"k", ask.kind},        {"id", ask.id},
                   {"name", ask.name},     {"answer", r.answer},
                   {"decline", r.decline}, {"mine", !me.empty() && ask.id == me}};
    if (ask.kind == 0) {
      const wire::KaraokeRequest* req = requestOf(kar.get(), ask.id);
      o["waits"] = r.waits;
      o["spk"] = speech;
      // During a speech this stays false for every request, since "spk" already tells the page
      // that a yes lets the person speak.
      o["sp"] = !speech && req != nullptr && req->Speech;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// ---- answers ----

void App::askAnswer(int kind, const std::string& id, bool yes) {
  if (id.empty()) return;
  // The master offer has a path of its own, because it must be checked and taken in one step under
  // nt's lock.
  if (kind == 2) {
    masterAnswer(id, yes);
    return;
  }
  if (kind != 0 && kind != 1) return;

  // Gathered before mu is taken, so that the two locks never nest.
  const asksSeen seen = asksSeenNow();
  std::shared_ptr<const wire::KaraokeState> kar = karShared.load();
  const std::string me = ownId();
  std::optional<askRef> found;
  askRights rights;
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(mu);
    for (const askRef& ask : asksNowLocked(seen, kar.get())) {
      if (ask.kind != kind || ask.id != id) continue;
      found = ask;
      rights = askRightsLocked(kind, id, me, kar.get());
      break;
    }
    // The shared pointers keep the host or client alive for the calls made after mu is let go,
    // even if the party is left meanwhile.
    if (role == 1) h = host;
    if (role == 2) c = client;
  }
  // The page may answer from an old list, so everything is checked again here. A member holding
  // the deck who declines a deck ask, for example, has answer true but decline false, and nothing
  // is sent.
  if (!found || !rights.answer || (yes && rights.waits) || (!yes && !rights.decline)) {
    syncAskReminder(false);
    return;
  }

  std::string what = " (the deck)";
  if (kind == 0) {
    const wire::KaraokeRequest* req = requestOf(kar.get(), id);
    what = speechMode(kar.get())             ? " (to speak)"
           : (req != nullptr && req->Speech) ? " (to give a speech)"
                                             : " (to sing)";
  }
  rec->Note("PARTY", "🙋 " + std::string(yes ? "yes" : "not now") + " to " + found->name + what);
  {
    // Noted before the answer goes out, so a sync that runs in between already skips this ask.
    // Only the latest answer is remembered.
    std::lock_guard lock(nt.mu);
    nt.askAnsweredKey = askKey(kind, id);
    nt.askAnsweredAt = now();
  }

  if (kind == 0) {
    if (yes) {
      // The id is captured by value, since the caller's reference may be gone by the time the
      // posted work runs.
      post([this, id] { karApproveRequest(id); });
    } else {
      post([this, id] { karCommand(wire::Object{{"deny", id}}); });
    }
    return;
  }
  if (yes) {
    // The host hands the deck over itself; a member holding it asks the host over the line. The
    // ask stays in nt.deck until OnDeckAsk or OnDeckAsksReset reports it gone.
    if (h) {
      h->HostHandDeck(id);
    } else if (c) {
      c->send({{"type", "set_master"}, {"id", id}});
    }
  } else if (h) {
    h->closeDeckAsk(id, "declined");
  }
}

// ---- the deck asks as the host or the host's lines report them ----

void App::OnDeckAsk(const std::string& id, const std::string& name, bool on,
                    const std::string& why) {
  if (id.empty()) return;
  bool hosting = false;
  {
    std::lock_guard lock(mu);
    if (role == 0) return;
    hosting = role == 1 && host;
  }
  bool changed = false;
  {
    std::lock_guard lock(nt.mu);
    auto last = std::find_if(nt.deck.rbegin(), nt.deck.rend(),
                             [&](const deckSeen& d) { return d.id == id; });
    const bool found = last != nt.deck.rend();
    if (on && found) {
      // A repeated ask only refreshes the name: changed stays false, so there is no second note or
      // flash.
      last->name = name;
    } else if (on && nt.deck.size() < kMaxDeckAsks) {
      nt.deck.push_back({id, name});
      changed = true;
    } else if (!on && found) {
      // The base of a reverse iterator lies one past its element, so it is stepped once before the
      // erase.
      nt.deck.erase(std::next(last).base());
      changed = true;
    }
  }
  if (!changed) return;
  if (on) {
    rec->Note("PARTY", "🙋 " + name + " asked for the deck" + (hosting ? " (this PC answers)" : ""));
  } else {
    rec->Note("PARTY", "🙋 " + name + " no longer asks for the deck (" + why + ")");
    if (why == "declined" && id == ownId()) emit({{"m", "toastKey"}, {"key", "ASK_DECK_NO"}});
  }
  asksChanged();
}

void App::OnDeckAsksReset(const party::AskPairs& asks) {
  {
    std::lock_guard lock(mu);
    if (role == 0) return;
  }
  {
    std::lock_guard lock(nt.mu);
    // Cleared and refilled under one lock, so no sync sees an empty list between. Asks that
    // survive the reset keep their alerted mark and do not flash again.
    nt.deck.clear();
    for (const auto& [id, name] : asks) {
      if (nt.deck.size() >= kMaxDeckAsks) break;
      if (!id.empty()) nt.deck.push_back({id, name});
    }
  }
  asksChanged();
}

void App::asksChanged() {
  // This takes mu and then nt's lock by itself, so callers must hold neither.
  syncAskReminder(false);
  pushParty();
}

// ---- the karaoke state's requests ----

void App::netKaraokeMoved(const wire::KaraokeState* old, const wire::KaraokeState* now) {
  // An empty state stands in for a null one, so karaoke starting or ending compares like any other
  // change.
  static const wire::KaraokeState kNone;
  const wire::KaraokeState& was = old ? *old : kNone;
  const wire::KaraokeState& is = now ? *now : kNone;
  const std::string me = ownId();
  bool answers = false;
  {
    std::lock_guard lock(mu);
    answers = role != 0 && ((role == 1 && host) || (!me.empty() && djId == me));
  }
  // The size catches requests that only went away; one leaving as another arrives keeps the size,
  // and the loop below finds the newcomer.
  bool changed =
      was.Requests.size() != is.Requests.size() || was.SingerId != is.SingerId || was.On != is.On;
  const bool speechNow = speechMode(&is);
  const bool speechEnded = speechMode(&was) && !speechNow;
  // Must come before asksChanged, whose sync would otherwise take the returning requests for new
  // ones and flash.
  if (speechEnded) speechBackAlerted(&is);
  // The requests that come back as sing requests when a speech ends are not new asks.
  for (const wire::KaraokeRequest& r :
       speechEnded ? std::vector<wire::KaraokeRequest>{} : is.Requests) {
    const wire::KaraokeRequest* before = requestOf(&was, r.Id);
    if (before == nullptr) {
      const char* what = speechNow  ? " asked to speak"
                         : r.Speech ? " asked to give a speech"
                                    : " asked to sing";
      rec->Note("PARTY", "🙋 " + r.Name + what + (answers ? " (this PC answers)" : ""));
      changed = true;
    } else if (before->Speech != r.Speech) {
      const char* what = r.Speech    ? " now asks to give a speech"
                         : speechNow ? " now asks to speak (in this speech only)"
                                     : " now asks to sing";
      rec->Note("PARTY", "🙋 " + r.Name + what);
      changed = true;
    }
  }
  if (changed) asksChanged();
}

void App::speechBackAlerted(const wire::KaraokeState* state) {
  if (state == nullptr) return;
  std::lock_guard lock(nt.mu);
  for (const wire::KaraokeRequest& r : state->Requests)
    nt.askAlerted.insert(askKey(0, r.Id));
}

// ---- the reminders ----

void App::syncAskReminder(bool again) {
  // Works in two passes: the asks this PC can answer are collected under mu, then compared with
  // what was already alerted under nt's lock. The argument is true only when a reminder timer has
  // fired.
  const asksSeen seen = asksSeenNow();
  const std::string me = ownId();
  struct open {
    int kind;
    std::string key;
  };
  std::vector<open> answerable;
  {
    std::lock_guard lock(mu);
    if (role != 0) {
      std::shared_ptr<const wire::KaraokeState> kar = karShared.load();
      for (const askRef& ask : asksNowLocked(seen, kar.get())) {
        const askRights r = askRightsLocked(ask.kind, ask.id, me, kar.get());
        // A request waiting for the stage is left out, so it loses any alerted mark and flashes as
        // new once the singer is done.
        if (r.answer && !r.waits && ask.id != me)
          answerable.push_back({ask.kind, askKey(ask.kind, ask.id)});
      }
    }
  }

  bool flash = false;
  {
    std::lock_guard lock(nt.mu);
    const int64_t t = now();
    std::set<std::string> pending;
    std::optional<std::string> first, fresh;
    for (const open& ask : answerable) {
      // An answer at 10000 ms hides its ask through 14999; if it is still listed at a later sync,
      // it counts as new again.
      if (ask.key == nt.askAnsweredKey && t - nt.askAnsweredAt < kAnsweredQuietMs) continue;
      pending.insert(ask.key);
      const bool alerted = nt.askAlerted.count(ask.key) != 0;
      if (ask.kind == 2) {
        // A master offer flashes once and is never reminded.
        if (!alerted) {
          nt.askAlerted.insert(ask.key);
          flash = true;
        }
        continue;
      }
      if (!first) first = ask.key;
      // Only one new ask is taken per pass. If A and B arrive together, A is marked now and B is
      // found new at the next sync.
      if (!fresh && !alerted) fresh = ask.key;
    }
    // Forgetting asks no longer pending lets the same person flash the window again when asking
    // anew, and keeps the set from growing.
    std::erase_if(nt.askAlerted, [&](const std::string& key) { return !pending.count(key); });

    // Master offers never set first, so one standing alone stops the timer.
    if (!first) {
      if (nt.askTimer) nt.askTimer->Stop();
      nt.askTimer = nullptr;
      nt.askAlertKey.clear();
      nt.askAlerts = 0;
    } else {
      if (fresh) {
        nt.askAlertKey = *fresh;
        nt.askAlerted.insert(*fresh);
        nt.askAlerts = 0;
      }
      // A new ask takes the count from 0 to 1, and the two timer firings take it to 2 and 3, after
      // which no timer is set.
      if ((fresh || again) && nt.askAlerts < kMaxFlashes) {
        nt.askAlerts++;
        flash = true;
      }
      // A sync with nothing new leaves the running timer alone; restarting it on each state change
      // could put the reminder off without end.
      if (fresh || again) {
        if (nt.askTimer) nt.askTimer->Stop();
        nt.askTimer = nullptr;
        if (nt.askAlerts < kMaxFlashes) {
          // The timer carries the generation it was set in, so askRemindFire can ignore one that
          // outlived it.
          const int64_t gen = nt.askGen;
          nt.askTimer = timers().After(kRemindEveryMs, [this, gen] { askRemindFire(gen); });
        }
      }
    }
  }
  if (!flash) return;
  if (std::shared_ptr<Shell> window = sh()) window->Flash();
}

void App::askRemindFire(int64_t gen) {
  // Checked under nt's lock, acted on after it: the reminder takes mu, which never comes after
  // nt's lock.
  {
    std::lock_guard lock(nt.mu);
    if (gen != nt.askGen || nt.askAlertKey.empty()) return;
  }
  emit({{"m", "askRemind"}});
  syncAskReminder(true);
}

// ---- the master offer (hosting) ----

void App::masterOfferOnDeck(const std::string& id) {
  std::shared_ptr<party::Host> h;
  std::string name;
  {
    std::lock_guard lock(mu);
    if (role == 1) h = host;
    for (const wire::Member& m : members)
      if (m.Id == id && !m.Name.empty()) name = m.Name;
  }
  // Asked after mu is let go. With no host this is false, which also withdraws any offer still
  // standing.
  const bool open = h && h->HoldsOpenDeck(id);
  if (name.empty()) name = wire::Text(id, 24);
  bool make = false, stood = false;
  {
    std::lock_guard lock(nt.mu);
    // Once the person has chosen to keep the deck open, masterKept holds back further offers.
    make = open && !nt.masterKept;
    stood = nt.master.has_value();
    if (make) {
      nt.master = deckSeen{id, name};
    } else {
      nt.master.reset();
    }
  }
  const std::string head = "🔓 the deck is open: " + name + " may not end the party for everyone — ";
  if (make)
    rec->Note("PARTY", head + "this PC offers 🔒 to make them the party's master");
  else if (open)
    rec->Note("PARTY", head + "the person keeps it open this party (🔒 makes them the master)");
  // A withdrawn offer needs a refresh as much as a new one; with none before or after, the page is
  // left alone.
  if (make || stood) asksChanged();
}

void App::masterOfferClose() {
  bool changed = false;
  {
    std::lock_guard lock(nt.mu);
    changed = nt.master.has_value();
    nt.master.reset();
  }
  if (changed) asksChanged();
}

void App::masterOfferMembers(const std::vector<wire::Member>& list) {
  bool changed = false;
  {
    std::lock_guard lock(nt.mu);
    // The offer falls when its person is no longer in the member list, since nobody is left to
    // make master.
    if (nt.master && std::none_of(list.begin(), list.end(),
                                  [&](const wire::Member& m) { return m.Id == nt.master->id; })) {
      nt.master.reset();
      changed = true;
    }
  }
  if (changed) asksChanged();
}

void App::masterAnswer(const std::string& id, bool yes) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(mu);
    if (role == 1) h = host;
  }
  std::optional<deckSeen> offer;
  {
    std::lock_guard lock(nt.mu);
    // Only an answer to the offer standing now counts; a stale or foreign one changes nothing.
    if (!h || !nt.master || nt.master->id != id) return;
    offer = std::move(nt.master);
    // Moving out of an optional leaves it engaged, so the reset is what removes the offer. A
    // second click then finds none and does nothing.
    nt.master.reset();
    if (!yes) nt.masterKept = true;
  }
  if (yes) {
    rec->Note("HUMAN", "🔒 make " + offer->name + " the party's master (the deck locked to them)");
    if (!h->HostChooseMaster(id))
      rec->Note("PARTY", "🔒 " + offer->name + " no longer holds the open deck — nothing locked");
  } else {
    rec->Note("HUMAN", "🔓 keep the deck open — no more offers to make a master in this party");
  }
  asksChanged();
}

party::Timers& App::timers() {
  // The first call may come from syncAskReminder with nt's lock held, so nothing in here may take
  // that lock. Whether a clock is set is read only this once.
  std::call_once(timersOnce, [this] {
    timersMade = std::make_unique<party::Timers>(timerClock, clock.load() == nullptr);
  });
  return *timersMade;
}

int App::runDueTimers() {
  return timers().RunDue();
}

}  // namespace palimbrosa::app
