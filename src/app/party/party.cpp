// The party facet's making, and the App's side of it: the page's party commands, its asks,
// invitations and volume, and the party's and the scanner's listener calls about them reach the
// App, which implements their interfaces, and are handed on here in one line each.
#include "app/party/party.h"

#include <utility>

#include "app/app.h"

namespace palimbrosa::app {

// Passes calls made on the App on to its party facet, with the same arguments in the same order.
// The forwards take no lock, check nothing and keep no state, so ranges, rights and empty ids are
// the facet method's concern, and each call runs on the caller's thread. A new command or listener
// call needs its forward here and its work in the facet.
Party::Party(App& app) : app(app) {}

void AppCalls::createParty(const std::string& name, bool lockOn) {
  self().partyFacet().createParty(name, lockOn);
}
void AppCalls::joinParty(const std::string& ip, int port) {
  self().partyFacet().joinParty(ip, port);
}
void AppCalls::leaveParty(const std::string& reason) {
  self().partyFacet().leaveParty(reason);
}
void AppCalls::onPageReady() {
  self().partyFacet().onPageReady();
}
// Both callbacks arrive by value and are moved on, which spares copying what they captured.
void AppCalls::dj(std::function<void()> onHost, std::function<void()> onMember) {
  self().partyFacet().dj(std::move(onHost), std::move(onMember));
}
void AppCalls::sendToHost(const wire::Object& line) {
  self().partyFacet().sendToHost(line);
}
void AppCalls::hostPlay() {
  self().partyFacet().hostPlay();
}
void AppCalls::hostPause() {
  self().partyFacet().hostPause();
}
void AppCalls::hostSeek(int64_t ms) {
  self().partyFacet().hostSeek(ms);
}
void AppCalls::hostKick(const std::string& id, const std::string& by) {
  self().partyFacet().hostKick(id, by);
}
void AppCalls::hostVolume(int pct) {
  self().partyFacet().hostVolume(pct);
}
void AppCalls::hostHandDeck(const std::string& id) {
  self().partyFacet().hostHandDeck(id);
}
void AppCalls::hostQueueJump(const std::string& qid) {
  self().partyFacet().hostQueueJump(qid);
}
void AppCalls::hostQueueNext() {
  self().partyFacet().hostQueueNext();
}
void AppCalls::hostQueueRemove(const std::string& qid) {
  self().partyFacet().hostQueueRemove(qid);
}
void AppCalls::hostQueueVote(const std::string& by, const std::string& qid) {
  self().partyFacet().hostQueueVote(by, qid);
}
void AppCalls::hostNoteSongStart(const engine::SongStart& report) {
  self().partyFacet().hostNoteSongStart(report);
}
void AppCalls::sendSongStart(const engine::SongStart& report) {
  self().partyFacet().sendSongStart(report);
}
void AppCalls::rename(const std::string& name) {
  self().partyFacet().rename(name);
}
void AppCalls::setLock(bool on) {
  self().partyFacet().setLock(on);
}
void AppCalls::reqDj() {
  self().partyFacet().reqDj();
}
void AppCalls::loadYt(const std::string& videoId, const std::string& title) {
  self().partyFacet().loadYt(videoId, title);
}
void AppCalls::queueAdd(const std::string& videoId, const std::string& title) {
  self().partyFacet().queueAdd(videoId, title);
}
void AppCalls::setStageAll(bool on) {
  self().partyFacet().setStageAll(on);
}
// The one forward with a result: the facet's verdict goes back to the caller unchanged.
bool AppCalls::externalAllowed(const std::string& link) {
  return self().partyFacet().externalAllowed(link);
}
void AppCalls::endParty() {
  self().partyFacet().endParty();
}
void AppCalls::OnPartyEnded(const std::string& byId, const std::string& byName) {
  self().partyFacet().OnPartyEnded(byId, byName);
}
void AppCalls::stepOut(bool out) {
  self().partyFacet().stepOut(out);
}
void AppCalls::OnTuneFines(const party::MsById& fines) {
  self().partyFacet().OnTuneFines(fines);
}
// k is the ask's kind: 0 a karaoke request, 1 the deck, 2 the master offer. The facet ignores
// other numbers and an empty id.
void AppCalls::askAnswer(int k, const std::string& id, bool yes) {
  self().partyFacet().askAnswer(k, id, yes);
}
// With on false the ask is withdrawn, and only then is why used: it goes into the note, and
// "declined" also brings the toast on the PC that asked.
void AppCalls::OnDeckAsk(const std::string& id, const std::string& name, bool on,
                         const std::string& why) {
  self().partyFacet().OnDeckAsk(id, name, on, why);
}
void AppCalls::OnDeckAsksReset(const party::AskPairs& asks) {
  self().partyFacet().OnDeckAsksReset(asks);
}
// The list does not come back as a result but is emitted as an "idle" message, which is empty when
// this PC is not hosting.
void AppCalls::idleList() {
  self().partyFacet().idleList();
}
// Four of the five arguments are strings, so a swapped pair still compiles. ip, port and nonce
// address the phone; name and model only appear in the note.
void AppCalls::invitePhone(const std::string& ip, int port, const std::string& nonce,
                           const std::string& name, const std::string& model) {
  self().partyFacet().invitePhone(ip, port, nonce, name, model);
}
// The facet drops the invitation if this PC is in a party, if another has been on show for less
// than ten minutes, or during the quiet time after an answer.
void AppCalls::OnInvite(const std::string& party, const std::string& host, const std::string& ip,
                        int port) {
  self().partyFacet().OnInvite(party, host, ip, port);
}
// Only the id now on show counts, and the first answer clears it, so a second click does nothing.
void AppCalls::inviteAnswer(const std::string& id, bool yes) {
  self().partyFacet().inviteAnswer(id, yes);
}
// Call this before joinParty, as inviteAnswer does, so the reason is in place when the join
// starts.
void AppCalls::joinVia(const std::string& how) {
  self().partyFacet().joinVia(how);
}
void AppCalls::volumeStep(int dir) {
  self().partyFacet().volumeStep(dir);
}
void AppCalls::volumeTo(int pct) {
  self().partyFacet().volumeTo(pct);
}
void AppCalls::volSliderSent(int pct) {
  self().partyFacet().volSliderSent(pct);
}
void AppCalls::setVolKeys(bool on) {
  self().partyFacet().setVolKeys(on);
}
void AppCalls::partyVolumeFromRow(int pct) {
  self().partyFacet().partyVolumeFromRow(pct);
}
void AppCalls::restVolumeMoved(int pct) {
  self().partyFacet().restVolumeMoved(pct);
}

}  // namespace palimbrosa::app
