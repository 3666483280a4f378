// The timing facet's making, and the App's side of it: the page's messages and the party's
// listener calls about the clock, the rounds, the light, the tunes and the sound path reach the
// App, which implements their interfaces, and are handed on here in one line each.
#include "app/timing/timing.h"

#include "app/app.h"

namespace palimbrosa::app {

// Forwards calls that arrive on the App to its timing facet. Each AppCalls method here finds the
// App through self(), asks it for timing() and calls the method of the same name with the
// arguments unchanged, handing back the result where there is one. No lock is taken and no state
// is kept on the way, so the callee's lock rules bind the caller directly: a call that locks
// app.mu inside must not be made with app.mu held. The constructor only binds the reference to the
// App, so the App must outlive the facet.
Timing::Timing(App& app) : app(app) {}

int64_t AppCalls::hostOffset() {
  return self().timing().hostOffset();
}
int AppCalls::clockQuality() {
  return self().timing().clockQuality();
}
// A false answer means the party clock cannot be used yet; anchorStateIn asks the same question
// before it reads hostNowMs().
bool AppCalls::clockReady() {
  return self().timing().clockReady();
}
void AppCalls::setTimeline(int64_t t0, int64_t spread, int64_t trim, int64_t lead) {
  self().timing().setTimeline(t0, spread, trim, lead);
}
void AppCalls::resyncEveryone() {
  self().timing().resyncEveryone();
}
void AppCalls::contestGreen() {
  self().timing().contestGreen();
}
void AppCalls::OnDriftAdj(const party::MsById& adj) {
  self().timing().OnDriftAdj(adj);
}
void AppCalls::OnDesync(const std::string& text) {
  self().timing().OnDesync(text);
}
void AppCalls::OnSyncState(int32_t s, int64_t span) {
  self().timing().OnSyncState(s, span);
}

// The bool in second place picks the by-hand overload of Timing::applyTune, not the one that takes
// a TuneKind.
void AppCalls::applyTune(int64_t ms, bool byHand, const std::string& why, bool owned) {
  self().timing().applyTune(ms, byHand, why, owned);
}
party::Proposal AppCalls::HostOwnProposalMs() {
  return self().timing().HostOwnProposalMs();
}
void AppCalls::OnTuneProposals(const party::MsById& proposals) {
  self().timing().OnTuneProposals(proposals);
}
void AppCalls::noteHome(const std::string& why) {
  self().timing().noteHome(why);
}
void AppCalls::noteAudioPath(int64_t ms, const std::string& why) {
  self().timing().noteAudioPath(ms, why);
}
void AppCalls::setTuneLocked(bool on) {
  self().timing().setTuneLocked(on);
}
void AppCalls::holdByEar() {
  self().timing().holdByEar();
}
void AppCalls::restoreByEar() {
  self().timing().restoreByEar();
}
void AppCalls::setFine(int64_t ms) {
  self().timing().setFine(ms);
}
int64_t AppCalls::HostOwnFineMs() {
  return self().timing().HostOwnFineMs();
}
// Locks app.mu inside, so the engine's report must be handed in without it. Reports that don't
// describe an ordinary start are dropped there.
void AppCalls::anchorSongStart(const engine::SongStart& report) {
  self().timing().anchorSongStart(report);
}
void AppCalls::deskOwnTune(int64_t ms, bool lk, bool fromOwnRow) {
  self().timing().deskOwnTune(ms, lk, fromOwnRow);
}
void AppCalls::relookAfterUnlock() {
  self().timing().relookAfterUnlock();
}
void AppCalls::OnTunes(const party::TunesById& tunes) {
  self().timing().OnTunes(tunes);
}
void AppCalls::OnTunesChanged() {
  self().timing().OnTunesChanged();
}
// The second argument is the hold on the tune: locked here is the parameter Timing declares as
// held.
void AppCalls::OnSetOwnTune(int64_t ms, bool locked) {
  self().timing().OnSetOwnTune(ms, locked);
}
bool AppCalls::noteDeskTune(const std::string& id, int64_t ms, bool lk) {
  return self().timing().noteDeskTune(id, ms, lk);
}
void AppCalls::hostTune(const std::string& id, int64_t ms, bool lk) {
  self().timing().hostTune(id, ms, lk);
}
void AppCalls::OnLeashExit(const std::string& id, int64_t was, int64_t nu) {
  self().timing().OnLeashExit(id, was, nu);
}
void AppCalls::outReadNow() {
  self().timing().outReadNow();
}
void AppCalls::OnSongStartLine(const std::string& text) {
  self().timing().OnSongStartLine(text);
}

}  // namespace palimbrosa::app
