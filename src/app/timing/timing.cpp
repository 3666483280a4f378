// The timing facet's making, and the App's side of it: the page's messages and the party's
// listener calls about the clock, the rounds, the light, the tunes and the sound path reach the
// App, which implements their interfaces, and are handed on here in one line each.
#include "app/timing/timing.h"

#include "app/app.h"

namespace palimbrosa::app {

Timing::Timing(App& app) : app(app) {}

int64_t App::hostOffset() {
  return timing().hostOffset();
}
int App::clockQuality() {
  return timing().clockQuality();
}
bool App::clockReady() {
  return timing().clockReady();
}
void App::setTimeline(int64_t t0, int64_t spread, int64_t trim, int64_t lead) {
  timing().setTimeline(t0, spread, trim, lead);
}
void App::resyncEveryone() {
  timing().resyncEveryone();
}
void App::contestGreen() {
  timing().contestGreen();
}
void App::OnDriftAdj(const party::MsById& adj) {
  timing().OnDriftAdj(adj);
}
void App::OnDesync(const std::string& text) {
  timing().OnDesync(text);
}
void App::OnSyncState(int32_t s, int64_t span) {
  timing().OnSyncState(s, span);
}

void App::applyTune(int64_t ms, bool byHand, const std::string& why, bool owned) {
  timing().applyTune(ms, byHand, why, owned);
}
party::Proposal App::HostOwnProposalMs() {
  return timing().HostOwnProposalMs();
}
void App::OnTuneProposals(const party::MsById& proposals) {
  timing().OnTuneProposals(proposals);
}
void App::noteHome(const std::string& why) {
  timing().noteHome(why);
}
void App::noteAudioPath(int64_t ms, const std::string& why) {
  timing().noteAudioPath(ms, why);
}
void App::setTuneLocked(bool on) {
  timing().setTuneLocked(on);
}
void App::holdByEar() {
  timing().holdByEar();
}
void App::restoreByEar() {
  timing().restoreByEar();
}
void App::setFine(int64_t ms) {
  timing().setFine(ms);
}
int64_t App::HostOwnFineMs() {
  return timing().HostOwnFineMs();
}
void App::anchorSongStart(const engine::SongStart& report) {
  timing().anchorSongStart(report);
}
void App::deskOwnTune(int64_t ms, bool lk, bool fromOwnRow) {
  timing().deskOwnTune(ms, lk, fromOwnRow);
}
void App::relookAfterUnlock() {
  timing().relookAfterUnlock();
}
void App::OnTunes(const party::TunesById& tunes) {
  timing().OnTunes(tunes);
}
void App::OnTunesChanged() {
  timing().OnTunesChanged();
}
void App::OnSetOwnTune(int64_t ms, bool locked) {
  timing().OnSetOwnTune(ms, locked);
}
bool App::noteDeskTune(const std::string& id, int64_t ms, bool lk) {
  return timing().noteDeskTune(id, ms, lk);
}
void App::hostTune(const std::string& id, int64_t ms, bool lk) {
  timing().hostTune(id, ms, lk);
}
void App::OnLeashExit(const std::string& id, int64_t was, int64_t nu) {
  timing().OnLeashExit(id, was, nu);
}
void App::outReadNow() {
  timing().outReadNow();
}
void App::OnSongStartLine(const std::string& text) {
  timing().OnSongStartLine(text);
}

}  // namespace palimbrosa::app
