// The page's party commands: run on the host when this PC hosts, sent as a command line to the
// host when it is a member, and nothing in no party.
#include <algorithm>
#include <array>
#include <cctype>

#include "app/app.h"
#include "app/songs/songs.h"
#include "app/staying/staying.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

// Takes the field by reference so that the shared_ptr is copied only once the lock is held; a
// by-value parameter would read it before that. The caller then uses its copy with the lock
// released, and the copy keeps the host alive even if the party is left meanwhile.
std::shared_ptr<party::Host> hostOf(std::mutex& mu, const std::shared_ptr<party::Host>& h) {
  std::lock_guard lock(mu);
  return h;
}
std::shared_ptr<party::Client> clientOf(std::mutex& mu, const std::shared_ptr<party::Client>& c) {
  std::lock_guard lock(mu);
  return c;
}

}  // namespace

// Picks the side under mu but runs the callback after releasing it. The callbacks lock mu again
// through hostOf and clientOf, and a std::mutex locked twice by one thread would deadlock. The
// role can change in between, so each callback fetches its pointer afresh instead of relying on
// the choice made here.
void App::dj(std::function<void()> onHost, std::function<void()> onMember) {
  bool hosting = false, member = false;
  {
    std::lock_guard lock(mu);
    hosting = host != nullptr;
    // A host takes precedence: if both pointers are set, the command runs locally and is not sent.
    member = !hosting && client != nullptr;
  }
  if (hosting) {
    if (onHost) onHost();
  } else if (member) {
    if (onMember) onMember();
  }
}

// With no client the line is dropped without a word to the caller.
void App::sendToHost(const wire::Object& line) {
  if (auto c = clientOf(mu, client)) c->send(line);
}

void App::hostPlay() {
  // Play, pause and seek go through songs, which receives the host together with the call to make
  // on it; the other host commands call the host directly.
  songs().hostTransport(hostOf(mu, host), [](party::Host& h) { h.DjPlay(); });
}
void App::hostPause() {
  songs().hostTransport(hostOf(mu, host), [](party::Host& h) { h.DjPause(); });
}
void App::hostSeek(int64_t ms) {
  songs().hostTransport(hostOf(mu, host), [ms](party::Host& h) { h.DjSeek(ms); });
}
void App::hostKick(const std::string& id, const std::string& by) {
  if (auto h = hostOf(mu, host)) h->KickMember(id, by);
}
void App::hostVolume(int pct) {
  if (auto h = hostOf(mu, host)) h->DjVolume(pct);
}
void App::hostHandDeck(const std::string& id) {
  if (auto h = hostOf(mu, host)) h->HostHandDeck(id);
}
void App::hostQueueJump(const std::string& qid) {
  if (auto h = hostOf(mu, host)) h->QueueJump(qid);
}
void App::hostQueueNext() {
  if (auto h = hostOf(mu, host)) h->QueueNext();
}
void App::hostQueueRemove(const std::string& qid) {
  if (auto h = hostOf(mu, host)) h->QueueRemove(qid);
}
void App::hostQueueVote(const std::string& by, const std::string& qid) {
  if (auto h = hostOf(mu, host)) h->QueueVote(by, qid);
}
// The hosting PC's own player counts among the reports the next song's start lead learns from.
void App::hostNoteSongStart(const engine::SongStart& report) {
  if (auto h = hostOf(mu, host)) h->noteSongStart(h->HostId(), report);
}
void App::sendSongStart(const engine::SongStart& report) {
  if (auto c = clientOf(mu, client)) c->SendSongStart(report);
}

// The new name is stored before dj runs, so it is kept even outside a party. mu and nt.mu are
// taken one after the other, not nested, and Save runs with both released.
void App::rename(const std::string& name) {
  if (name.empty()) return;
  {
    std::lock_guard lock(mu);
    settings->Set([&](SettingsFields& s) { s.Name = name; });
  }
  {
    std::lock_guard lock(nt.mu);
    nt.alias.clear();
  }
  settings->Save();
  dj(
      [this, name] {
        if (auto h = hostOf(mu, host)) h->HostRename(name);
      },
      [this, name] {
        sendToHost({{"type", "rename"}, {"name", name}});
      });
  pushParty();
}

