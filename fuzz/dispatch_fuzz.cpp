// The page's messages as the dispatcher reads them: every field of every row through its
// reader, guard, cap and default, and every route's work run at once. What the table promises of
// the values it hands on holds for any message.
#include "app/core/pages.h"
#include "fuzzing.h"
#include "shell.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa;
using namespace palimbrosa::app;

// Every handler takes its call and does nothing with it; the routes run their work at once.
class NullHandlers : public PageHandlers {
 public:
  // Hands out the member itself, so a route's change to the settings is seen by later calls.
  Settings& settingsRef() override { return settings_; }
  Recorder& recorderRef() override { return *recorder_; }
  std::shared_ptr<Shell> sh() override { return shell_; }
  // A fixed clock keeps a run repeatable: the time a route reads here does not depend on when the
  // input is tried.
  int64_t now() override { return 0; }
  // Whatever a route sends to the page must survive the codec: the object is encoded and the text
  // must decode again.
  void emit(const wire::Object& m) override { FUZZ_CHECK(wire::Decode(wire::Encode(m)).ok()); }
  // Posted work runs inside the call, so it has ended before Dispatch returns and falls under the
  // same work bound.
  void post(std::function<void()> fn) override { fn(); }
  // No thread is started: the name is ignored and a failed check inside the work belongs to the
  // message that caused it.
  void task(const std::string& name, std::function<void()> fn) override { fn(); }
  // Runs both sides, host first and then member, so one message tries both branches whatever role
  // a real party would give this device.
  void dj(std::function<void()> onHost, std::function<void()> onMember) override {
    onHost();
    onMember();
  }
  void hostKick(const std::string& id, const std::string& by) override {}
  void hostPlay() override {}
  void hostPause() override {}
  void hostSeek(int64_t ms) override {}
  void hostQueueJump(const std::string& qid) override {}
  void hostQueueNext() override {}
  void hostQueueRemove(const std::string& qid) override {}
  void hostQueueVote(const std::string& by, const std::string& qid) override {}
  void hostHandDeck(const std::string& id) override {}
  void hostVolume(int pct) override {}
  void hostNoteSongStart(const engine::SongStart& report) override {}
  void hostFullscreen(bool on) override {}
  void sendToHost(const wire::Object& line) override {}
  void sendSongStart(const engine::SongStart& report) override {}
  void saveAllLogs() override {}
  void askAnswer(int k, const std::string& id, bool yes) override {}
  void createParty(const std::string& partyName, bool lock) override {}
  void endParty() override {}
  void idleList() override {}
  void invitePhone(const std::string& ip, int port, const std::string& nonce,
                   const std::string& name, const std::string& model) override {}
  void inviteAnswer(const std::string& id, bool yes) override {}
  void joinParty(const std::string& ip, int port) override {}
  void leaveParty(const std::string& why) override {}
  void loadYt(const std::string& videoId, const std::string& title) override {}
  // Refuses every address, so a route that asks here gets no for an answer.
  bool externalAllowed(const std::string& url) override { return false; }
  void queueAdd(const std::string& videoId, const std::string& title) override {}
  void onPageReady() override {}
  void reqDj() override {}
  void setLock(bool on) override {}
  void rename(const std::string& name) override {}
  void setVolKeys(bool on) override {}
  // The range is inclusive: 0 and 100 pass, while -1 or 101 would mean that the dispatcher handed
  // on a value it should have capped.
  void restVolumeMoved(int pct) override { FUZZ_CHECK(pct >= 0 && pct <= 100); }
  void setStageAll(bool on) override {}
  void stepOut(bool on) override {}
  void volSliderSent(int pct) override { FUZZ_CHECK(pct >= 0 && pct <= 100); }
  void volumeStep(int dir) override {}
  void volumeTo(int pct) override {}
  int64_t hostOffset() override { return 0; }
  int clockQuality() override { return 0; }
  // Together with the zero offset and quality above, this shows the routes a clock that has not
  // settled.
  bool clockReady() override { return false; }
  void contestGreen() override {}
  void resyncEveryone() override {}
  void keepStartLead(const wire::Object& m) override {}
  void setTimeline(int64_t t0, int64_t spread, int64_t trim, int64_t lead) override {}
  void setKarDuration(int64_t ms) override {}
  bool karSinging() override { return false; }
  void karCommand(const wire::Object& cmd) override {}
  void karMicFailed(const std::string& why) override {}
  void karDoneSinging(bool handBack) override {}
  void karRequestMic(bool speech) override {}
  void setVoiceTrim(int db) override {}
  // The lower bound is -1, not 0, so -1 and 2000 pass while -2 and 2001 fail.
  void setVoiceOutLatency(int ms) override { FUZZ_CHECK(ms >= -1 && ms <= 2000); }
  void noteViewport(int w, int h, int sw, int sh, double dpr) override {}
  void acceptWallJoin(const std::string& id) override {}
  void arrangeWall(const Cells& gx, const Cells& gy, int seam, bool seamGiven) override {}
  void wallCal(const std::string& id, double voff, double hoff, double scale) override {}
  void setWallFill(bool on, int pct, bool pctGiven) override {}
  void setWallGuides(bool on) override {}
  void askJoinWall() override {}
  void setWallScreen(double inches) override {}
  void splitWall() override {}
  void startWall(const std::vector<std::string>& ids, const Cells& gx, const Cells& gy,
                 int seam) override {}
  void gamesPage(const wire::Object& m) override {}

 private:
  // Lives as long as the handlers, so settings changed by one input are still there for the next.
  Settings settings_;
  std::shared_ptr<Recorder> recorder_ = Recorder::NewRecorder("", 64);
  std::shared_ptr<Shell> shell_ = std::make_shared<fuzz::CheckedShell>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole process; the recorder and the shell are not
  // made anew for each message.
  static NullHandlers* handlers = new NullHandlers;
  // Decoding stays outside the bounded part, so the work counted below is the dispatcher's and its
  // routes' alone. Text that is not a JSON object ends the run on the next line.
  base::Result<wire::Object> m = wire::Decode(fuzz::AsText(data, size));
  if (!m.ok()) return 0;
  fuzz::Bounded(size, [&] {
    Dispatch(*handlers, *m);
    return true;
  });
  return 0;
}
