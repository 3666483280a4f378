// The carriage of game lines: the host's relay of members' "cmd_game" lines with its ration and
// books (its checks are game_lines.cpp), the host's own "game" lines, the member's "cmd_game" lines, the bounded send
// that keeps game lines from crowding a slow member's queue, and the drain when games stop.
#include "party/games.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "jrt/text.h"
#include "party/client.h"
#include "party/host.h"
#include "party/line_waker.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

// The ration in numbers: a full bucket pays for 20 lines to everyone at 3 tokens each, and an
// empty one is full again after 60 × 50 ms = 3 s.
constexpr int kGameTokens = 60;
constexpr int64_t kGameTokenMs = 50;
constexpr int64_t kGameNoteEveryMs = 60000;
constexpr auto kGameDrainStep = std::chrono::milliseconds(5);

// gameDropped prints only the reasons listed here and then clears all its counts, so a new reason
// must be added here too or its drops vanish from the note.
const char* const kGameReasonOrder[] = {kGameOverRation, kGameNobody, kGameNotObject, kGameTooLong,
                                        kGameTooDeep};

bool gameNames(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

size_t gameRoomForUnits(int units) {
  return units <= kGameShortUnits ? kGameRoomShort : kGameRoomLong;
}

}  // namespace

// Refills by the time passed, then charges. A refused call keeps the refill it credited, and a
// cost of 0 or less is refused.
bool gameBucket::spend(int64_t now, int cost) {
  std::lock_guard lock(mu);
  if (!primed) {
    primed = true;
    tokens = kGameTokens;
    at = now;
  }
  // A clock that stepped back would give a negative refill; crediting restarts from the new time
  // instead.
  if (now < at) at = now;
  const int64_t n = (now - at) / kGameTokenMs;
  if (n > 0) {
    // Capping n before the addition keeps the sum at 120 or less, so the cast to int cannot
    // overflow after a long silence.
    tokens = static_cast<int>(
        std::min<int64_t>(kGameTokens, tokens + std::min<int64_t>(n, kGameTokens)));
    // Only whole steps are credited: after 120 ms two tokens come back, at moves 100 ms, and the
    // other 20 ms count towards the next token.
    at += n * kGameTokenMs;
  }
  if (cost > 0 && tokens >= cost) {
    tokens -= cost;
    return true;
  }
  return false;
}

// The first line left out is returned at once. Five more within the minute return 0, and one added
// after it returns 6; nothing is returned without a further add.
int gameLeft::add(int more, int64_t now) {
  std::lock_guard lock(mu);
  n += more;
  if (n > 0 && (saidAt == 0 || now < saidAt || now - saidAt >= kGameNoteEveryMs)) {
    // 0 means never noted, so a note at host time 0 is stored as 1.
    saidAt = now == 0 ? 1 : now;
    return std::exchange(n, 0);
  }
  return 0;
}

size_t gameRoomFor(std::string_view line) {
  return gameRoomForUnits(jrt::Len(line));
}

// ---- the line ----

bool LineConn::SendIfRoom(const std::string& text, size_t max) {
  if (text.empty() || !hasRoom(max)) return false;
  Send(text);
  return true;
}

bool LineConn::SendIfRoom(const SharedText& text, size_t max) {
  if (!text || text->text().empty() || !hasRoom(max)) return false;
  Send(text);
  return true;
}

// The line is only queued for later here; the caller kicks the waker once, after its whole loop.
bool LineConn::SendIfRoom(const SharedText& text, size_t max, LineWaker& waker) {
  if (!text || text->text().empty() || !hasRoom(max)) return false;
  SendLater(text, waker);
  return true;
}

bool LineConn::Drain(std::chrono::milliseconds d) {
  // The target is fixed on entry, so lines queued during the wait do not prolong it. A line
  // already written out returns true even when closed or given no time.
  const int64_t target = queued_.load();
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (written_.load() < target) {
    if (closed_.load() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kGameDrainStep);
  }
  return true;
}

// ---- the member ----

bool Client::SendGame(const std::string& line) {
  const std::shared_ptr<LineConn> c = conn_.load();
  // With no open line there is nothing to hold back, so this counts as success; false is left for
  // a line that SendIfRoom turned away.
  if (line.empty() || !c || c->IsClosed()) return true;
  return c->SendIfRoom(line, gameRoomFor(line));
}

bool Client::DrainLine(std::chrono::milliseconds d) {
  const std::shared_ptr<LineConn> c = conn_.load();
  return !c || c->Drain(d);
}

// ---- the host ----

