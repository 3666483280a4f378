// Click tracks made by sox: a short falling kick every beat over quiet pink noise (aubio's beat
// tracker, the reference, loses pure clicks in digital silence). The track is written as a WAV
// file for the outside tools and read back as mono float samples for ours.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace palimbrosa::beat::testing {

struct ClickTrack {
  std::string wav;
  std::vector<float> samples;  // mono, 44100 Hz
};

inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// bpm beats a minute for seconds; the first kick starts at sample 0. Empty samples when sox
// failed.
inline ClickTrack MakeClickTrack(const std::string& dir, int bpm, int seconds) {
  const double period = 60.0 / bpm;
  const std::string base = dir + "/kick" + std::to_string(bpm);
  ClickTrack t{base + ".wav", {}};
  char cmd[2048];
  std::snprintf(cmd, sizeof cmd,
                "sox -n -r 44100 -c 1 -b 16 %s-one.wav synth 0.06 sine 150-50 fade 0 0.06 0.05 "
                "pad 0 %.6f && sox %s-one.wav %s-kicks.wav repeat %d && "
                "sox -n -r 44100 -c 1 -b 16 %s-noise.wav synth %d pinknoise vol 0.02 && "
                "sox -m %s-kicks.wav %s-noise.wav %s trim 0 %d && "
                "sox %s -t raw -e floating-point -b 32 %s.f32",
                base.c_str(), period - 0.06, base.c_str(), base.c_str(),
                static_cast<int>(seconds / period) + 1, base.c_str(), seconds, base.c_str(),
                base.c_str(), t.wav.c_str(), seconds, t.wav.c_str(), base.c_str());
  if (std::system((std::string(cmd) + " 2>/dev/null").c_str()) != 0) return t;
  std::ifstream in(base + ".f32", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string raw = s.str();
  t.samples.resize(raw.size() / sizeof(float));
  std::memcpy(t.samples.data(), raw.data(), t.samples.size() * sizeof(float));
  return t;
}

// aubio's beat times (seconds) and tempo (BPM) of a file; empty / 0 when aubio is missing.
inline std::vector<double> AubioBeats(const std::string& wav) {
  std::vector<double> beats;
  std::istringstream in(run("aubio beat '" + wav + "' 2>/dev/null"));
  for (double b; in >> b;)
    beats.push_back(b);
  return beats;
}

inline double AubioTempo(const std::string& wav) {
  return std::atof(run("aubio tempo '" + wav + "' 2>/dev/null").c_str());
}

}  // namespace palimbrosa::beat::testing
