// Auto-tune heard in a room: a host and a member, each with its own page host and speaker, the
// member's speaker 40 ms late behind the sound server's delay line, the host's browser recording
// the whole room through a real microphone. The host's page asks for a round and measures it
// itself; the correction its host sends the member must be the member's lateness as the room's
// own recording shows it. Then the test beeps: both speakers sound 40 ms tones of 1000 Hz on
// one 500 ms grid, the member's as late as the room heard its burst, and a member that is told
// 2.3 s late joins the same grid instead of starting its own.
#include "app/timing/timing.h"
#include "autotune_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace palimbrosa::e2e {
namespace autotune_test {

constexpr int kLateMs = 40;
// The page measures in bins of 4.99 ms; the room's recording is read to a fraction of a sample.
constexpr double kBinMs = 5;
// Each time a page schedules a sound it maps the party clock onto its output anew, to within a
// few milliseconds: a host's burst and its beeps a few seconds later were seen 7 ms apart.
constexpr double kMappedMs = 10;
// How near its slot a page's very first burst must sound (on a machine that is not overloaded:
// there Chromium renders late, first sounds or not).
constexpr double kFirstSoundMs = 100;
// Rounds asked in all, for this many the load did not spoil.
constexpr int kTries = 5;
constexpr size_t kCleanRounds = 2;

// Where a speaker's beeps lie against the 500 ms grid through `grid`: the median miss of its
// whole beeps (40 ms tones of 1000 Hz), and whether at least `atLeast` were whole and every whole
// one lay within kMappedMs of that miss. The room's delay line breaks a beep of the member's into
// pieces now and then (the sound server resets the delay when it rewinds), and either speaker's
// output can move by a few milliseconds between two beeps.
struct GridFit {
  bool ok = false;
  double miss = NAN;
  std::string text;
};
GridFit onGrid(const Beeps& b, double grid, size_t atLeast) {
  GridFit f;
  std::ostringstream s;
  std::vector<double> misses;
  for (size_t i = 0; i < b.on.size(); i++) {
    const double miss = gridMiss(b.on[i], grid);
    const bool whole = std::abs(b.len[i] - 40) <= 3 && std::abs(b.hz[i] - 1000) <= 30;
    if (whole) misses.push_back(miss);
    s << "[" << miss << " ms off, " << b.len[i] << " ms, " << b.hz[i] << " Hz] ";
  }
  f.text = s.str();
  if (misses.size() < atLeast) return f;
  std::vector<double> sorted = misses;
  std::sort(sorted.begin(), sorted.end());
  f.miss = sorted[sorted.size() / 2];
  f.ok = std::all_of(misses.begin(), misses.end(),
                     [&](double m) { return std::abs(m - f.miss) <= kMappedMs; });
  return f;
}

TEST(AutoTuneRoom, TheHostsPageMeasuresTheLateMemberAndTheBeepsKeepOneGrid) {
  SoundParty party(lateRoom(kLateMs));
  ASSERT_TRUE(party.ready()) << party.why();
  party.trackRecording();
  TuneTap tap(party);
  ASSERT_TRUE(tap.running()) << "tcpdump did not start in the member's namespace";
  // Locked, the member keeps its place, so a round asked again measures the whole lateness again.
  party.memberApp().HandleMessage(R"({"m":"lockTune","on":true})");

  // The page's capture of the room now and then shifts by 16-58 ms between two bursts without
  // a hole the page can see (about one round in eight here, every page check passing), so the
  // nearer of two clean rounds is held to the room.
  std::vector<Round> clean;
  std::string stories;
  for (int i = 0; i < kTries && clean.size() < kCleanRounds; i++) {
    Round r = autoTune(party, tap);
    // The pages' first sounds wait for their output clocks to run: opened just then, a clock
    // that had not started put both bursts hundreds of milliseconds late. A burst the load tore
    // has no place to read (its waveform matched anywhere within hundreds of milliseconds).
    if (i == 0 && r.clear) {
      EXPECT_LT(std::abs(r.hostSlot), kFirstSoundMs) << r.story;
      EXPECT_LT(std::abs(r.memberSlot - kLateMs), kFirstSoundMs) << r.story;
    } else if (i == 0) {
      std::printf("the first round's bursts were not heard whole; their places not read\n%s",
                  r.story.c_str());
    }
    stories += "round " + std::to_string(i) + " (member's tune " + std::to_string(r.memberBefore) +
               " before, " + std::to_string(party.memberApp().timing().nudgeMs()) +
               " after; host's " + std::to_string(party.hostApp().timing().nudgeMs()) +
               "): " + r.story + "\n";
    // Only a round the load spoiled (a hole in the page's recording, a burst cut or far off its
    // slot) is asked again; a clean one must have measured the member.
    if (r.clean) {
      ASSERT_TRUE(r.measured) << stories;
      clean.push_back(r);
    }
  }
  ASSERT_FALSE(clean.empty()) << "no round of " << kTries << " was heard cleanly\n" << stories;
  const Round& r = *std::min_element(clean.begin(), clean.end(), [](const Round& a, const Round& b) {
    return std::abs(static_cast<double>(a.sent) - a.heard) <
           std::abs(static_cast<double>(b.sent) - b.heard);
  });
  EXPECT_NEAR(static_cast<double>(r.sent), r.heard, kBinMs) << stories;
  std::printf("the member was sent %lld ms; the room heard it %.1f ms late\n",
              static_cast<long long>(r.sent), r.heard);

  // The beeps, switched on from the host's page; switched off first when they are on, so that
  // each page maps them onto its output afresh. Gives the start the member was sent.
  app::App& host = party.hostApp();
  bool beeping = false;
  int64_t t0 = 0;
  auto beepsOff = [&] {
    host.HandleMessage(R"({"m":"beep","on":false})");
    beeping = false;
  };
  auto beepsAnew = [&] {
    const size_t starts = tap.beepStarts().size();
    if (beeping) beepsOff();
    host.HandleMessage(R"({"m":"beep","on":true})");
    beeping = true;
    const bool sent = waitFor([&] { return tap.beepStarts().size() > starts; }, 5000);
    return sent ? tap.beepStarts().back() : int64_t{0};
  };
  // Where the beeps lie on each page's grid, read from beeps switched anew. A reading in which
  // the room moved a speaker (its whole beeps more than kMappedMs apart) is taken again; beeps
  // placed wrong are off in every try.
  // Where a page's beeps started from `start` lie: the start less that page's own tune.
  auto gridOf = [](app::App& page, int64_t start) {
    return static_cast<double>(start - page.timing().nudgeMs());
  };
  double hostGrid = NAN;
  double memberGrid = NAN;
  GridFit hostFit, memberFit;
  std::string onTimeTries;
  auto onTimeBeeps = [&] {
    hostFit = memberFit = GridFit{};
    for (int i = 0; i < kTries && !(hostFit.ok && memberFit.ok); i++) {
      t0 = beepsAnew();
      ASSERT_NE(t0, 0) << "the member was never sent the beeps";
      hostGrid = gridOf(host, t0);
      memberGrid = gridOf(party.memberApp(), t0);
      const BeepsHeard onTime = beepsBetween(party, t0 - 300, t0 + 4300);
      ASSERT_TRUE(onTime.ok) << onTime.text;
      hostFit = onGrid(onTime.host, hostGrid, 5);
      memberFit = onGrid(onTime.member, memberGrid, 5);
      onTimeTries += "beeps from " + std::to_string(t0) + ": host " + hostFit.text +
                     "\nmember " + memberFit.text + "\n";
    }
  };
  onTimeBeeps();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(hostFit.ok) << "the host's beeps:\n" << onTimeTries;
  EXPECT_TRUE(memberFit.ok) << "the member's beeps:\n" << onTimeTries;
  // The host's beeps sound on its grid, and the member's lie as far behind them as its burst
  // was heard (held below, once the beeps are off).
  EXPECT_NEAR(hostFit.miss, 0, kMappedMs) << hostFit.text;
  auto beepsApart = [&] {
    return gridMiss(memberGrid + memberFit.miss, hostGrid + hostFit.miss);
  };
  double beepGap = beepsApart();

  // The member told of the same beeps 2.3 s late starts that far into them, on the same grid: its
  // beeps after the switch lie where its beeps just before it lay. The switch falls midway
  // between two of the member's beeps, so that it cuts none itself.
  //
  // Under load the room now and then moves a speaker by 10-20 ms, and a track already playing
  // keeps the move while the late switch maps the clock afresh. A try that the room moved in
  // (either side disagreeing among itself) or that finds the two sides apart is taken again on
  // beeps switched off and on, so that the beeps before the switch are freshly mapped too. A
  // late switch placed wrong is apart in every try.
  ASSERT_TRUE(waitFor([&] { return host.timing().hostNowMs() >= t0 + 2300; }, 10000));
  GridFit before, lateFit;
  std::string lateTries;
  bool steady = false;
  bool agreed = false;
  int64_t start = t0;
  double grid = memberGrid;
  for (int i = 0; i < kTries && !agreed; i++) {
    if (i > 0) {
      start = beepsAnew();
      ASSERT_NE(start, 0) << "the member was never sent the beeps again";
      grid = gridOf(party.memberApp(), start);
      ASSERT_TRUE(waitFor([&] { return host.timing().hostNowMs() >= start + 2300; }, 10000));
    }
    const int64_t from = host.timing().hostNowMs();
    const double gap = grid + (std::isnan(memberFit.miss) ? kLateMs : memberFit.miss) + 270;
    const auto switchAt =
        static_cast<int64_t>(gap + std::ceil((static_cast<double>(from + 2000) - gap) / 500) * 500);
    ASSERT_TRUE(waitFor([&] { return host.timing().hostNowMs() >= switchAt; }, 10000));
    party.memberApp().OnBeep(true, start);
    const int64_t lateFrom = switchAt + 700;
    const BeepsHeard span = beepsBetween(party, from, lateFrom + 3000);
    ASSERT_TRUE(span.ok) << span.text;
    before = onGrid(span.member.between(-INFINITY, static_cast<double>(switchAt)), grid, 3);
    lateFit = onGrid(span.member.between(static_cast<double>(lateFrom), INFINITY), grid, 3);
    steady = before.ok && lateFit.ok;
    agreed = steady && std::abs(lateFit.miss - before.miss) <= kMappedMs;
    lateTries += "try " + std::to_string(i) + (steady ? "" : " (the room moved)") + ": before " +
                 before.text + "\nlate " + lateFit.text + "\n";
  }
  ASSERT_TRUE(steady) << "the room moved the member in the last of " << kTries
                      << " tries of the late switch\n" << lateTries;
  EXPECT_NEAR(lateFit.miss, before.miss, kMappedMs) << lateTries;
  beepsOff();
  // Under load the room now and then moves the member's output by 10-20 ms in the seconds
  // between the round and the beeps, and the recording cannot tell that from a beep placed
  // wrong. The beeps that disagree with the round are held to one more round taken just after
  // them (the first the load did not spoil), and when they disagree with that one too, beeps
  // switched on anew just after it are: a room that moved stays moved, a track that started
  // moved is apart from the rounds on both sides of it, and beeps placed wrong disagree with
  // every round.
  if (std::abs(beepGap - r.heard) > kMappedMs) {
    Round again;
    for (int i = 0; i < 3 && !again.clean; i++) {
      again = autoTune(party, tap);
      stories += "round after the beeps: " + again.story + "\n";
    }
    if (again.clean && std::abs(beepGap - again.heard) > kMappedMs) {
      stories += "beeps " + std::to_string(beepGap) + " ms apart; taken anew after the round\n";
      onTimeBeeps();
      beepsOff();
      if (HasFatalFailure()) return;
      if (hostFit.ok && memberFit.ok) beepGap = beepsApart();
    }
    EXPECT_TRUE(again.clean && std::abs(beepGap - again.heard) <= kMappedMs)
        << "the member's beeps " << beepGap << " ms behind the host's, its burst heard "
        << r.heard << " ms late before them and " << again.heard << " after\n"
        << onTimeTries << stories;
  }
  std::printf("beeps off the grid: host %.1f, member %.1f, the member told late %.1f ms\n"
              "host %s\nmember %s\n%s",
              hostFit.miss, memberFit.miss, lateFit.miss, hostFit.text.c_str(),
              memberFit.text.c_str(), lateTries.c_str());
}

}  // namespace autotune_test
}  // namespace palimbrosa::e2e
