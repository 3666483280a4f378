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
#include "app/party/party.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

// Three sources feed one list of asks: requests in the shared karaoke snapshot (kind 0), deck asks
// in the network record (kind 1) and the host's master offer (kind 2). The list is not stored;
// asksNowLocked builds it anew for the page, for an answer and for the reminders, and
// askRightsLocked judges each entry by the role and deck holder of that moment. Changes to a
// source end in asksChanged, which settles the reminders before it calls pushParty. askAnswer
// checks the rights again, since the page may have drawn its buttons from an older state.
// asksSeenNow takes nt's lock, so it is called before mu is taken.
constexpr size_t kMaxDeckAsks = 24;
constexpr int64_t kRemindEveryMs = 45000;
// Counts the first flash too: one when the ask appears, then one after 45 s and one after 90 s,
// and no timer is set after the third.
constexpr int kMaxFlashes = 3;
// An ask this PC has just answered may still be listed by a state that crossed the answer.
constexpr int64_t kAnsweredQuietMs = 5000;

// The kind goes in front because one device can have several asks open under the same id: "0:ab"
// and "1:ab" are alerted and answered apart.
std::string askKey(int kind, const std::string& id) {
  return std::to_string(kind) + ":" + id;
}

bool speechMode(const wire::KaraokeState* kar) {
  return kar != nullptr && kar->On && kar->Speech;
}

// The result points into the snapshot, so the caller must hold its shared_ptr for as long as it
// uses the request. Null means no snapshot or no such request.
const wire::KaraokeRequest* requestOf(const wire::KaraokeState* kar, const std::string& id) {
  if (kar == nullptr) return nullptr;
  for (const wire::KaraokeRequest& r : kar->Requests)
    if (r.Id == id) return &r;
  return nullptr;
}

}  // namespace

// ---- the list and the rights ----

std::vector<Party::askRef> Party::asksNowLocked(const asksSeen& seen,
                                                const wire::KaraokeState* kar) {
  // mu must be held for role and host; seen is a copy taken earlier under nt's lock. The entries
  // hold their own strings, so one may be kept after mu is let go.
  std::vector<askRef> out;
  if (app.role == 0) return out;
  if (kar != nullptr) {
    for (const wire::KaraokeRequest& r : kar->Requests)
      out.push_back({0, r.Id, r.Name});
  }
  for (const deckSeen& d : seen.deck)
    out.push_back({1, d.id, d.name});
  if (app.role == 1 && app.host && seen.master)
    out.push_back({2, seen.master->id, seen.master->name});
  return out;
}

// The three results are answer, decline and waits, in that order. me may be empty, and then this
// PC never counts as the deck's holder, even if djId is empty as well.
Party::askRights Party::askRightsLocked(int kind, const std::string& id, const std::string& me,
                                        const wire::KaraokeState* kar) {
  const bool inParty = app.role != 0;
  const bool holdsDeck = inParty && !me.empty() && app.djId == me;
  const bool isHost = app.role == 1 && app.host != nullptr;
  switch (kind) {
    case 2:
      return {isHost, isHost, false};
    case 1:
      // A member master may hand the deck on, but only the host may refuse.
      return {holdsDeck || isHost, isHost, false};
    case 0: {
      const bool may = inParty && (holdsDeck || app.role == 1);
      // A yes has to wait while somebody else is the singer. With SingerId "a", the request of "b"
      // waits and that of "a" does not; with SingerId empty nobody waits.
      const bool waits = kar != nullptr && kar->On && !kar->SingerId.empty() && kar->SingerId != id;
      return {may, may, waits};
    }
    default:
      return {};
  }
}

