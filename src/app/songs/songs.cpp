// The songs facet's making, and the App's side of it: the page's messages and the party's
// listener calls about songs reach the App, which implements their interfaces, and are handed on
// here in one line each.
#include "app/songs/songs.h"

#include "app/app.h"

namespace palimbrosa::app {

Songs::Songs(App& app) : app(app) {}

void App::resolve(const std::string& text, const std::string& forTag) {
  songs().resolve(text, forTag);
}
void App::search(const std::string& q, bool longList, const std::string& forTag) {
  songs().search(q, longList, forTag);
}
void App::notePlayerFailed(int code, const std::string& videoId) {
  songs().notePlayerFailed(code, videoId);
}
void App::notePlayerPlaying(const std::string& videoId) {
  songs().notePlayerPlaying(videoId);
}
void App::OnUnplayable(const std::string& id, const std::string& peer, const std::string& videoId,
                       int32_t code, int64_t seq) {
  songs().OnUnplayable(id, peer, videoId, code, seq);
}
void App::emitFilms() {
  songs().emitFilms();
}
void App::radioMessage(const std::string& name, const wire::Object& m) {
  songs().radioMessage(name, m);
}
void App::songEnded(int64_t seq, const std::string& videoId, int64_t lenMs) {
  songs().songEnded(seq, videoId, lenMs);
}
void App::OnMemberEnded(const std::string& id, const std::string& name, int64_t seq,
                        const std::string& videoId, int64_t lenMs) {
  songs().OnMemberEnded(id, name, seq, videoId, lenMs);
}
void App::react(int e) {
  songs().react(e);
}
void App::OnReact(const wire::ReactCounts& counts, const std::string& by) {
  songs().OnReact(counts, by);
}
void App::OnStageAll(bool on, const std::string& by) {
  songs().OnStageAll(on, by);
}
void App::noteVisuals(bool on, const std::string& why) {
  songs().noteVisuals(on, why);
}
void App::OnSwitchResetIgnored(int64_t seq) {
  songs().OnSwitchResetIgnored(seq);
}
void App::OnSwitchResetSent(int64_t fromSeq, int64_t toSeq, int n) {
  songs().OnSwitchResetSent(fromSeq, toSeq, n);
}
void App::noteSourceTitle(const std::string& videoId, const std::string& title) {
  songs().noteSourceTitle(videoId, title);
}
void App::noteDurationOf(const std::string& videoId, int64_t ms) {
  songs().noteDurationOf(videoId, ms);
}
int64_t App::DurationOf(const std::string& videoId) {
  return songs().DurationOf(videoId);
}
void App::beatListen(bool on) {
  songs().beatListen(on);
}
void App::beatSetWant(bool on) {
  songs().beatSetWant(on);
}
void App::beatTick() {
  songs().beatTick();
}

}  // namespace palimbrosa::app
