// The host's operations on single devices of the health book: resting a device and bringing it
// back, keeping one playing, the automatic-rest switch, asking a device to show itself, giving a
// member a new name, and the deck holder's commands that ask for them. The texts call the deck
// holder the master.
//
// A rest lives in two places changed together under netMu: the member record of its line (what
// the welcome, the member list and IsOut read) and the book's entry (what the verdicts read).
#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

// Only a JSON integer counts, not a text or a fraction that reads as one.
std::optional<int64_t> integerOf(const wire::Object& msg, std::string_view key) {
  const auto it = msg.find(key);
  if (it == msg.end()) return std::nullopt;
  const wire::Value::Kind kind = it->second.kind();
  if (kind != wire::Value::Kind::Int && kind != wire::Value::Kind::Uint) return std::nullopt;
  return wire::toInt64(it->second);
}

bool isOne(const wire::Object& msg, std::string_view key) {
  return integerOf(msg, key) == 1;
}

// Any value as text, guarded.
std::string textOf(const wire::Object& msg, std::string_view key, int units) {
  const auto it = msg.find(key);
  if (it == msg.end()) return "";
  return wire::Text(wire::toString(it->second).value_or(""), units);
}

// The rest marks of a book entry after a rest (on) or a return.
void restEntry(netbook::Health& book, netbook::Dev& e, bool on, bool automatic, int64_t t) {
  const bool was = e.Resting;
  e.Resting = on;
  e.RestedAuto = on && automatic;
  if (on) e.RestAt = t;
  if (was && !on) book.RestEnded(e.Id, t);
  if (automatic) return;
  if (!on) e.NoReturn = false;
  if (book.backId.ok && book.backId.id == e.Id) book.backId = {};
}

}  // namespace

std::pair<int, std::string> Host::restMember(const std::string& id, bool on, bool automatic,
                                             const std::string& by, const std::string& why) {
  const int64_t t = now();
  restDone done;
  {
    std::lock_guard lock(netMu);
    done = restLocked(id, on, automatic, by, t);
  }
  return restTold(done, id, on, automatic, by, why);
}

Host::restDone Host::restLocked(const std::string& id, bool on, bool automatic,
                                const std::string& by, int64_t t) {
  restDone done;
  const auto [line, r] = lineFor(id);
  if (r) done.name = r->Name();
  if (r && on) {
    if (automatic && !health.autoRest) return done;
    std::string singer;
    {
      std::lock_guard karaokeLock(karaokeMu);
      if (karaoke.On) singer = karaoke.SingerId;
    }
    const netbook::Dev* e = health.Entry(id);
    if (!r->canRest.load()) {
      done.code = 1;
      done.refusal =
          done.name + " cannot rest: its app is older than 6.56" +
          (r->appVer.empty() ? " (or it is an older Windows app)" : " (" + r->appVer + ")") +
          " — remove it, or ask its owner to step out";
    } else if (id == djId.Load()) {
      done.code = 2;
      done.refusal = done.name + " holds the deck — a master never rests";
    } else if (!singer.empty() && id == singer) {
      done.code = 3;
      done.refusal = done.name + " has the mic — it rests after singing";
    } else if (e != nullptr && e->Kept) {
      done.code = 4;
      done.refusal = done.name + " is kept playing — un-keep it first";
    }
  }
  if (r && done.code == 0) {
    const bool was = r->rest.load();
    r->rest.store(on);
    r->restAuto.store(on && automatic);
    if (netbook::Dev* e = health.Entry(id)) restEntry(health, *e, on, automatic, t);
    if (on != was) {
      done.changed = true;
      wire::Object line1{{"type", "rest"}, {"on", on ? 1 : 0}, {"auto", automatic ? 1 : 0}};
      if (!automatic && !by.empty()) line1["by"] = wire::Text(by, 24);
      send(*line, line1);
    }
  } else if (!r && !on) {
    // A device without a line still comes out of its rest in the book.
    if (netbook::Dev* e = health.Entry(id)) restEntry(health, *e, false, automatic, t);
  }
  return done;
}

std::pair<int, std::string> Host::restTold(const restDone& done, const std::string& id, bool on,
                                           bool automatic, const std::string& by,
                                           const std::string& why) {
  if (done.code != 0) {
    netLine(0, id, done.name, by, "😴 " + done.refusal);
    return {done.code, done.refusal};
  }
  if (!done.changed) return {0, ""};
  broadcastMembers();
  std::string text = on ? "😴 " + done.name + " RESTS (its stream stops; it stays in the party)"
                        : "▶ " + done.name + " is BACK (it plays again)";
  text += automatic ? " — the network's verdict: " + why : " — by the master " + by;
  netLine(on ? 1 : 2, id, done.name, automatic ? "" : by, text);
  broadcastNets(now());
  return {0, ""};
}