// Needs mu held, and seen taken before that. The snapshot is loaded once and used for the whole
// list, so rights, names and speech flags agree with each other even if a newer state is stored
// meanwhile.
wire::List Party::asksJSONLocked(const asksSeen& seen, const std::string& me) {
  std::shared_ptr<const wire::KaraokeState> kar = app.karShared.load();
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
      // Marks a request for a speech only while no speech is on; during one, spk already covers
      // every request in the list.
      o["sp"] = !speech && req != nullptr && req->Speech;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// ---- answers ----

void Party::askAnswer(int kind, const std::string& id, bool yes) {
  if (id.empty()) return;
  // The offer has its own path because it is settled against nt.master under nt's lock, not
  // against the list built here.
  if (kind == 2) {
    masterAnswer(id, yes);
    return;
  }
  if (kind != 0 && kind != 1) return;

  const asksSeen seen = asksSeenNow();
  std::shared_ptr<const wire::KaraokeState> kar = app.karShared.load();
  const std::string me = app.ownId();
  std::optional<askRef> found;
  askRights rights;
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(app.mu);
    for (const askRef& ask : asksNowLocked(seen, kar.get())) {
      if (ask.kind != kind || ask.id != id) continue;
      found = ask;
      rights = askRightsLocked(kind, id, me, kar.get());
      break;
    }
    if (app.role == 1) h = app.host;
    if (app.role == 2) c = app.client;
  }
  // Refuses an ask that has gone, a PC without the right, a yes while another person sings, and a
  // no from a member who holds the deck but is not the host. The sync brings the reminders in line
  // with what is still open.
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
  app.rec->Note("PARTY", "🙋 " + std::string(yes ? "yes" : "not now") + " to " + found->name + what);
  {
    std::lock_guard lock(app.nt.mu);
    // Written before the answer is sent, so a reminder firing in between already leaves this ask
    // out. The ask itself stays listed until its source drops it.
    app.nt.askAnsweredKey = askKey(kind, id);
    app.nt.askAnsweredAt = app.now();
  }

  if (kind == 0) {
    if (yes) {
      // The closure copies id, since the caller's string need not live until it runs.
      app.post([this, id] { app.karApproveRequest(id); });
    } else {
      app.post([this, id] { app.karCommand(wire::Object{{"deny", id}}); });
    }
    return;
  }
  if (yes) {
    if (h) {
      h->HostHandDeck(id);
    } else if (c) {
      // A member has no host object to act on, so the handover goes to the host as a line. The
      // refusal below has no such branch because the rights above let only the host get there.
      c->send({{"type", "set_master"}, {"id", id}});
    }
  } else if (h) {
    h->closeDeckAsk(id, "declined");
  }
}

// ---- the deck asks as the host or the host's lines report them ----

void Party::OnDeckAsk(const std::string& id, const std::string& name, bool on,
                      const std::string& why) {
  if (id.empty()) return;
  bool hosting = false;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 0) return;
    hosting = app.role == 1 && app.host;
  }
  bool changed = false;
  {
    std::lock_guard lock(app.nt.mu);
    // Searches from the newest entry backwards. A repeated ask only refreshes the name and keeps
    // its place, with no note and no new alert; a new id beyond 24 entries is dropped, and so is
    // the end of an ask that was not listed.
    auto last = std::find_if(app.nt.deck.rbegin(), app.nt.deck.rend(),
                             [&](const deckSeen& d) { return d.id == id; });
    const bool found = last != app.nt.deck.rend();
    if (on && found) {
      last->name = name;
    } else if (on && app.nt.deck.size() < kMaxDeckAsks) {
      app.nt.deck.push_back({id, name});
      changed = true;
    } else if (!on && found) {
      // A reverse iterator's base() lies one past its element, so it is advanced first. With the
      // match at index 1, last.base() is index 2 and std::next(last).base() is index 1, the one to
      // erase.
      app.nt.deck.erase(std::next(last).base());
      changed = true;
    }
  }
  if (!changed) return;
  if (on) {
    app.rec->Note("PARTY",
                  "🙋 " + name + " asked for the deck" + (hosting ? " (this PC answers)" : ""));
  } else {
    app.rec->Note("PARTY", "🙋 " + name + " no longer asks for the deck (" + why + ")");
    // Only the device that asked shows the toast, and only for a refusal; an ask that ended for
    // another reason goes quietly.
    if (why == "declined" && id == app.ownId())
      app.emit({{"m", "toastKey"}, {"key", "ASK_DECK_NO"}});
  }
  asksChanged();
}

// Replaces the whole list instead of merging, so an ask missing from the new one disappears.
// Alerted keys are left alone, which keeps asks that are still open from flashing again.
void Party::OnDeckAsksReset(const party::AskPairs& asks) {
  {
    std::lock_guard lock(app.mu);
    if (app.role == 0) return;
  }
  {
    std::lock_guard lock(app.nt.mu);
    app.nt.deck.clear();
    for (const auto& [id, name] : asks) {
      if (app.nt.deck.size() >= kMaxDeckAsks) break;
      if (!id.empty()) app.nt.deck.push_back({id, name});
    }
  }
  asksChanged();
}

void Party::asksChanged() {
  syncAskReminder(false);
  pushParty();
}

// ---- the karaoke state's requests ----

