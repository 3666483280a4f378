// The stage output on a sink named by its owner, through a real PulseAudio server: its sound is
// heard on that sink alone, and stays there when the default sink moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../loopback/pulse_server.h"
#include "../voiceout/pulse_room.h"
#include "mono/mono.h"
#include "stagevoice/voice.h"

namespace palimbrosa::stagevoice {
namespace native_test {

using loopback::testing::PulseServer;
using loopback::testing::ScopedEnv;
using voiceout::testing::Lines;
using voiceout::testing::MonitorRecording;
using voiceout::testing::run;

constexpr int kRate = 50000;

int64_t partyNow() {
  return mono::NowQPC100ns() / 10000;
}

float loudest(const std::vector<float>& s) {
  float m = 0;
  for (float v : s)
    m = std::max(m, std::abs(v));
  return m;
}

TEST(StageNativeOut, ANamedSinkAloneHearsTheLineAndKeepsItWhenTheDefaultMoves) {
  PulseServer server;
  ScopedEnv env{server.Env()};
  ASSERT_TRUE(server.Ready());
  for (const char* sink : {"own", "next"})
    ASSERT_NE(run(std::string("pactl load-module module-null-sink rate=50000 sink_name=") + sink +
                  " 2>&1"),
              "");
  MonitorRecording room("room", kRate), own("own", kRate), next("next", kRate);
  room.UntilTheSinkRuns();
  own.UntilTheSinkRuns();
  next.UntilTheSinkRuns();

  Lines lines;
  base::Result<std::shared_ptr<Out>> o = OpenNative(partyNow, lines.Sink(), "own");
  ASSERT_TRUE(o.ok()) << o.error();
  std::shared_ptr<Out> out = *o;
  run("pactl set-default-sink next");
  // The output's watch looks every 2 s: long enough for it to have moved, were it to follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(out->Rate(), kRate);
  out->Play(Clip{kLineClip, static_cast<double>(partyNow() + 200),
                 std::vector<int16_t>(kRate / 10, 16000)});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  out->Stop();
  EXPECT_GT(loudest(own.Samples()), 0.4f) << lines.All();
  EXPECT_EQ(loudest(room.Samples()), 0.0f) << "the default when it opened";
  EXPECT_EQ(loudest(next.Samples()), 0.0f) << "the default when it played";
  EXPECT_EQ(lines.Count("moving the voice"), 0) << lines.All();
}

}  // namespace native_test
}  // namespace palimbrosa::stagevoice