void Host::keepMember(const std::string& id, bool keep, const std::string& by) {
  std::string name;
  if (const std::shared_ptr<remote> r = lineFor(id).second) {
    name = r->Name();
  } else if (id == hostId) {
    name = hostName.Load();
  } else {
    return;
  }
  {
    std::lock_guard lock(netMu);
    if (netbook::Dev* e = health.Entry(id)) e->Kept = keep;
  }
  // A resting device that is kept comes back at the book's next tick.
  netLine(keep ? 3 : 4, id, name, by,
          "📶 " + name +
              (keep ? " is KEPT playing whatever the network does"
                    : " may rest again if the network needs it") +
              " — by the master " + by);
  broadcastNets(now());
}

void Host::setAutoRest(bool on, const std::string& by) {
  std::vector<std::string> back;
  {
    std::lock_guard lock(netMu);
    if (health.autoRest == on) return;
    health.SetAuto(on);
    if (!on) back = health.AutoRested();
  }
  netLine(on ? 5 : 6, "", "", by,
          std::string("📶 resting devices automatically: ") + (on ? "ON" : "OFF") +
              " — by the master " + by);
  // Each return takes the lock by itself.
  for (const std::string& id : back)
    restMember(id, false, /*automatic=*/false, by, "");
  broadcastNets(now());
}

void Host::InheritNet(bool autoRest, const std::vector<std::string>& kept) {
  std::lock_guard lock(netMu);
  if (health.autoRest != autoRest) health.SetAuto(autoRest);
  const int64_t t = now();
  for (const std::string& id : kept) {
    if (id.empty()) continue;
    if (netbook::Dev* e = health.Entry(id)) {
      e->Kept = true;
    } else {
      health.RememberKept(id, t);
    }
  }
}

void Host::identify(const std::string& id, const std::string& by) {
  if (id.empty()) return;
  if (id == hostId) {
    if (auto* net = companion<NetListener>()) net->OnIdent(by);
    return;
  }
  if (const std::shared_ptr<LineConn> line = lineFor(id).first)
    send(*line, wire::Object{{"type", "ident"}, {"by", wire::Text(by, 24)}});
}

std::string Host::labelMember(const std::string& id, const std::string& name,
                              const std::string& by) {
  if (id.empty() || name.empty()) return "";
  if (id == hostId) {
    hostName.Store(name);
    if (auto* net = companion<NetListener>()) net->OnRenamed(name, by);
    broadcastMembers();
    return "";
  }
  const auto [line, r] = lineFor(id);
  if (!r) return "";
  const std::string old = r->Name();
  if (!r->canRest.load()) return old + " keeps its own name: its app is older than 6.56";
  r->name.Store(name);
  send(*line, wire::Object{{"type", "renamed"}, {"name", name}, {"by", wire::Text(by, 24)}});
  broadcastMembers();
  netLine(0, id, name, by, "✏ " + old + " is now called " + name + " — by the master " + by);
  return "";
}

// ---- this PC's page while it hosts ----

std::pair<int, std::string> Host::HostRestWhy(const std::string& id, bool on) {
  return restMember(id, on, /*automatic=*/false, hostName.Load(), "");
}

void Host::HostKeep(const std::string& id, bool keep) {
  keepMember(id, keep, hostName.Load());
}

void Host::HostAutoRest(bool on) {
  setAutoRest(on, hostName.Load());
}

void Host::HostIdentify(const std::string& id) {
  identify(id, hostName.Load());
}

std::string Host::HostLabel(const std::string& id, const std::string& name) {
  return labelMember(id, wire::Name(name, 24), hostName.Load());
}

// ---- the deck holder's commands ----

void Host::netCmd(LineConn& line, const std::shared_ptr<remote>& r, std::string_view type,
                  const wire::Object& msg) {
  // Only refusals are answered; a command from anyone else is not even that.
  if (!r || !holdsDeck(line)) return;
  const std::string by = r->Name();
  const std::string id = textOf(msg, "id", 64);
  if (type == "cmd_ident") {
    identify(id, by);
  } else if (type == "cmd_label") {
    const auto it = msg.find("name");
    const bool isText = it != msg.end() && it->second.kind() == wire::Value::Kind::Text;
    const std::string why = labelMember(id, isText ? wire::Name(it->second.text(), 24) : "", by);
    if (!why.empty()) send(line, wire::Object{{"type", "deny"}, {"reason", "✏ " + why}});
  } else if (type == "cmd_autorest") {
    // The integer reading of the host's other switches, so a master's "0" or 0.0 switches it
    // off; only what reads as no integer at all (absent, null, a boolean, a word) switches it on.
    setAutoRest(wire::OptInt(&msg, "on", 1) == 1, by);
  } else if (type == "cmd_rest") {
    if (msg.contains("keep")) {
      keepMember(id, isOne(msg, "keep"), by);
      return;
    }
    const auto [code, why] = restMember(id, isOne(msg, "on"), /*automatic=*/false, by, "");
    if (code != 0) send(line, wire::Object{{"type", "deny"}, {"reason", "😴 " + why}});
  }
}

}  // namespace palimbrosa::party
