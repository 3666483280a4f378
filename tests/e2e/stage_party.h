// A sound party whose stage calls are heard, for the test of the spoken line and its benchmark:
// each App's stage output plays on its own speaker (Room::stageOwn), the host plays the film, the
// member asks to sing and the host approves it (an "in" call with a line), or the host switches
// karaoke off (an "out" call with a line). Each line is found in the room's recording by
// cross-correlation with the line as espeak-ng renders it (stageline.py), on each PC's channel,
// with the music's level under it against the music before the call.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/timing/timing.h"
#include "party/host.h"
#include "party_sound.h"
#include "stagevoice/speechengine.h"
#include "stagevoice/voice.h"
#include "ui/phonetext.h"
#include "wire/guard.h"

namespace palimbrosa::e2e {

class StageParty {
 public:
  static constexpr const char* kMemberId = "pc-00000000000000aa";

  StageParty() : party_(room()) {
    if (!party_.ready()) return;
    party_.trackRecording();
    party_.startTasks();
    const int64_t anchor = party_.loadFilm();
    if (anchor <= 0 || !party_.bothPlaying()) return;
    // Past the start's landing: the reference music of the first call is steady.
    party_.waitHostClock(anchor + 3000);
    ready_ = true;
  }

  bool ready() const { return ready_; }
  std::string why() const { return party_.why() + why_; }
  SoundParty& party() { return party_; }
  int64_t now() { return party_.hostApp().timing().hostNowMs(); }