void Party::netKaraokeMoved(const wire::KaraokeState* old, const wire::KaraokeState* now) {
  static const wire::KaraokeState kNone;
  const wire::KaraokeState& was = old ? *old : kNone;
  const wire::KaraokeState& is = now ? *now : kNone;
  const std::string me = app.ownId();
  bool answers = false;
  {
    std::lock_guard lock(app.mu);
    answers = app.role != 0 && ((app.role == 1 && app.host) || (!me.empty() && app.djId == me));
  }
  // The singer and the on flag count because they decide which asks wait. One request swapped for
  // another leaves the size equal; the loop below catches it by its new id.
  bool changed =
      was.Requests.size() != is.Requests.size() || was.SingerId != is.SingerId || was.On != is.On;
  const bool speechNow = speechMode(&is);
  const bool speechEnded = speechMode(&was) && !speechNow;
  // Has to run before asksChanged, whose sync would otherwise take the returning requests for
  // fresh ones and flash.
  if (speechEnded) speechBackAlerted(&is);
  // The requests that come back as sing requests when a speech ends are not new asks.
  for (const wire::KaraokeRequest& r :
       speechEnded ? std::vector<wire::KaraokeRequest>{} : is.Requests) {
    const wire::KaraokeRequest* before = requestOf(&was, r.Id);
    if (before == nullptr) {
      const char* what = speechNow  ? " asked to speak"
                         : r.Speech ? " asked to give a speech"
                                    : " asked to sing";
      app.rec->Note("PARTY", "🙋 " + r.Name + what + (answers ? " (this PC answers)" : ""));
      changed = true;
    } else if (before->Speech != r.Speech) {
      const char* what = r.Speech    ? " now asks to give a speech"
                         : speechNow ? " now asks to speak (in this speech only)"
                                     : " now asks to sing";
      app.rec->Note("PARTY", "🙋 " + r.Name + what);
      changed = true;
    }
  }
  if (changed) asksChanged();
}

void Party::speechBackAlerted(const wire::KaraokeState* state) {
  if (state == nullptr) return;
  std::lock_guard lock(app.nt.mu);
  for (const wire::KaraokeRequest& r : state->Requests)
    app.nt.askAlerted.insert(askKey(0, r.Id));
}

// ---- the reminders ----

void Party::syncAskReminder(bool again) {
  const asksSeen seen = asksSeenNow();
  const std::string me = app.ownId();
  struct open {
    int kind;
    std::string key;
  };
  std::vector<open> answerable;
  {
    std::lock_guard lock(app.mu);
    if (app.role != 0) {
      std::shared_ptr<const wire::KaraokeState> kar = app.karShared.load();
      for (const askRef& ask : asksNowLocked(seen, kar.get())) {
        const askRights r = askRightsLocked(ask.kind, ask.id, me, kar.get());
        // The person's own ask needs no alert here, and one that must wait is left out until the
        // singer changes.
        if (r.answer && !r.waits && ask.id != me)
          answerable.push_back({ask.kind, askKey(ask.kind, ask.id)});
      }
    }
  }

  bool flash = false;
  {
    std::lock_guard lock(app.nt.mu);
    const int64_t t = app.now();
    std::set<std::string> pending;
    std::optional<std::string> first, fresh;
    for (const open& ask : answerable) {
      // An ask skipped here is not pending, so its alerted mark is erased below. If it is still
      // listed at a sync 5000 ms or more after the answer, it counts as fresh and flashes again.
      if (ask.key == app.nt.askAnsweredKey && t - app.nt.askAnsweredAt < kAnsweredQuietMs) continue;
      pending.insert(ask.key);
      const bool alerted = app.nt.askAlerted.count(ask.key) != 0;
      if (ask.kind == 2) {
        // A master offer flashes once and is never reminded.
        if (!alerted) {
          app.nt.askAlerted.insert(ask.key);
          flash = true;
        }
        continue;
      }
      if (!first) first = ask.key;
      // One ask per pass becomes fresh. If two arrive together, the second keeps no alerted mark
      // and is taken up by the next sync, which starts the count over for it.
      if (!fresh && !alerted) fresh = ask.key;
    }
    // Forgets asks that are gone or not answerable now, so the same person asking again later is
    // alerted anew. It also keeps the set no larger than the open asks.
    std::erase_if(app.nt.askAlerted, [&](const std::string& key) { return !pending.count(key); });

    if (!first) {
      if (app.nt.askTimer) app.nt.askTimer->Stop();
      app.nt.askTimer = nullptr;
      app.nt.askAlertKey.clear();
      app.nt.askAlerts = 0;
    } else {
      // If the ask named by the key goes while others stay open, nothing is reset: the running
      // timer and its count carry on for those.
      if (fresh) {
        app.nt.askAlertKey = *fresh;
        app.nt.askAlerted.insert(*fresh);
        app.nt.askAlerts = 0;
      }
      if ((fresh || again) && app.nt.askAlerts < kMaxFlashes) {
        app.nt.askAlerts++;
        flash = true;
      }
      if (fresh || again) {
        if (app.nt.askTimer) app.nt.askTimer->Stop();
        app.nt.askTimer = nullptr;
        if (app.nt.askAlerts < kMaxFlashes) {
          // The generation travels with the timer; netNewParty raises askGen, so a timer that
          // fires late for an earlier party finds a mismatch and does nothing.
          const int64_t gen = app.nt.askGen;
          app.nt.askTimer = app.timers().After(kRemindEveryMs, [this, gen] { askRemindFire(gen); });
        }
      }
    }
  }
  if (!flash) return;
  if (std::shared_ptr<Shell> window = app.sh()) window->Flash();
}

