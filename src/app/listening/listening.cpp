// The listening facet's making, and the App's side of it: the host's, the line's and the page's
// calls about the rounds reach the App, which implements their interfaces, and are handed on
// here in one line each.
#include "app/listening/listening.h"

#include "app/app.h"

namespace palimbrosa::app {

Listening::Listening(App& app) : app(app) {}

bool App::HostHasEar() {
  return listening().HostHasEar();
}
void App::OnListenWindow(int64_t t0, int32_t ms, const std::string& refId, bool quiet) {
  listening().OnListenWindow(t0, ms, refId, quiet);
}
void App::OnLiveReport(const std::string& text) {
  listening().OnLiveReport(text);
}
void App::liveSyncAsked() {
  listening().liveSyncAsked();
}
void App::OnDeckRound(const std::string& byId) {
  listening().OnDeckRound(byId);
}
void App::OnCalAdj(const party::MsById& adj) {
  listening().OnCalAdj(adj);
}
void App::setMicEnabled(bool on) {
  listening().setMicEnabled(on);
}
void App::micCalAdj(const wire::Object& m) {
  listening().micCalAdj(m);
}
void App::micCalHeard(const wire::Object& m) {
  listening().micCalHeard(m);
}
void App::micCalFail(const std::string& error, int heard, double score, double self) {
  listening().micCalFail(error, heard, score, self);
}
void App::OnCalStart(int64_t t0, int64_t slotMs, const std::string& measurerId,
                     const std::vector<std::string>& slots) {
  listening().OnCalStart(t0, slotMs, measurerId, slots);
}
void App::OnBeep(bool on, int64_t t0) {
  listening().OnBeep(on, t0);
}
void App::hostCalStartBy(const std::string& measurer) {
  listening().hostCalStartBy(measurer);
}
void App::hostBeep(bool on) {
  listening().hostBeep(on);
}
party::Place App::PlaceOf(const std::string& id) {
  return listening().PlaceOf(id);
}
void App::OnTogetherMark(const std::string& id, int64_t rel, int64_t nu, bool ear) {
  listening().OnTogetherMark(id, rel, nu, ear);
}
void App::OnPlaced(const std::string& id, int64_t was, int64_t nu) {
  listening().OnPlaced(id, was, nu);
}

}  // namespace palimbrosa::app
