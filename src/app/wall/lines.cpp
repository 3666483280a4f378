// The host's wall lines applied on this PC: merges with the forming hold, a wall coming down
// when a panel left the party, join asks, the countdown, trims, guides and the wall's colours.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "app/wall/wall.h"
#include "engine/wallcells.h"

namespace palimbrosa::app {

namespace {
// A new panel's stage settles (full screen, bars hiding) before it announces and draws.
constexpr int64_t kHoldMarkMs = 900;
constexpr int64_t kHoldReleaseMs = 1600;
// Position rounds stay quiet while the screens rearrange.
constexpr int64_t kPosQuietMs = 2600;
// Walls raised and split again within this of the last rise that stirred the sync stir it no
// more: one member's churn must not keep every device relocking.
constexpr int64_t kStirEveryMs = 10000;
}  // namespace

bool Wall::wallSetIf(const std::optional<std::vector<std::string>>& expected, bool on,
                     const std::vector<std::string>& ids, int seam, const std::vector<int>& gx,
                     const std::vector<int>& gy, const std::string& by, bool fill, int fillPct) {
  const std::string me = app.ownId();
  bool wasOn = false;
  bool becamePanel = false;
  int after = -1;
  int gen = 0;
  bool listChanged = false;
  int soundGen = 0;
  bool stir = false;
  bool held = false;
  {
    std::lock_guard lock(app.mu);
    wallState& s = recLocked();
    if (expected && (!s.on || s.ids != *expected)) return false;
    const int before = s.indexOf(me);
    const std::vector<std::string> oldIds = s.ids;
    wasOn = s.on;
    s.on = on;
    s.ids = ids;
    if (on && gx.size() == ids.size() && engine::Sane(gx, gy)) {
      s.gx = *engine::Canon(gx);
      s.gy = *engine::Canon(gy);
    } else {
      s.gx.resize(ids.size());
      s.gy.assign(ids.size(), 0);
      for (size_t i = 0; i < ids.size(); ++i)
        s.gx[i] = static_cast<int>(i);
    }
    s.seam = std::clamp(seam, 0, 200);
    s.fill = on && fill;
    s.fillPct = std::clamp(fillPct, 0, 100);
    if (!on) {
      s.clear();
    } else if (!wasOn || s.initiator.empty()) {
      s.initiator = by;
    }
    after = s.indexOf(me);
    // A new panel list: a panel whose stage settles early must not choose the sound from sizes
    // the others have not heard yet, so every panel chooses once the hold's time has passed.
    listChanged = on && (!wasOn || s.ids != oldIds);
    if (listChanged) {
      s.soundFrom = app.now() + kHoldReleaseMs;
      soundGen = ++s.soundGen;
    }
    // This PC has just joined or left the panels: the colours it heard were another wall's.
    if (on && (before < 0 || after < 0)) {
      s.visSaid = s.visOn = false;
      s.visBy.clear();
    }
    if (on != wasOn) {
      s.stirred = !s.stirredAt || app.now() - *s.stirredAt >= kStirEveryMs;
      if (on && s.stirred) s.stirredAt = app.now();
    }
    stir = on && !wasOn && s.stirred;
    becamePanel = before < 0 && after >= 0;
    if (becamePanel) {
      s.holdUntil = app.now() + kHoldMarkMs;
      gen = ++s.holdGen;
    }
    // A held panel draws no slice yet, but its stage learns now whether it keeps the sound: a
    // screen waiting out its hold must not sound beside the panel the others let sound.
    held = after >= 0 && s.holdUntil != 0;
    if (held) {
      s.lastIdx = after;
      s.view = {0, 0, 0, 0, s.seam, s.agreedSound() == after ? 1 : 0};
    }
  }
  if (on) {
    app.rec->Note("PARTY", fmt::format("🧲 wall on: {} panels, seam {}, by {}", ids.size(), seam,
                                       by.substr(0, 8)));
  } else if (wasOn) {
    app.rec->Note("PARTY", "🧲 wall off");
  }
  if (stir) {
    {
      std::lock_guard lock(app.mu);
      app.timing().quietPosRoundsLocked(app.now() + kPosQuietMs);
    }
    app.timing().openRelock("wall up", 0);
  }
  if (becamePanel) app.timers().After(kHoldReleaseMs, [this, gen] { holdOver(gen); });
  if (listChanged) app.timers().After(kHoldReleaseMs, [this, soundGen] { soundSettled(soundGen); });
  if (held) pushWallView();
  if (after >= 0) announceMyDims();
  applyWallRender(false);
  pushWall();
  return true;
}

void Wall::holdOver(int gen) {
  const std::string me = app.ownId();
  {
    std::lock_guard lock(app.mu);
    wallState& s = recLocked();
    if (s.holdGen != gen || s.holdUntil == 0 || s.indexOf(me) < 0) return;
    s.holdUntil = 0;
  }
  announceMyDims();
  applyWallRender(false);
}

void Wall::soundSettled(int gen) {
  {
    std::lock_guard lock(app.mu);
    const wallState& s = recLocked();
    if (s.soundGen != gen || !s.soundProvisional) return;
  }
  applyWallRender(false);
}

void Wall::mergeSet(bool on, const std::vector<std::string>& ids, const std::vector<int>& gx,
                    const std::vector<int>& gy, int seam, const std::string& by, bool fill,
                    int fillPct) {
  bool wasOn = false;
  {
    std::lock_guard lock(app.mu);
    wasOn = recLocked().on;
  }
  wallSetIf(std::nullopt, on, ids, seam, gx, gy, by, fill, fillPct);
  bool stirred = false;
  {
    std::lock_guard lock(app.mu);
    stirred = recLocked().stirred;
  }
  // Hosting, this runs inside the host's broadcast under its wall locks, where no listening
  // round may start: the rounds hear of the wall on a task of their own.
  if (on != wasOn && stirred)
    app.task("the wall tells the listening rounds", [this, on] { app.listening().liveOnWall(on); });
}

void Wall::wallNeedsAllPanels(const std::vector<wire::Member>& members) {
  // This PC leaving ends its wall on its own road; a list without it is one a take-over's new
  // host sent before this PC's line was back in, and says nothing of it.
  const std::string me = app.ownId();
  std::string gone;
  std::vector<std::string> panels;
  std::shared_ptr<party::Host> host;
  {
    std::lock_guard lock(app.mu);
    wallState& s = recLocked();
    if (!s.on) return;
    std::set<std::string> in;
    for (const wire::Member& m : members)
      if (!m.Id.empty()) in.insert(m.Id);
    // After a take-over the lines come back one by one: a panel not back yet is not gone until
    // the take-over's wait ends. One that came back and then left again is gone.
    if (s.awaitUntil != 0 && app.now() >= s.awaitUntil) s.awaitUntil = 0;
    if (s.awaitUntil == 0) s.awaited.clear();
    std::erase_if(s.awaited, [&](const std::string& id) { return in.contains(id); });
    if (s.awaited.empty()) s.awaitUntil = 0;
    for (const std::string& id : s.ids)
      if (id != me && !in.contains(id) &&
          std::find(s.awaited.begin(), s.awaited.end(), id) == s.awaited.end()) {
        gone = id;
        break;
      }
    if (gone.empty()) return;
    panels = s.ids;
    host = app.host;
  }
  if (host) host->ForgetWallIfHas(gone);
  if (wallSetIf(panels, false, {}, 24, {}, {}, "", false, 50))
    app.rec->Note("PARTY", "🧲 " + gone.substr(0, 8) +
                               " left the party — a wall needs all its panels, so it comes "
                               "down here too");
}

void Wall::awaitTakeover(const std::string& lostHost, int64_t ms) {
  const std::string me = app.ownId();
  {
    std::lock_guard lock(app.mu);
    wallState& s = recLocked();
    if (!s.on || (s.awaitUntil != 0 && app.now() < s.awaitUntil)) return;
    s.awaited.clear();
    for (const std::string& id : s.ids)
      if (id != lostHost && id != me) s.awaited.push_back(id);
    if (s.awaited.empty()) return;
    s.awaitUntil = app.now() + ms;
  }
  // A panel that never came back takes the wall down when the wait ends, with no member list
  // to tell it.
  app.timers().After(ms, [this] {
    std::vector<wire::Member> members;
    {
      std::lock_guard lock(app.mu);
      members = app.members;
    }
    wallNeedsAllPanels(members);
  });
}

void Wall::wallVisHeard(int word, const std::string& by, bool fromState) {
  const std::string me = app.ownId();
  {
    std::lock_guard lock(app.mu);
    wallState& s = recLocked();
    if (s.indexOf(me) < 0) return;
    const int old = s.visWord();
    s.visSaid = word >= 0;
    s.visOn = word == 1;
    s.visBy = by;
    if (word == old) return;
  }
  const std::string who = by.empty() ? "" : " (" + by.substr(0, 8) + ")";
  if (word == 1) {
    app.rec->Note("PARTY", "🌈 the wall's colours are on" + who +
                               " — the phones draw them; this PC shows its part of the video "
                               "without them");
  } else if (word == 0) {
    app.rec->Note("PARTY", "🌈 the wall's colours are off" + who);
  } else if (fromState) {
    app.rec->Note("PARTY", "🌈 the wall's colours: nobody has switched them yet");
  }
}

void Wall::mergeAsk(const std::string& id, const std::string& name) {
  const std::string me = app.ownId();
  {
    std::lock_guard lock(app.mu);
    const wallState& s = recLocked();
    if (!s.on || id.empty() || s.initiator != me || s.indexOf(id) >= 0 ||
        s.ids.size() >= kWallMaxPanels)
      return;
  }
  app.emit({{"m", "wallAsk"}, {"id", id}, {"name", name.empty() ? "A device" : name}});
}

void Wall::wallGuides(bool on) {
  const std::string me = app.ownId();
  bool panel = false;
  {
    std::lock_guard lock(app.mu);
    wallState& s = recLocked();
    s.guides = on;
    panel = s.indexOf(me) >= 0;
  }
  if (!panel) return;
  pushWallView();
  pushWall();
}

void Wall::wallPrep(const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                    const std::vector<int32_t>& gy, int64_t t0) {
  const std::string me = app.ownId();
  int myGx = -1, myGy = -1;
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == me) {
      myGx = i < gx.size() ? gx[i] : -1;
      myGy = i < gy.size() ? gy[i] : -1;
    }
  const int64_t ms = t0 - app.timing().hostNowMs();
  app.rec->Note("PARTY", fmt::format("🎬 a wall of {} forms in {} ms — this PC's cell is ({},{})",
                                     ids.size(), ms, myGx, myGy));
  const int cols = gx.empty() ? 0 : *std::max_element(gx.begin(), gx.end()) + 1;
  const int rows = gy.empty() ? 0 : *std::max_element(gy.begin(), gy.end()) + 1;
  wire::List lids, lgx, lgy;
  for (const std::string& id : ids)
    lids.emplace_back(id);
  for (int32_t c : gx)
    lgx.emplace_back(c);
  for (int32_t c : gy)
    lgy.emplace_back(c);
  app.emit({{"m", "wallPrep"},
            {"ids", std::move(lids)},
            {"gx", std::move(lgx)},
            {"gy", std::move(lgy)},
            {"myGx", myGx},
            {"myGy", myGy},
            {"cols", cols},
            {"rows", rows},
            {"t0", t0},
            {"ms", ms}});
}

void Wall::wallCalHeard(const std::string& id, double vo, double ho, double sc) {
  if (id != app.ownId()) return;
  {
    std::lock_guard lock(app.mu);
    recLocked().cal = {vo, ho, sc};
  }
  app.rec->Note("HUMAN", fmt::format("🎯 the wall's initiator trimmed this slice to {} / {} / {}%",
                                     vo, ho, sc));
  pushWallView();
}

}  // namespace palimbrosa::app
