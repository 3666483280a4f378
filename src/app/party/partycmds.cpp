// The page's party commands: run on the host when this PC hosts, sent as a command line to the
// host when it is a member, and nothing in no party.
#include <algorithm>
#include <array>
#include <cctype>

#include "app/app.h"
#include "app/games/games.h"
#include "app/party/party.h"
#include "app/songs/songs.h"
#include "app/staying/staying.h"
#include "wire/guard.h"
#include "wire/queue_item.h"

namespace palimbrosa::app {

namespace {

// Commands from the page reach the party through a shared pointer that these two helpers copy
// under app.mu and hand back with the lock released. The call can then take app.mu itself, and the
// copy keeps the host or client alive if this PC changes role meanwhile. Commands open to both
// roles go through dj, which picks the branch; the branch fetches its pointer again, so a role
// lost in between turns the command into nothing. What the page gave is checked before that split,
// so both roles refuse the same input.
std::shared_ptr<party::Host> hostOf(std::mutex& mu, const std::shared_ptr<party::Host>& h) {
  std::lock_guard lock(mu);
  return h;
}
std::shared_ptr<party::Client> clientOf(std::mutex& mu, const std::shared_ptr<party::Client>& c) {
  std::lock_guard lock(mu);
  return c;
}

}  // namespace

// Decides under app.mu but runs the chosen function after the lock is gone: the functions passed
// in lock app.mu again, and a std::mutex taken twice by one task would hang. In no party neither
// runs, and an empty function is skipped.
void Party::dj(std::function<void()> onHost, std::function<void()> onMember) {
  bool hosting = false, member = false;
  {
    std::lock_guard lock(app.mu);
    hosting = app.host != nullptr;
    // The host wins should both pointers be set, so a command never runs on the own host and goes
    // out on a line as well.
    member = !hosting && app.client != nullptr;
  }
  if (hosting) {
    if (onHost) onHost();
  } else if (member) {
    if (onMember) onMember();
  }
}

void Party::sendToHost(const wire::Object& line) {
  if (auto c = clientOf(app.mu, app.client)) c->send(line);
}

void Party::hostPlay() {
  app.songs().hostTransport(hostOf(app.mu, app.host), [](party::Host& h) { h.DjPlay(); });
}
void Party::hostPause() {
  app.songs().hostTransport(hostOf(app.mu, app.host), [](party::Host& h) { h.DjPause(); });
}
void Party::hostSeek(int64_t ms) {
  app.songs().hostTransport(hostOf(app.mu, app.host), [ms](party::Host& h) { h.DjSeek(ms); });
}
void Party::hostKick(const std::string& id, const std::string& by) {
  if (auto h = hostOf(app.mu, app.host)) h->KickMember(id, by);
}
void Party::hostVolume(int pct) {
  if (auto h = hostOf(app.mu, app.host)) h->DjVolume(pct);
}
void Party::hostHandDeck(const std::string& id) {
  if (auto h = hostOf(app.mu, app.host)) h->HostHandDeck(id);
}
void Party::hostQueueJump(const std::string& qid) {
  if (auto h = hostOf(app.mu, app.host)) h->QueueJump(qid);
}
void Party::hostQueueNext() {
  if (auto h = hostOf(app.mu, app.host)) h->QueueNext();
}
void Party::hostQueueRemove(const std::string& qid) {
  if (auto h = hostOf(app.mu, app.host)) h->QueueRemove(qid);
}
void Party::hostQueueVote(const std::string& by, const std::string& qid) {
  if (auto h = hostOf(app.mu, app.host)) h->QueueVote(by, qid);
}
// The hosting PC's own player counts among the reports the next song's start lead learns from.
void Party::hostNoteSongStart(const engine::SongStart& report) {
  if (auto h = hostOf(app.mu, app.host)) h->noteSongStart(h->HostId(), report);
}
void Party::sendSongStart(const engine::SongStart& report) {
  if (auto c = clientOf(app.mu, app.client)) c->SendSongStart(report);
}

void Party::rename(const std::string& name) {
  // An empty name changes nothing: the stored name stays and nobody is told.
  if (name.empty()) return;
  {
    std::lock_guard lock(app.mu);
    app.settings->Set([&](SettingsFields& s) { s.Name = name; });
  }
  {
    // A block of its own, after app.mu is released, because the two locks are never held together.
    std::lock_guard lock(app.nt.mu);
    app.nt.alias.clear();
  }
  app.settings->Save();
  // In no party this does nothing, and the new name lives in the settings alone until the next
  // party.
  dj(
      [this, name] {
        if (auto h = hostOf(app.mu, app.host)) h->HostRename(name);
      },
      [this, name] {
        sendToHost({{"type", "rename"}, {"name", name}});
      });
  pushParty();
  app.games().rename();
}

void Party::setLock(bool on) {
  app.settings->Update([&](SettingsFields& s) { s.LockMaster = on; });
  // A member only keeps the setting: it becomes the lock of the next party this PC hosts.
  if (auto h = hostOf(app.mu, app.host)) h->SetMasterLocked(on);
}

void Party::reqDj() {
  std::string id = app.ownId();
  dj(
      [this, id] {
        // A host names itself the holder directly; a member can only send the request below.
        if (auto h = hostOf(app.mu, app.host)) h->setDj(id);
      },
      [this] {
        sendToHost({{"type", "req_dj"}});
      });
}

void Party::loadYt(const std::string& videoId, const std::string& title) {
  // Checked ahead of the split: a bad id ends in a toast and reaches neither the own host nor the
  // line.
  if (!wire::OkVideoId(videoId)) {
    app.toastKey("ADD_NOT_A_LINK");
    return;
  }
  dj(
      [this, videoId, title] {
        if (auto h = hostOf(app.mu, app.host)) h->DjLoad(videoId, title);
      },
      [this, videoId, title] {
        sendToHost({{"type", "cmd_load"}, {"videoId", videoId}, {"title", title}});
      });
}

void Party::queueAdd(const std::string& videoId, const std::string& title) {
  if (!wire::OkVideoId(videoId)) {
    app.toastKey("ADD_NOT_A_LINK");
    return;
  }
  wire::QueueItem item = wire::YtQueueItem(videoId, title);
  // True means the staying facet has taken the item, so it must not also be added here, or it
  // could enter the queue twice.
  if (app.staying().holdQueueAdd(item)) return;
  std::string myName, myId;
  app.settings->Read([&](const SettingsFields& s) {
    myName = s.Name;
    myId = s.Id;
  });
  dj(
      [this, item, myName, myId] {
        auto h = hostOf(app.mu, app.host);
        // The own host answers at once, so a full queue is told from here; the member's send below
        // yields no result to look at.
        if (h && h->QueueAdd(myName, myId, item) == party::Host::Added::kQueueFull) sayQueueFull();
      },
      [this, item] {
        if (auto c = clientOf(app.mu, app.client)) c->SendQueueAdd(item);
      });
}

void Party::sayQueueFull() {
  app.emit(
      {{"m", "toastKey"}, {"key", "QUEUE_FULL"}, {"n", static_cast<int>(wire::kMaxQueueItems)}});
}

void Party::setStageAll(bool on) {
  std::string myId, myName;
  app.settings->Read([&](const SettingsFields& s) {
    myId = s.Id;
    myName = s.Name;
  });
  bool mine = false;
  size_t count = 0;
  {
    std::lock_guard lock(app.mu);
    // Without the test for an empty id, a PC with no id would count as the holder whenever nobody
    // holds the deck, since both texts would be empty.
    mine = !myId.empty() && app.djId == myId;
    count = app.members.size();
  }
  // Only the deck holder may do this, and a list of one leaves nobody else to reach.
  if (!mine || count <= 1) return;
  dj(
      [this, on, myName] {
        if (auto h = hostOf(app.mu, app.host)) h->BroadcastStageAll(on, myName);
      },
      [this, on] {
        sendToHost({{"type", "cmd_stage_all"}, {"on", on}});
      });
}

// Lets a link through only when its host is exactly one of the listed names; a subdomain that is
// not listed is refused.
bool Party::externalAllowed(const std::string& link) {
  static constexpr std::string_view kScheme = "https://";
  if (link.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string rest = link.substr(kScheme.size());
  // Everything up to the first slash, or the whole rest when there is none. A port or a user name
  // stays in the text and so fails the match: "youtube.com:443" is not "youtube.com".
  std::string hostPart = rest.substr(0, rest.find('/'));
  // Host names ignore case, so "YouTube.com" matches; the scheme above must be in lower case. The
  // unsigned char keeps bytes above 127 valid for tolower.
  std::transform(hostPart.begin(), hostPart.end(), hostPart.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  static constexpr std::array<std::string_view, 11> kHosts = {
      "palimbrosa.app", "www.palimbrosa.app", "youtube.com",     "www.youtube.com",
      "tiktok.com",     "www.tiktok.com",     "facebook.com",    "www.facebook.com",
      "instagram.com",  "www.instagram.com",  "www.chromium.org"};
  return std::find(kHosts.begin(), kHosts.end(), hostPart) != kHosts.end();
}

}  // namespace palimbrosa::app