void Party::askRemindFire(int64_t gen) {
  // Checked under nt's lock, acted on after it: the reminder takes mu, which never comes after
  // nt's lock.
  {
    std::lock_guard lock(app.nt.mu);
    if (gen != app.nt.askGen || app.nt.askAlertKey.empty()) return;
  }
  app.emit({{"m", "askRemind"}});
  syncAskReminder(true);
}

// ---- the master offer (hosting) ----

void Party::masterOfferOnDeck(const std::string& id) {
  std::shared_ptr<party::Host> h;
  std::string name;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
    for (const wire::Member& m : app.members)
      if (m.Id == id && !m.Name.empty()) name = m.Name;
  }
  const bool open = h && h->HoldsOpenDeck(id);
  if (name.empty()) name = wire::Text(id, 24);
  bool make = false, stood = false;
  {
    std::lock_guard lock(app.nt.mu);
    make = open && !app.nt.masterKept;
    stood = app.nt.master.has_value();
    if (make) {
      app.nt.master = deckSeen{id, name};
    } else {
      app.nt.master.reset();
    }
  }
  const std::string head = "🔓 the deck is open: " + name + " may not end the party for everyone — ";
  if (make)
    app.rec->Note("PARTY", head + "this PC offers 🔒 to make them the party's master");
  else if (open)
    app.rec->Note("PARTY", head + "the person keeps it open this party (🔒 makes them the master)");
  // Without an offer made or withdrawn the list is as before, and nothing is pushed.
  if (make || stood) asksChanged();
}

void Party::masterOfferClose() {
  bool changed = false;
  {
    std::lock_guard lock(app.nt.mu);
    changed = app.nt.master.has_value();
    app.nt.master.reset();
  }
  if (changed) asksChanged();
}

// Withdraws the offer once its device is no longer among the members; an empty list withdraws it
// too.
void Party::masterOfferMembers(const std::vector<wire::Member>& list) {
  bool changed = false;
  {
    std::lock_guard lock(app.nt.mu);
    if (app.nt.master && std::none_of(list.begin(), list.end(), [&](const wire::Member& m) {
          return m.Id == app.nt.master->id;
        })) {
      app.nt.master.reset();
      changed = true;
    }
  }
  if (changed) asksChanged();
}

void Party::masterAnswer(const std::string& id, bool yes) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  std::optional<deckSeen> offer;
  {
    std::lock_guard lock(app.nt.mu);
    // Only an answer to the offer standing now counts; a stale or foreign one changes nothing.
    if (!h || !app.nt.master || app.nt.master->id != id) return;
    offer = std::move(app.nt.master);
    // Moving from an optional leaves it engaged with a moved-from value, so without this reset an
    // offer with no usable id would stay listed.
    app.nt.master.reset();
    // Stops masterOfferOnDeck from offering again until netNewParty clears it.
    if (!yes) app.nt.masterKept = true;
  }
  if (yes) {
    app.rec->Note("HUMAN",
                  "🔒 make " + offer->name + " the party's master (the deck locked to them)");
    // The deck may have changed hands since the offer was made, so the host decides, and a false
    // result only leaves a note. The offer is gone either way.
    if (!h->HostChooseMaster(id))
      app.rec->Note("PARTY",
                    "🔒 " + offer->name + " no longer holds the open deck — nothing locked");
  } else {
    app.rec->Note("HUMAN", "🔓 keep the deck open — no more offers to make a master in this party");
  }
  asksChanged();
}

Party::asksSeen Party::asksSeenNow() {
  std::lock_guard lock(app.nt.mu);
  return {app.nt.deck, app.nt.master};
}

}  // namespace palimbrosa::app
