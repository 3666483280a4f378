// Mixes of the host's music files heard in a sound party's room (party_sound.h, with
// Room::files): songs made by sox of a steady tone with a click on every beat, put in the host's
// crate, played and mixed into one another on the beat through the host's own page messages, and
// the blend read off the room's recording by blend.py: where the incoming song's beats fell
// against the outgoing song's bar line, how loud the incoming tone was before that bar line, and
// when the two tones were equally loud.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/dj/dj.h"
#include "party_sound.h"

namespace palimbrosa::e2e {

inline constexpr int kMixBeatMs = 500;  // 120 BPM
// The room is read from this long before a bar line, and this long past the blend's end.
inline constexpr int kMixBeforeMs = 4000;
inline constexpr int kMixAfterMs = 3000;

// One song: a steady tone of toneHz, and a 10 ms click of clickHz on every beat from firstMs on.
struct MixTrack {
  int toneHz = 0;
  int clickHz = 0;
  int firstMs = 0;
  std::string path;
  std::string id;  // its content id in the host's crate
};

// The track's file, `seconds` long at the room's rate (nothing is resampled on its way to the
// speaker); the tone and the clicks each at a quarter of full scale, so that two songs at their
// blend's middle stay below the route's limiter. False when sox failed.
inline bool makeMixTrack(const MixTrack& t, int seconds) {
  const std::string rate = std::to_string(kRoomRate);
  const std::string tone = t.path + ".tone.wav";
  const std::string clicks = t.path + ".clicks.wav";
  const std::string make =
      "sox -n -r " + rate + " -c 1 -b 16 '" + tone + "' synth " + std::to_string(seconds) +
      " sine " + std::to_string(t.toneHz) + " gain -12 >/dev/null 2>&1 && sox -n -r " + rate +
      " -c 1 -b 16 '" + clicks + "' synth 0.01 sine " + std::to_string(t.clickHz) +
      " gain -12 pad 0 " + std::to_string((kMixBeatMs - 10) / 1000.0) + " repeat " +
      std::to_string(seconds * 1000 / kMixBeatMs - 1) + " pad " +
      std::to_string(t.firstMs / 1000.0) + " 0 >/dev/null 2>&1 && sox -m -v 1 '" + tone +
      "' -v 1 '" + clicks + "' '" + t.path + "' trim 0 " + std::to_string(seconds) +
      " >/dev/null 2>&1";
  const bool ok = std::system(make.c_str()) == 0;
  std::filesystem::remove(tone);
  std::filesystem::remove(clicks);
  return ok;
}

// Hands the host a page message where it lives: the file server that shares a crate file runs in
// the host's namespace.
inline void hostSays(SoundParty& party, const std::string& json) {
  party.net().in(0, [&] { party.hostApp().HandleMessage(json); });
}

// Makes each track in `dir` and adds it to the host's crate, its id set; "" or why not.
inline std::string crateTracks(SoundParty& party, std::vector<MixTrack>& tracks, int seconds) {
  const std::string media = app::MediaDir(party.hostDataDir());
  const auto ids = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(media, ec))
      out.push_back(e.path().stem().string());
    return out;
  };
  for (MixTrack& t : tracks) {
    if (!makeMixTrack(t, seconds)) return "sox could not make " + t.path;
    const std::vector<std::string> had = ids();
    party.hostApp().djFacet().djAddPaths({t.path});
    for (const std::string& id : ids())
      if (std::find(had.begin(), had.end(), id) == had.end()) t.id = id;
    if (t.id.empty()) return t.path + " did not reach the crate";
  }
  return "";
}

// Queues `in` behind the playing `out` (trackMs long) and, once `out` has played kMixBeforeMs,
// asks the host to mix it in with that style over that many beats, again every 250 ms while the
// member's copy wait runs; the armed mix's bar line (host clock), or 0 when none was armed.
inline int64_t armMix(SoundParty& party, const MixTrack& out, const MixTrack& in, int trackMs,
                      const std::string& style, int beats) {
  hostSays(party, R"({"m":"djQueue","id":")" + in.id + R"("})");
  std::shared_ptr<party::Host> h = party.hostApp().karSnap().host;
  if (!h) return 0;
  party.waitHostClock(h->State().AnchorMs + kMixBeforeMs);
  for (int tries = 0; tries < 80; tries++) {
    party.hostApp().HandleMessage(
        R"({"m":"djMix","aFirst":)" + std::to_string(out.firstMs) + R"(,"aBpm":120,"aDur":)" +
        std::to_string(trackMs) + R"(,"bFirst":)" + std::to_string(in.firstMs) +
        R"(,"bBpm":120,"style":")" + style + R"(","beats":)" + std::to_string(beats) + "}");
    const party::Host::MixArmedNow armed = h->MixArmed();
    if (armed.armed) return armed.barAt;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return 0;
}

// One blend as each speaker (0 the host's, 1 the member's) sounded it.
struct BlendHeard {
  double first[2] = {NAN, NAN};    // the incoming beats from the outgoing bar line's grid, ms
  double before[2] = {NAN, NAN};   // the incoming tone's loudest before the bar line, dB
  double cross[2] = {NAN, NAN};    // the tones equally loud, less bar + blend / 2, ms
  double crossDb[2] = {NAN, NAN};  // the outgoing tone's level then, dB
  std::string text;
  bool heard(int ch) const { return !std::isnan(first[ch]) && !std::isnan(cross[ch]); }
};

// The blend of `blendMs` from `out` into `in` as blend.py reads it off a room's recording (16-bit
// stereo at kRoomRate) from fromSec on, the bar line kMixBeforeMs into that.
inline BlendHeard blendRead(const std::string& recording, double fromSec, int blendMs,
                            const MixTrack& out, const MixTrack& in) {
  BlendHeard r;
  const int spanMs = kMixBeforeMs + blendMs + kMixAfterMs;
  const std::string cmd = "/usr/bin/python3 " + std::string(REPO_ROOT) + "/tests/e2e/blend.py " +
                          recording + " " + std::to_string(kRoomRate) + " " +
                          std::to_string(fromSec) + " " + std::to_string(spanMs / 1000.0) + " " +
                          std::to_string(kMixBeforeMs / 1000.0) + " " + std::to_string(blendMs) +
                          " " + std::to_string(kMixBeatMs) + " " + std::to_string(out.toneHz) +
                          " " + std::to_string(out.clickHz) + " " + std::to_string(in.toneHz) +
                          " " + std::to_string(in.clickHz);
  r.text = win::testing::shellOutput(cmd);
  std::sscanf(r.text.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &r.first[0], &r.before[0],
              &r.cross[0], &r.crossDb[0], &r.first[1], &r.before[1], &r.cross[1], &r.crossDb[1]);
  return r;
}

// The blend of `blendMs` from `out` into `in` on the bar line barAt (host clock), once the room
// has recorded it (SoundParty::trackRecording runs).
inline BlendHeard blendHeard(SoundParty& party, int64_t barAt, int blendMs, const MixTrack& out,
                             const MixTrack& in) {
  const int64_t zero = party.recordingZero();
  if (zero == 0) {
    BlendHeard r;
    r.text = "the recording's clock was not tracked";
    return r;
  }
  const int spanMs = kMixBeforeMs + blendMs + kMixAfterMs;
  party.waitHostClock(barAt + blendMs + kMixAfterMs + 500);
  const double fromSec = static_cast<double>(barAt - kMixBeforeMs - zero) / 1000.0;
  party.waitRecorded(fromSec + spanMs / 1000.0);
  return blendRead(party.recording(), fromSec, blendMs, out, in);
}

}  // namespace palimbrosa::e2e
