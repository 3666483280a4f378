// The singer's routes as one table: the bus of an enumerator, the raw route kind of an output,
// the singer's answer on top of it, the speaker table's snap, and whether and how loud the
// singer hears the song on each route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voice/singerlead.h"

namespace palimbrosa::voice {
namespace singerlead_test {

TEST(SingerLead, Routes) {
  struct Bus {
    std::string enumerator;
    int want;
  };
  for (const Bus& b : std::vector<Bus>{{"BTHENUM", kBusBluetooth},
                                       {" bthhfenum ", kBusBluetooth},
                                       {" hdaudio ", kBusHdaudio},
                                       {"HDAUDIO2", kBusOther},
                                       {"USB", kBusUsb},
                                       {"usb ", kBusUsb},
                                       {"PCI", kBusOther},
                                       {"", kBusOther}})
    EXPECT_EQ(BusOf(b.enumerator), b.want) << "'" << b.enumerator << "'";

  struct Output {
    int formFactor;
    std::string enumerator;
    int want;
  };
  for (const Output& o : std::vector<Output>{
           // Speakers, line level, S/PDIF and a display are the speakers on any bus.
           {1, "HDAUDIO", kRouteSpeakers},
           {2, "USB", kRouteSpeakers},
           {8, "BTHENUM", kRouteSpeakers},
           {9, "", kRouteSpeakers},
           // Anything else on Bluetooth waits for the singer's word.
           {3, "BTHENUM", kRouteBtUnsaid},
           {5, "BTHHFENUM", kRouteBtUnsaid},
           {-1, "BTHENUM", kRouteBtUnsaid},
           // A headset or handset on the built-in card is wired earphones; elsewhere it is not.
           {5, "HDAUDIO", kRouteWired},
           {6, " hdaudio", kRouteWired},
           {5, "USB", kRouteUnsaid},
           {3, "HDAUDIO", kRouteUnsaid},
           {0, "HDAUDIO", kRouteUnsaid},
           {-1, "", kRouteUnsaid},
       })
    EXPECT_EQ(KindOfOutput(o.formFactor, o.enumerator), o.want)
        << o.formFactor << " on '" << o.enumerator << "'";

  struct Answer {
    int raw, answer, want;
  };
  for (const Answer& a : std::vector<Answer>{{kRouteBtUnsaid, 1, kRouteBtEarphones},
                                             {kRouteUnsaid, 1, kRouteWired},
                                             {kRouteBtUnsaid, 0, kRouteSpeakers},
                                             {kRouteUnsaid, 0, kRouteSpeakers},
                                             {kRouteBtUnsaid, -1, kRouteBtUnsaid},
                                             {kRouteUnsaid, -1, kRouteUnsaid},
                                             // Only an output not yet said takes an answer.
                                             {kRouteSpeakers, 1, kRouteSpeakers},
                                             {kRouteWired, 0, kRouteWired}})
    EXPECT_EQ(AnsweredKind(a.raw, a.answer), a.want) << a.raw << " answered " << a.answer;

  struct Snap {
    int pct, want;
  };
  for (const Snap& s : std::vector<Snap>{
           {0, 0}, {9, 0}, {10, 0}, {11, 20}, {30, 20}, {31, 40}, {35, 40}, {100, 40}, {-5, 0}})
    EXPECT_EQ(SnapSpeakerPct(s.pct), s.want) << s.pct;

  EXPECT_EQ(RouteWords(kRouteUnsaid),
            "headphones or a line out (earphones or a speaker: not said yet)");
  EXPECT_EQ(RouteWords(5), "");
}

TEST(SingerLead, HearsAndMusicPerRoute) {
  struct Case {
    int kind;
    bool own;
    int pct;
    int64_t applied;
    bool hears;
    int pctAlways, pctNow;
  };
  for (const Case& c : std::vector<Case>{
           // Earphones hear the song at full volume, early or in step.
           {kRouteWired, false, 0, 0, true, 100, 100},
           {kRouteBtEarphones, true, 40, 150, true, 100, 100},
           // This laptop's own speakers play the snapped volume, and only while early.
           {kRouteSpeakers, true, 30, 170, true, 20, 20},
           {kRouteSpeakers, true, 35, 0, true, 40, 0},
           {kRouteSpeakers, true, 10, 170, false, 0, 0},
           // Speakers that are not the laptop's own, and outputs not yet said, play nothing.
           {kRouteSpeakers, false, 40, 170, false, 0, 0},
           {kRouteBtUnsaid, true, 40, 170, false, 0, 0},
           {kRouteUnsaid, true, 40, 170, false, 0, 0},
       }) {
    EXPECT_EQ(Hears(c.kind, c.own, c.pct), c.hears) << c.kind << " " << c.own << " " << c.pct;
    EXPECT_EQ(SingerMusicPct(c.kind, c.own, c.pct), c.pctAlways) << c.kind << " " << c.pct;
    EXPECT_EQ(SingerMusicPctNow(c.kind, c.own, c.pct, c.applied), c.pctNow)
        << c.kind << " " << c.pct << " lead " << c.applied;
  }

  EXPECT_EQ(signedMs(20), "+20 ms");
  EXPECT_EQ(signedMs(0), "0 ms");
  EXPECT_EQ(signedMs(-400), "-400 ms");
}

}  // namespace singerlead_test
}  // namespace palimbrosa::voice
