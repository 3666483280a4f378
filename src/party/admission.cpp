// A line becomes a member when its first usable hello passes here: the host makes its record,
// tags the line with it and sends the welcome with the whole party. Also what happens when a line
// closes, and the host's log lines of members joining, refused and leaving.
#include <cstdio>
#include <optional>

#include "jrt/text.h"
#include "party/dispatch.h"
#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kGhostSilentMs = 3000;
constexpr int64_t kVersionWarnEveryMs = 5000;

const char* const kDenyInParty = "That phone is already in the party.";
const char* const kDenyVersion =
    "⚠ This phone runs a different Palimbrosa version than the host — install the same (newest) "
    "APK on every phone for perfect sync.";

// Characters as a person counts them: a pair of surrogates is one, a bad byte is one.
size_t codePoints(std::string_view s) {
  const std::u16string units = jrt::Units(s);
  size_t n = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const bool pair = units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size() &&
                      units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    if (pair) ++i;
    ++n;
  }
  return n;
}

std::string seconds1(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string orQuestionMark(const std::string& peer) {
  return peer.empty() ? "?" : peer;
}

// The field when it is a JSON text; a number or a switch in its place is no text at all.
std::optional<std::string> textField(const wire::Object& msg, std::string_view key) {
  auto it = msg.find(key);
  if (it == msg.end() || it->second.kind() != wire::Value::Kind::Text) return std::nullopt;
  return it->second.text();
}

bool flag1(const wire::Object& msg, std::string_view key) {
  return wire::OptInt(&msg, key, 0) == 1;
}

// Why a line closed, in words for the person reading the log.
std::string closeReasonText(const std::string& why) {
  if (why.empty()) return "it closed";
  if (why == kWhyThisSideClosed) return "this host closed it";
  if (why == kWhyFarSideClosed) return "it closed its line (it left, or its app closed)";
  if (why == kWhySilent) {
    return "silent for " + std::to_string(kReadTimeout.count() / 1000) + " s: its link was lost";
  }
  return why;
}

// Holds a hello in hand for as long as it is handled, whatever way the handling ends.
class helloHeld {
 public:
  helloHeld(Host& host, LineConn& line) : host_(host), line_(line) { host_.helloInHand(line_); }
  ~helloHeld() { host_.helloOutOfHand(line_); }
  helloHeld(const helloHeld&) = delete;
  helloHeld& operator=(const helloHeld&) = delete;

 private:
  Host& host_;
  LineConn& line_;
};

}  // namespace

void addAdmissionLines(LineTypes& types) {
  types["hello"] = LineType{Sender::kAnyLine, /*costed=*/false, /*runsOverBudget=*/false,
                            [](Host& host, const LineCall& call) {
                              helloHeld held(host, call.line);
                              host.hello(call.line, call.msg);
                            }};
  types["ping"] =
      LineType{Sender::kAnyLine, /*costed=*/false, /*runsOverBudget=*/false,
               [](Host& host, const LineCall& call) { host.ping(call.line, call.msg); }};
}

