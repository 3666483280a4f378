// The singer's side of the early music, as pure rules: through what kind of output the singing
// PC plays (its route kind), whether the singer hears the song there and how loud the song plays
// on the singing PC. The karaoke side reads its output, the singer's answers and the party's
// members, and asks these. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palimbrosa::voice {

// Route kinds, shared with the page.
enum RouteKind : int {
  kRouteSpeakers = 0,     // speakers, a line level out, S/PDIF or a display's audio
  kRouteWired = 1,        // a headset or handset on the built-in sound card
  kRouteBtEarphones = 2,  // a Bluetooth device the singer said is headphones
  kRouteBtUnsaid = 3,     // a Bluetooth device not yet said to be earphones or a speaker
  kRouteUnsaid = 4,       // headphones or a line out not yet said, and no good reading
};

// Buses as the route rules know them.
enum Bus : int { kBusOther = 0, kBusHdaudio = 1, kBusBluetooth = 2, kBusUsb = 3 };

// The bus of an output's enumerator, blanks trimmed and case folded: a name beginning "BTH" is
// Bluetooth, exactly "HDAUDIO" the built-in card, exactly "USB" USB, anything else other.
int BusOf(std::string_view enumerator);

// The raw route kind of an output reading (0, 1, 3 or 4), from its form factor (-1 when there
// is no good reading) and its enumerator.
int KindOfOutput(int formFactor, std::string_view enumerator);

// The raw kind corrected by the singer's answer (-1 none, 0 a speaker, 1 headphones). Only
// kinds 3 and 4 take an answer: a speaker gives 0, headphones 2 on Bluetooth and 1 otherwise.
int AnsweredKind(int raw, int answer);

// The words every log line uses for a route kind; "" for a number outside 0..4.
std::string_view RouteWords(int kind);

// A requested song volume on the PC's own speakers snapped to {0, 20, 40}: the nearest entry,
// the lower one on a tie; 0 or less gives 0.
int SnapSpeakerPct(int pct);

// Whether the singer hears the song on this output: always in earphones; on the speakers only
// when they are this laptop's own and the snapped volume is above 0.
bool Hears(int kind, bool ownSpeakers, int pct);

// The song's volume in percent on the singing PC: 100 in earphones, the snapped volume on this
// laptop's own speakers, else 0 (the singer is not meant to hear it here).
int SingerMusicPct(int kind, bool ownSpeakers, int pct);
// The same, except that the own speakers stay silent while no lead is applied: the song there
// is only for the singer's early ears.
int SingerMusicPctNow(int kind, bool ownSpeakers, int pct, int64_t appliedMs);

// "+20 ms" above 0, "-5 ms" below, "0 ms" without a sign.
std::string signedMs(int64_t ms);

}  // namespace palimbrosa::voice
