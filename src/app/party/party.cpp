// The party facet's making, and the App's side of it: the page's party commands, its asks,
// invitations and volume, and the party's and the scanner's listener calls about them reach the
// App, which implements their interfaces, and are handed on here in one line each.
#include "app/party/party.h"

#include <utility>

#include "app/app.h"

namespace palimbrosa::app {

Party::Party(App& app) : app(app) {}

void App::createParty(const std::string& name, bool lockOn) {
  partyFacet().createParty(name, lockOn);
}
void App::joinParty(const std::string& ip, int port) {
  partyFacet().joinParty(ip, port);
}
void App::leaveParty(const std::string& reason) {
  partyFacet().leaveParty(reason);
}
void App::onPageReady() {
  partyFacet().onPageReady();
}
void App::dj(std::function<void()> onHost, std::function<void()> onMember) {
  partyFacet().dj(std::move(onHost), std::move(onMember));
}
void App::sendToHost(const wire::Object& line) {
  partyFacet().sendToHost(line);
}
void App::hostPlay() {
  partyFacet().hostPlay();
}
void App::hostPause() {
  partyFacet().hostPause();
}
void App::hostSeek(int64_t ms) {
  partyFacet().hostSeek(ms);
}
void App::hostKick(const std::string& id, const std::string& by) {
  partyFacet().hostKick(id, by);
}
void App::hostVolume(int pct) {
  partyFacet().hostVolume(pct);
}
void App::hostHandDeck(const std::string& id) {
  partyFacet().hostHandDeck(id);
}
void App::hostQueueJump(const std::string& qid) {
  partyFacet().hostQueueJump(qid);
}
void App::hostQueueNext() {
  partyFacet().hostQueueNext();
}
void App::hostQueueRemove(const std::string& qid) {
  partyFacet().hostQueueRemove(qid);
}
void App::hostQueueVote(const std::string& by, const std::string& qid) {
  partyFacet().hostQueueVote(by, qid);
}
void App::hostNoteSongStart(const engine::SongStart& report) {
  partyFacet().hostNoteSongStart(report);
}
void App::sendSongStart(const engine::SongStart& report) {
  partyFacet().sendSongStart(report);
}
void App::rename(const std::string& name) {
  partyFacet().rename(name);
}
void App::setLock(bool on) {
  partyFacet().setLock(on);
}
void App::reqDj() {
  partyFacet().reqDj();
}
void App::loadYt(const std::string& videoId, const std::string& title) {
  partyFacet().loadYt(videoId, title);
}
void App::queueAdd(const std::string& videoId, const std::string& title) {
  partyFacet().queueAdd(videoId, title);
}
void App::setStageAll(bool on) {
  partyFacet().setStageAll(on);
}
bool App::externalAllowed(const std::string& link) {
  return partyFacet().externalAllowed(link);
}
void App::endParty() {
  partyFacet().endParty();
}
void App::OnPartyEnded(const std::string& byId, const std::string& byName) {
  partyFacet().OnPartyEnded(byId, byName);
}
void App::stepOut(bool out) {
  partyFacet().stepOut(out);
}
void App::OnTuneFines(const party::MsById& fines) {
  partyFacet().OnTuneFines(fines);
}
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
