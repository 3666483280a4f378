// The timing facet's making, and the App's side of it: the page's messages and the party's
// listener calls about the clock, the rounds and the light reach the App, which implements their
// interfaces, and are handed on here in one line each.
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

}  // namespace palimbrosa::app