void Host::hello(LineConn& line, const wire::Object& msg) {
  const std::string id = textField(msg, "id").value_or("");
  const std::string name =
      wire::nameOr(wire::Name(textField(msg, "name").value_or("Phone"), 24), "Phone");
  std::string claimedIp;
  if (wire::Has(&msg, "ip") && !wire::IsNull(&msg, "ip")) {
    std::string ip = wire::OptString(&msg, "ip", "");
    if (wire::PrivateIp(ip)) claimedIp = std::move(ip);
  }
  // Without a usable id the line stays a stranger and its hello timer closes it.
  if (id.empty() || codePoints(id) > kMaxIdChars || line.HasTag()) return;

  auto refuse = [&] {
    noteRefused(line, id, name, "already in the party");
    send(line, wire::Object{{"type", "deny"}, {"reason", kDenyInParty}});
  };
  if (idInUse(id)) {
    const std::shared_ptr<LineConn> ghost = ghostLine(id, line);
    if (!ghost) return refuse();
    const std::string silent = seconds1(now() - ghost->LastRxMs());
    listener->OnSongStartLine("🔁 " + name +
                              " is back after its link broke — its old line (silent " + silent +
                              " s) is closed");
    ghost->SetCloseWhy("this host retired it: silent " + silent +
                       " s, the same device knocked again from " + orQuestionMark(line.PeerIp()));
    ghost->Close();
    // Its close handling runs here, unless the line's own task got to it first and is still on
    // its way: the retired line must not hold the id meanwhile.
    dropConn(*ghost);
    if (idInUse(id)) return refuse();
  }

  auto member = std::make_shared<remote>();
  member->id = id;
  member->name.Store(name);
  member->ip = claimedIp;
  member->device = wire::Name(wire::OptString(&msg, "dev", ""), 40);
  member->wall = wire::ReadWall(&msg);
  member->voiceBurst = flag1(msg, "vb");
  member->endsOk = flag1(msg, "en");
  member->voiceCapped = flag1(msg, "vc");
  member->stageAware = flag1(msg, "kl");
  member->appVer = wire::AppVersion(wire::OptString(&msg, "av", ""));
  member->peer = line.PeerIp();
  member->games = wire::OptInt(&msg, "gm", 0) > 0;
  member->appName = wire::Name(wire::OptString(&msg, "avn", ""), 16);
  member->canRest = flag1(msg, "nr");
  member->freshJoin = flag1(msg, "fj");
  member->helloAt.store(now());

  // The check and the tag in one hold of the lines' lock: two lines racing with one id (a phone
  // redialling) must not both get in.
  bool taken = false;
  {
    std::unique_lock lock(connsMu);
    for (const std::shared_ptr<LineConn>& other : conns) {
      std::shared_ptr<remote> r = other->Tag<remote>();
      if (r && r->id == id) taken = true;
    }
    if (!taken) line.SetTag(member);
  }
  if (taken) return refuse();
  // A person who chose this party starts afresh: nothing the rounds knew of the id holds. Only
  // once the id is this line's: a refused hello must leave the live member's tracks alone. The
  // line's own messages, which feed them, wait on this task until the hello is done.
  if (member->freshJoin) forgetAtFreshJoin(id);
  helloDone(line);
  // Admitted: whatever call-back it asked for is settled.
  dialBackForget(id);

  noteJoined(*member, line);
  const int32_t ver = wire::OptInt(&msg, "ver", 0);
  if (ver == kWireVersion) {
    deckBack(line, id, name);
  } else {
    noteOtherVersion(line, name, ver);
    send(line, wire::Object{{"type", "deny"}, {"reason", kDenyVersion}});
    int64_t last = errNoteAt.load();
    const int64_t t = now();
    if (t - last > kVersionWarnEveryMs && errNoteAt.compare_exchange_strong(last, t)) {
      listener->OnHostError("⚠ " + name +
                                " runs a different Palimbrosa version — update all phones to the "
                                "same APK.",
                            "HOST_OTHER_VERSION", {{"name", name}});
    }
  }
  // The book's rest for this device goes into the welcome; the view follows it.
  netJoin(*member);
  welcome(line, member);
  sendNetsTo(line);
  sendDjFxTo(line);
}

void Host::welcome(LineConn& line, const std::shared_ptr<remote>& member) {
  wire::Object w{{"type", "welcome"}};
  const std::string party = partyName.Load();
  w["hostName"] = party.empty() ? hostName.Load() : party;
  w["djId"] = djId.Load();
  w["locked"] = masterLocked.load();
  w["en"] = 1;
  w["lr"] = 1;
  w["gm"] = 1;
  w["wa"] = 1;
  placeWelcome(*member, w);
  {
    // The line already gets broadcasts. Read and queued under the holds that order the karaoke,
    // queue, state and volume lines, the welcome's are never older than one of those before it,
    // and a change after the read follows it on the line.
    std::lock_guard staged(kstage.mu);
    {
      std::lock_guard lock(karaokeMu);
      w["karaoke"] = karaoke.ToJSON();
    }
    std::lock_guard queued(queueMu);
    std::lock_guard committed(commitMu);
    std::lock_guard lock(netMu);
    w["state"] = State().ToJSON();
    w["queue"] = wire::QueueToJSON(queue);
    if (member->rest.load()) {
      w["rt"] = 1;
      w["ra"] = member->restAuto.load() ? 1 : 0;
    }
    const int32_t vol1 = volumePct1.load();
    if (vol1 > 0) w["vol"] = vol1 - 1;
    // The line already gets member lists too: built and queued in their hold, the welcome's is
    // never older than one before it, nor newer than one after it.
    std::lock_guard listed(membersMu);
    w["members"] = wire::MembersToJSON(buildMembers());
    send(line, w);
  }
  sendDeckAsksTo(line);
  broadcastMembers();
}