void Host::relayGame(const std::shared_ptr<remote>& sender, const wire::Object& msg,
                     std::string_view text) {
  if (!sender) return;
  const auto [targets, usable] = gameTargets(msg);
  if (!usable) return gameDropped(*sender, kGameNobody);
  const wire::Object* g = wire::OptObject(&msg, "g");
  if (g == nullptr) return gameDropped(*sender, kGameNotObject);
  const auto [raw, found] = rawValue(text, "g");
  if (!found) return gameDropped(*sender, kGameNotObject);
  const auto [payload, why] = gameText(raw);
  if (why != nullptr) return gameDropped(*sender, why);
  // Without targets the line goes to everyone and costs 3; one or two names cost 1, more cost 2.
  // The charge comes after the checks, so a malformed line spends no tokens.
  const int cost = !targets ? 3 : targets->size() <= 2 ? 1 : 2;
  if (!sender->gameBucket.spend(now(), cost)) return gameDropped(*sender, kGameOverRation);

  // Made once and shared: each member's line queues a reference for its own writer, so the
  // relay costs the same whatever the number of members and however slow their sockets.
  const SharedText relayed = ShareLine(gameRelayLine(sender->id, payload));
  // The limit follows the whole relayed line, wrapping included, not the payload alone.
  const size_t room = gameRoomForUnits(relayed->units());
  int reached = 0;
  for (const std::shared_ptr<LineConn>& conn : snapshotConns()) {
    const std::shared_ptr<remote> m = conn->Tag<remote>();
    if (!m || !m->games || m == sender) continue;
    if (targets && !gameNames(*targets, m->id)) continue;
    if (conn->SendIfRoom(relayed, room, gameWaker)) {
      // This counts lines queued, not yet written, and leaves out the host's own hub.
      ++reached;
    } else if (!conn->IsClosed()) {
      // A closed line is not behind, so it is not counted as left out.
      gameLineLeftOut(1);
    }
  }
  gameWaker.Kick();
  gameCarried(*sender, reached);
  gameToHost(*sender, targets, *g);
}

void Host::gameToHost(const remote& sender, const std::optional<std::vector<std::string>>& targets,
                      const wire::Object& g) {
  if (targets && !gameNames(*targets, hostId)) return;
  // A listener that is no GameListener gives nullptr, and the payload then goes no further on this
  // PC.
  if (auto* games = companion<GameListener>()) games->OnGame(sender.id, g);
}

// With all set, the names in to are ignored; without it, an empty to reaches nobody.
int Host::SendGame(const std::vector<std::string>& to, bool all, const std::string& line) {
  if (line.empty() || partyOver.load()) return 0;
  const SharedText shared = ShareLine(line);
  const size_t room = gameRoomForUnits(shared->units());
  int left = 0;
  for (const std::shared_ptr<LineConn>& conn : snapshotConns()) {
    const std::shared_ptr<remote> m = conn->Tag<remote>();
    if (!m || !m->games) continue;
    if (!all && !gameNames(to, m->id)) continue;
    if (!conn->SendIfRoom(shared, room, gameWaker) && !conn->IsClosed()) ++left;
  }
  gameWaker.Kick();
  if (left > 0) gameLineLeftOut(left);
  return left;
}

std::pair<int64_t, int64_t> Host::GameCounts() {
  std::lock_guard lock(games.mu);
  return {games.carried, games.dropped};
}

void Host::DrainLines(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (const std::shared_ptr<LineConn>& conn : snapshotConns()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::nanoseconds(1)) return;
    // Each line gets what the earlier ones left: of 100 ms, a first line taking 70 leaves 30.
    // Rounding up keeps a last fraction of a millisecond from becoming a wait of 0.
    conn->Drain(std::chrono::ceil<std::chrono::milliseconds>(left));
  }
}

void Host::gameCarried(const remote& sender, int reached) {
  bool firstNow = false;
  {
    std::lock_guard lock(games.mu);
    ++games.carried;
    // The exchange under the lock lets just one of several relays running at once write the
    // first-line note.
    firstNow = !std::exchange(games.first, true);
  }
  if (firstNow)
    hostNote(
        fmt::format("🎲 games: {} sent this party's first game line — this host carries them "
                    "between the devices that play (it reached {})",
                    sender.Name(), reached));
}

void Host::gameDropped(const remote& sender, const char* reason) {
  std::string list;
  {
    std::lock_guard lock(games.mu);
    ++games.drops[reason];
    ++games.dropped;
    const int64_t t = now();
    // Within a minute of the last note the drop is only counted, to be listed by a later one. A
    // clock that went back does not silence the note.
    if (games.notedAt != 0 && t - games.notedAt >= 0 && t - games.notedAt < kGameNoteEveryMs)
      return;
    games.notedAt = t == 0 ? 1 : t;
    for (const char* r : kGameReasonOrder) {
      auto it = games.drops.find(std::string_view(r));
      if (it == games.drops.end() || it->second == 0) continue;
      if (!list.empty()) list += ", ";
      list += fmt::format("{} {}", it->second, r);
    }
    // Only the counts by reason restart; dropped keeps the party's total for GameCounts.
    games.drops.clear();
  }
  // The counts may cover several senders, while the name is that of the latest. The lock is
  // released before the note is written.
  hostNote("🎲 games: not carried — " + list + " (the last from " + sender.Name() +
           "); nothing is said to the sender");
}

void Host::gameLineLeftOut(int n) {
  const int count = games.left.add(n, now());
  if (count > 0)
    hostNote(
        fmt::format("🎲 {} game line(s) were left out for a phone that is behind ({} lines "
                    "or more waited for it — {} for a short line); a table says its picture "
                    "again within seconds",
                    count, kGameRoomLong, kGameRoomShort));
}

}  // namespace palimbrosa::party
