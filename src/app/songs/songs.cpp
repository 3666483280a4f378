// The songs facet's making, and the App's side of it: the page's messages and the party's
// listener calls about songs reach the App, which implements their interfaces, and are handed on
// here in one line each.
#include "app/songs/songs.h"

#include "app/app.h"

namespace palimbrosa::app {

// In the initializer the outer app is the member and the inner one the parameter. The facet keeps
// a reference, so it must not be used after its App is gone.
Songs::Songs(App& app) : app(app) {}

void AppCalls::resolve(const std::string& text, const std::string& forTag) {
  self().songs().resolve(text, forTag);
}
void AppCalls::search(const std::string& q, bool longList, const std::string& forTag) {
  self().songs().search(q, longList, forTag);
}
void AppCalls::notePlayerFailed(int code, const std::string& videoId) {
  self().songs().notePlayerFailed(code, videoId);
}
void AppCalls::notePlayerPlaying(const std::string& videoId) {
  self().songs().notePlayerPlaying(videoId);
}
void AppCalls::OnUnplayable(const std::string& id, const std::string& peer,
                            const std::string& videoId, int32_t code, int64_t seq) {
  self().songs().OnUnplayable(id, peer, videoId, code, seq);
}
void AppCalls::emitFilms() {
  self().songs().emitFilms();
}
void AppCalls::radioMessage(const std::string& name, const wire::Object& m) {
  self().songs().radioMessage(name, m);
}
// An unknown seq (engine::kUnknown) passes through untouched: Songs::songEnded then ends whatever
// song the host is on, while a member without a real seq reports nothing to its host.
void AppCalls::songEnded(int64_t seq, const std::string& videoId, int64_t lenMs) {
  self().songs().songEnded(seq, videoId, lenMs);
}
// The report is dropped without a note unless this PC hosts, the song is playing, seq and videoId
// both match the current state and this PC's own player rests. The callee takes app.mu itself.
void AppCalls::OnMemberEnded(const std::string& id, const std::string& name, int64_t seq,
                             const std::string& videoId, int64_t lenMs) {
  self().songs().OnMemberEnded(id, name, seq, videoId, lenMs);
}
void AppCalls::react(int e) {
  self().songs().react(e);
}
void AppCalls::OnReact(const wire::ReactCounts& counts, const std::string& by) {
  self().songs().OnReact(counts, by);
}
// The callee stores the switch under app.mu and releases it before it notes and emits.
void AppCalls::OnStageAll(bool on, const std::string& by) {
  self().songs().OnStageAll(on, by);
}
void AppCalls::noteVisuals(bool on, const std::string& why) {
  self().songs().noteVisuals(on, why);
}
void AppCalls::OnSwitchResetIgnored(int64_t seq) {
  self().songs().OnSwitchResetIgnored(seq);
}
void AppCalls::OnSwitchResetSent(int64_t fromSeq, int64_t toSeq, int n) {
  self().songs().OnSwitchResetSent(fromSeq, toSeq, n);
}
// Beyond storing the title, this can send it to the party when a queued song still lacks one.
void AppCalls::noteSourceTitle(const std::string& videoId, const std::string& title) {
  self().songs().noteSourceTitle(videoId, title);
}
void AppCalls::noteDurationOf(const std::string& videoId, int64_t ms) {
  self().songs().noteDurationOf(videoId, ms);
}
// 0 means no length is known; judgeMemberEnd then skips its length comparison and checks only the
// position.
int64_t AppCalls::DurationOf(const std::string& videoId) {
  return self().songs().DurationOf(videoId);
}
void AppCalls::beatListen(bool on) {
  self().songs().beatListen(on);
}
void AppCalls::beatSetWant(bool on) {
  self().songs().beatSetWant(on);
}
void AppCalls::beatTick() {
  self().songs().beatTick();
}

}  // namespace palimbrosa::app