void Host::onClosed(LineConn& line) {
  helloDone(line);
  const std::shared_ptr<remote> member = line.Tag<remote>();
  if (!member && !line.Spoke()) acceptRefundKnock(line.PeerIp());
  dropConn(line);
  if (partyOver.load() || !member) return;
  noteLeft(*member, line);
  karaokeForget(member->id);
  closeDeckAsk(member->id, "left");
  forgetSeat(member->id);
  forgetWallWords(member->id);
  bool held = false;
  {
    // Checked and cleared under the deck's lock, against a take or hand-over storing this line
    // at the same time: it stored it before, and is undone here, or it finds the line closed.
    std::lock_guard lock(deckMu);
    held = djConn.Load().get() == &line && giveDjLocked(hostId);
  }
  if (held) {
    announceDj(hostId);
  } else {
    broadcastMembers();
  }
}

bool Host::idInUse(std::string_view id) const {
  if (id == hostId) return true;
  return lineFor(id).first != nullptr;
}

std::shared_ptr<LineConn> Host::ghostLine(std::string_view id, LineConn& line) const {
  if (id == hostId || line.PeerIp().empty()) return nullptr;
  for (const std::shared_ptr<LineConn>& other : snapshotConns()) {
    if (other.get() == &line) continue;
    std::shared_ptr<remote> member = other->Tag<remote>();
    if (!member || member->id != id) continue;
    // Only the first holder of the id is looked at.
    const bool ghost =
        other->PeerIp() == line.PeerIp() && now() - other->LastRxMs() >= kGhostSilentMs;
    return ghost ? other : nullptr;
  }
  return nullptr;
}

void Host::noteJoined(const remote& member, LineConn& line) {
  std::vector<std::string> parts;
  if (!member.appVer.empty() && !member.appName.empty() && member.appVer != member.appName) {
    parts.push_back("app " + member.appName + ", Palimbrosa " + member.appVer + " on the wire");
  } else if (!member.appVer.empty()) {
    parts.push_back("Palimbrosa " + member.appVer);
  } else if (!member.appName.empty()) {
    parts.push_back("app " + member.appName);
  }
  if (member.games) parts.push_back("plays games");
  std::string app;
  for (const std::string& part : parts)
    app += (app.empty() ? " · " : ", ") + part;
  hostNote("👋 " + member.Name() + " joined from " + orQuestionMark(line.PeerIp()) +
           (member.freshJoin ? " (its person chose the party)"
                             : " (a line back after a drop, or an older app)") +
           app);
}

void Host::noteRefused(LineConn& line, const std::string& id, const std::string& name,
                       const std::string& why) {
  std::string suffix;
  if (id == hostId) {
    suffix = " — its id is this host's own";
  } else {
    for (const std::shared_ptr<LineConn>& other : snapshotConns()) {
      if (other.get() == &line) continue;
      std::shared_ptr<remote> member = other->Tag<remote>();
      if (!member || member->id != id) continue;
      suffix = " — the line holding its id comes from " + orQuestionMark(other->PeerIp()) +
               " (silent " + seconds1(now() - other->LastRxMs()) + " s)";
      break;
    }
  }
  hostNote("🚫 refused " + name + " from " + orQuestionMark(line.PeerIp()) + ": " + why + suffix);
}

void Host::noteOtherVersion(LineConn& line, const std::string& name, int32_t ver) {
  hostNote("⚠ " + name + " (from " + orQuestionMark(line.PeerIp()) +
           ") runs another version of the app (wire " + std::to_string(ver) + ", this host " +
           std::to_string(kWireVersion) +
           ") — told to install the same one; it is in the party all the same");
}

void Host::noteLeft(const remote& member, LineConn& line) {
  if (!running.load()) return;
  const std::string reason = closeReasonText(line.CloseWhy());
  const std::shared_ptr<LineConn> successor = lineFor(member.id).first;
  if (successor && successor.get() != &line) {
    hostNote("👋 " + member.Name() + "'s old line closed (" + reason +
             ") — it is back on a new line from " + orQuestionMark(successor->PeerIp()));
  } else {
    hostNote("👋 " + member.Name() + " left — its line closed: " + reason);
  }
}

}  // namespace palimbrosa::party