void App::setLock(bool on) {
  settings->Update([&](SettingsFields& s) { s.LockMaster = on; });
  // A member only keeps the setting: it becomes the lock of the next party this PC hosts.
  if (auto h = hostOf(mu, host)) h->SetMasterLocked(on);
}

// A host gives itself the deck by its own id. A member only sends the request, and nothing here
// changes djId in advance.
void App::reqDj() {
  std::string id = ownId();
  dj(
      [this, id] {
        if (auto h = hostOf(mu, host)) h->setDj(id);
      },
      [this] {
        sendToHost({{"type", "req_dj"}});
      });
}

void App::loadYt(const std::string& videoId, const std::string& title) {
  // The id is checked before the roles part, so a bad one reaches neither the host nor the line.
  if (!wire::OkVideoId(videoId)) {
    toast("That is not a YouTube or SoundCloud link.");
    return;
  }
  dj(
      [this, videoId, title] {
        if (auto h = hostOf(mu, host)) h->DjLoad(videoId, title);
      },
      [this, videoId, title] {
        sendToHost({{"type", "cmd_load"}, {"videoId", videoId}, {"title", title}});
      });
}

void App::queueAdd(const std::string& videoId, const std::string& title) {
  if (!wire::OkVideoId(videoId)) {
    toast("That is not a YouTube or SoundCloud link.");
    return;
  }
  wire::QueueItem item = wire::YtQueueItem(videoId, title);
  // A true answer ends the command here: the item is neither queued on the host nor sent.
  if (staying().holdQueueAdd(item)) return;
  std::string myName, myId;
  settings->Read([&](const SettingsFields& s) {
    myName = s.Name;
    myId = s.Id;
  });
  dj(
      [this, item, myName, myId] {
        if (auto h = hostOf(mu, host)) h->QueueAdd(myName, myId, item);
      },
      [this, item] {
        if (auto c = clientOf(mu, client)) c->SendQueueAdd(item);
      });
}

void App::setStageAll(bool on) {
  std::string myId, myName;
  settings->Read([&](const SettingsFields& s) {
    myId = s.Id;
    myName = s.Name;
  });
  bool mine = false;
  size_t count = 0;
  {
    std::lock_guard lock(mu);
    // The empty check matters because an unset id would otherwise equal an empty djId and pass for
    // holding the deck.
    mine = !myId.empty() && djId == myId;
    count = members.size();
  }
  // Needs the deck and at least two entries in members; a PC alone in its party does nothing.
  if (!mine || count <= 1) return;
  dj(
      [this, on, myName] {
        if (auto h = hostOf(mu, host)) h->BroadcastStageAll(on, myName);
      },
      [this, on] {
        sendToHost({{"type", "cmd_stage_all"}, {"on", on}});
      });
}

bool App::externalAllowed(const std::string& link) {
  static constexpr std::string_view kScheme = "https://";
  if (link.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string rest = link.substr(kScheme.size());
  // Everything up to the first slash counts as the host, or the whole rest when there is none. A
  // port or a query stays in it: "youtube.com:443/x" yields "youtube.com:443", which matches no
  // entry.
  std::string hostPart = rest.substr(0, rest.find('/'));
  std::transform(hostPart.begin(), hostPart.end(), hostPart.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  static constexpr std::array<std::string_view, 11> kHosts = {
      "palimbrosa.app", "www.palimbrosa.app", "youtube.com",     "www.youtube.com",
      "tiktok.com",     "www.tiktok.com",     "facebook.com",    "www.facebook.com",
      "instagram.com",  "www.instagram.com",  "www.chromium.org"};
  return std::find(kHosts.begin(), kHosts.end(), hostPart) != kHosts.end();
}

}  // namespace palimbrosa::app
