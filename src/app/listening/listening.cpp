// The listening facet's making, and the App's side of it: the host's, the line's and the page's
// calls about the rounds reach the App, which implements their interfaces, and are handed on
// here in one line each.
#include "app/listening/listening.h"

#include "app/app.h"

namespace palimbrosa::app {

Listening::Listening(App& app) : app(app) {}

bool AppCalls::HostHasEar() {
  return self().listening().HostHasEar();
}
void AppCalls::OnListenWindow(int64_t t0, int32_t ms, const std::string& refId, bool quiet) {
  self().listening().OnListenWindow(t0, ms, refId, quiet);
}
void AppCalls::OnLiveReport(const std::string& text) {
  self().listening().OnLiveReport(text);
}
void AppCalls::liveSyncAsked() {
  self().listening().liveSyncAsked();
}
void AppCalls::OnDeckRound(const std::string& byId) {
  self().listening().OnDeckRound(byId);
}
void AppCalls::OnCalAdj(const party::MsById& adj) {
  self().listening().OnCalAdj(adj);
}
void AppCalls::setMicEnabled(bool on) {
  self().listening().setMicEnabled(on);
}
void AppCalls::micCalAdj(const wire::Object& m) {
  self().listening().micCalAdj(m);
}
void AppCalls::micCalHeard(const wire::Object& m) {
  self().listening().micCalHeard(m);
}
// The own chirp's score is self in the interface; here self() is this object's way to its App.
void AppCalls::micCalFail(const std::string& error, int heard, double score, double selfScore) {
  self().listening().micCalFail(error, heard, score, selfScore);
}
void AppCalls::OnCalStart(int64_t t0, int64_t slotMs, const std::string& measurerId,
                          const std::vector<std::string>& slots) {
  self().listening().OnCalStart(t0, slotMs, measurerId, slots);
}
void AppCalls::OnBeep(bool on, int64_t t0) {
  self().listening().OnBeep(on, t0);
}
void AppCalls::hostCalStartBy(const std::string& measurer) {
  self().listening().hostCalStartBy(measurer);
}
void AppCalls::hostBeep(bool on) {
  self().listening().hostBeep(on);
}
party::Place AppCalls::PlaceOf(const std::string& id) {
  return self().listening().PlaceOf(id);
}
void AppCalls::OnTogetherMark(const std::string& id, int64_t rel, int64_t nu, bool ear) {
  self().listening().OnTogetherMark(id, rel, nu, ear);
}
void AppCalls::OnPlaced(const std::string& id, int64_t was, int64_t nu) {
  self().listening().OnPlaced(id, was, nu);
}

}  // namespace palimbrosa::app
