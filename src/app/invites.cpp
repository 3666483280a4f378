// Placeholder until the invitations land.
#include "app/app.h"

namespace palimbrosa::app {

void App::idleList() {}
void App::invitePhone(const std::string&, int, const std::string&, const std::string&,
                      const std::string&) {}
void App::OnInvite(const std::string&, const std::string&, const std::string&, int) {}
void App::inviteAnswer(const std::string&, bool) {}
void App::netInviteGone() {
  std::lock_guard lock(nt.mu);
  nt.invShowing.clear();
}
void App::joinVia(const std::string&) {}

}  // namespace palimbrosa::app
