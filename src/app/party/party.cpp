// The party facet's making, and the App's side of it: the page's messages and the party's
// listener calls about asks, invitations and the party's volume reach the App, which implements
// their interfaces, and are handed on here in one line each.
#include "app/party/party.h"

#include "app/app.h"

namespace palimbrosa::app {

Party::Party(App& app) : app(app) {}

void App::askAnswer(int k, const std::string& id, bool yes) {
  partyFacet().askAnswer(k, id, yes);
}
void App::OnDeckAsk(const std::string& id, const std::string& name, bool on,
                    const std::string& why) {
  partyFacet().OnDeckAsk(id, name, on, why);
}
void App::OnDeckAsksReset(const party::AskPairs& asks) {
  partyFacet().OnDeckAsksReset(asks);
}
void App::idleList() {
  partyFacet().idleList();
}
void App::invitePhone(const std::string& ip, int port, const std::string& nonce,
                      const std::string& name, const std::string& model) {
  partyFacet().invitePhone(ip, port, nonce, name, model);
}
void App::OnInvite(const std::string& party, const std::string& host, const std::string& ip,
                   int port) {
  partyFacet().OnInvite(party, host, ip, port);
}
void App::inviteAnswer(const std::string& id, bool yes) {
  partyFacet().inviteAnswer(id, yes);
}
void App::joinVia(const std::string& how) {
  partyFacet().joinVia(how);
}
void App::volumeStep(int dir) {
  partyFacet().volumeStep(dir);
}
void App::volumeTo(int pct) {
  partyFacet().volumeTo(pct);
}
void App::volSliderSent(int pct) {
  partyFacet().volSliderSent(pct);
}
void App::setVolKeys(bool on) {
  partyFacet().setVolKeys(on);
}
void App::partyVolumeFromRow(int pct) {
  partyFacet().partyVolumeFromRow(pct);
}
void App::restVolumeMoved(int pct) {
  partyFacet().restVolumeMoved(pct);
}

}  // namespace palimbrosa::app
