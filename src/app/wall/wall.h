// This PC's screen wall: the App's wall facet. It keeps this PC's wall record (wallstate.h),
// measures and announces the stage (screen.cpp), renders this PC's slice and tells the page
// (render.cpp), applies what the host says of the wall (lines.cpp) and turns the person's wall
// commands into requests to the host (commands.cpp).
//
// Threads: the page's commands run on the pump; the host's lines on the member's line task or,
// hosting, inside the host's own broadcast (which may hold the host's wall locks, so nothing here
// calls back into the host's judged paths); the hold's and the render's timers on the timer task.
// Every operation takes the App's mu only to read or write the record, and calls out (the page,
// the recorder, the host, the client, a timer) only after letting it go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/pages.h"
#include "app/wall/wallstate.h"
#include "wire/member.h"

namespace palimbrosa::app {

class App;

class Wall {
 public:
  explicit Wall(App& app);
  Wall(const Wall&) = delete;
  Wall& operator=(const Wall&) = delete;

  // ---- the record (mu held) ----
  // The record with its defaults made; for the take-over's read and for tests.
  const wallState& stateLocked();
  // This PC's panel index in the standing wall, -1 none.
  int ownPlaceLocked();
  // Leaving the party: back to no wall.
  void clearLocked();

  // ---- this PC's stage and screen (screen.cpp) ----
  void noteViewport(int w, int h, int sw, int sh, double dpr);
  void announceMyDims();
  void setWallScreen(double inches);
  void wallDim(const std::string& id, int w, int h, int um);

  // ---- the slice and the page's wall (render.cpp) ----
  void applyWallRender(bool force);
  void pushWallView();
  void pushWall();

  // ---- the host's wall lines (lines.cpp) ----
  // Applies a merge; with expected, only while the standing wall's panels are exactly those.
  bool wallSetIf(const std::optional<std::vector<std::string>>& expected, bool on,
                 const std::vector<std::string>& ids, int seam, const std::vector<int>& gx,
                 const std::vector<int>& gy, const std::string& by, bool fill, int fillPct);
  // A new member list: a wall missing one of its panels comes down, unless that panel's line is
  // still awaited after a take-over.
  void wallNeedsAllPanels(const std::vector<wire::Member>& members);
  // The party changes hands: the standing wall's panels other than the lost host have ms to show
  // up in the new host's member lists before a missing one takes the wall down. A take-over
  // already awaited keeps its end.
  void awaitTakeover(const std::string& lostHost, int64_t ms);
  void wallVisHeard(int word, const std::string& by, bool fromState);
  void mergeSet(bool on, const std::vector<std::string>& ids, const std::vector<int>& gx,
                const std::vector<int>& gy, int seam, const std::string& by, bool fill,
                int fillPct);
  void mergeAsk(const std::string& id, const std::string& name);
  void wallGuides(bool on);
  void wallPrep(const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                const std::vector<int32_t>& gy, int64_t t0);
  void wallCalHeard(const std::string& id, double vo, double ho, double sc);

  // ---- the person's commands (commands.cpp) ----
  void sendMergeSet(bool on, const std::vector<std::string>& ids, const Cells& gx, const Cells& gy,
                    int seam, bool fill, int fillPct);
  void startWall(const std::vector<std::string>& ids, const Cells& gx, const Cells& gy, int seam);
  void arrangeWall(const Cells& gx, const Cells& gy, int seam, bool seamGiven);
  void splitWall();
  void setWallFill(bool on, int pct, bool pctGiven);
  void setWallGuides(bool on);
  void askJoinWall();
  void acceptWallJoin(const std::string& id);
  void wallCal(const std::string& id, double vo, double ho, double sc);
  void hostFullscreen(bool on);

 private:
  App& app;
  wallState ws;  // under app.mu

  // mu held: the record with its defaults.
  wallState& recLocked();
  // The hold's release, armed when this PC became a panel.
  void holdOver(int gen);
  // The sound panel's time to be chosen, armed with every new panel list: a slice drawn before
  // it is drawn again with the choice.
  void soundSettled(int gen);
};

}  // namespace palimbrosa::app