  // One stage call as the host made it, and the music's reference stretch (host ms) before it.
  struct Call {
    wire::KarStage call;
    int64_t refMs = 0;
    bool ok() const { return call.Seq > 0 && call.SayHostMs > 0; }
  };
  // The member asks to sing and the host approves it: the "in" call.
  Call approve() {
    const int64_t ref = now() - 1100;
    party_.memberApp().HandleMessage(R"({"m":"singRequest"})");
    const bool asked =
        waitFor([&] { return host() && host()->KaraokeState().HasRequest(kMemberId); }, 10000);
    if (!asked) {
      why_ += "; the member's ask never reached the host";
      return {};
    }
    party_.hostApp().HandleMessage(std::string(R"({"m":"karaokeCmd","cmd":{"approve":")") +
                                   kMemberId + R"("}})");
    return made(wire::kStageIn, ref);
  }
  // Karaoke off: the singer leaves, the "out" call.
  Call off() {
    const int64_t ref = now() - 1100;
    party_.hostApp().HandleMessage(R"({"m":"karaokeCmd","cmd":{"on":false}})");
    return made(wire::kStageOut, ref);
  }

  // How one PC sounded a line.
  struct Said {
    bool found = false;
    double lateMs = NAN;   // where the line sounded; over 0: after the call's "say" instant
    double onsetMs = NAN;  // where its first words sounded, the same way
    double agree = 0;      // the share of the line's stretches heard in that place
    double music = NAN;    // the music's level under the line, 1 = as before the call
    double spanMs = 0;     // how much of the line the music was read over
  };
  struct Heard {
    Said host, member;
    double lineMs = 0;  // the line's length as rendered
    // How far behind its first samples the recording's clock fell by the end of the line: the
    // recorder lost samples on a busy machine, and the recording shows no ms then.
    int64_t slipMs = 0;
    std::string text;
  };
  // Where each PC's channel sounded the call's line, once the line is over; found when half its
  // stretches or more agree on the place.
  Heard heard(const Call& c) {
    Heard h;
    std::vector<int16_t> line = rendered(c.call);
    if (line.empty()) {
      h.text = "espeak-ng rendered no line: " + why_;
      return h;
    }
    h.lineMs = static_cast<double>(line.size()) * 1000.0 / kRoomRate;
    const std::string file = party_.recording() + ".line" + std::to_string(c.call.Seq);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(line.data()),
                static_cast<std::streamsize>(line.size() * 2));
    }
    party_.waitHostClock(c.call.SayHostMs + static_cast<int64_t>(h.lineMs) + 400);
    const int64_t zero = party_.recordingZero();
    if (zero == 0) {
      h.text = "the recording's clock was not tracked";
      return h;
    }
    const double at = static_cast<double>(c.call.SayHostMs - zero) / 1000.0;
    party_.waitRecorded(at + h.lineMs / 1000.0 + 0.4);
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "/usr/bin/python3 %s/tests/e2e/stageline.py %s %d %s %.6f %.6f",
                  REPO_ROOT, party_.recording().c_str(), kRoomRate, file.c_str(), at,
                  static_cast<double>(c.refMs - zero) / 1000.0);
    h.text = win::testing::shellOutput(cmd);
    if (!h.text.empty() && h.text.back() == '\n') h.text.pop_back();
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(party_.recording(), ec);
    h.slipMs = ec ? 0 : now() - recordedMs(bytes) - zero;
    h.text += " (the recording's clock " + std::to_string(h.slipMs) + " ms behind its start)\n";
    Said* pcs[] = {&h.host, &h.member};
    double v[10] = {};
    if (std::sscanf(h.text.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2],
                    &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) == 10)
      for (int i = 0; i < 2; i++) {
        pcs[i]->lateMs = v[5 * i];
        pcs[i]->agree = v[5 * i + 1];
        pcs[i]->music = v[5 * i + 2];
        pcs[i]->spanMs = v[5 * i + 3];
        pcs[i]->onsetMs = v[5 * i + 4];
        pcs[i]->found = pcs[i]->agree >= 0.5;
      }
    return h;
  }

  // Both PCs' stage and warning lines, for a failure's message.
  std::string stageLines() { return party_.bothLines({"🎤", "stage out", "WARN"}); }

 private:
  static Room room() {
    Room r;
    r.stageOwn = true;
    return r;
  }
  std::shared_ptr<party::Host> host() { return party_.hostApp().netOutNow().host; }

  // The call of that kind the host made after the last one, within 10 s.
  Call made(int32_t kind, int64_t ref) {
    Call c;
    c.refMs = ref;
    waitFor(
        [&] {
          std::shared_ptr<party::Host> h = host();
          std::shared_ptr<const wire::KarStage> now = h ? h->stageNow() : nullptr;
          if (!now || now->Seq <= lastSeq_ || now->Kind != kind) return false;
          c.call = *now;
          return true;
        },
        10000);
    if (c.call.Seq > 0) lastSeq_ = c.call.Seq;
    if (!c.ok())
      why_ += "; the host made no " + std::string(kind == wire::kStageIn ? "in" : "out") +
              " call with a line";
    return c;
  }

  // The call's line as a PC of this party renders it for its output: the settings' language,
  // espeak-ng, the room's rate (the stage voice's own conversion), full volume.
  std::vector<int16_t> rendered(const wire::KarStage& call) {
    if (!engine_) engine_ = stagevoice::NewEspeakEngine([](const std::string&) {});
    const std::string name = call.SingerId.empty() ? "" : wire::Text(call.SingerName, 40);
    const std::string key =
        std::string(call.Kind == wire::kStageIn ? "STAGE_SAY_IN" : "STAGE_SAY_OUT") +
        (name.empty() ? "_NONAME" : "");
    std::string lang;
    party_.hostApp().settingsRef().Read([&](const app::SettingsFields& f) { lang = f.Lang; });
    base::Result<stagevoice::Speech> sp =
        engine_->Speak(ui::PhoneText(key, lang, name), ui::PhoneText(key, "en", name), lang);
    if (!sp) {
      why_ += "; " + sp.error();
      return {};
    }
    return stagevoice::toRate(sp->PCM, sp->Rate, kRoomRate, 1.0);
  }

  SoundParty party_;
  bool ready_ = false;
  std::string why_;
  int64_t lastSeq_ = 0;
  std::shared_ptr<stagevoice::Engine> engine_;
};

}  // namespace palimbrosa::e2e
