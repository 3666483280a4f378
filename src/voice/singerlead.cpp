/*
 * Turns what is known about an audio output into a route kind, and a route kind into whether and
 * how loudly the singer hears the song there. KindOfOutput gives a raw kind, AnsweredKind refines
 * it with the singer's answer, and the result is what Hears and the volume functions take. Nothing
 * is stored between calls, so each result depends on the arguments alone.
 */
#include "voice/singerlead.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "jrt/text.h"

namespace palimbrosa::voice {

namespace {
// Windows endpoint form factors, the numbers the route rules are written in.
constexpr int kLeadFfSpeakers = 1;
constexpr int kLeadFfLineLevel = 2;
constexpr int kLeadFfHeadset = 5;
constexpr int kLeadFfHandset = 6;
constexpr int kLeadFfSPDIF = 8;
constexpr int kLeadFfDisplay = 9;

constexpr std::array<int, 3> kLeadSpeakerPcts = {0, 20, 40};
}  // namespace

int BusOf(std::string_view enumerator) {
  std::string bus(jrt::Trim(enumerator));
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::transform(bus.begin(), bus.end(), bus.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (bus.starts_with("BTH")) return kBusBluetooth;
  if (bus == "HDAUDIO") return kBusHdaudio;
  if (bus == "USB") return kBusUsb;
  return kBusOther;
}

int KindOfOutput(int formFactor, std::string_view enumerator) {
  // These form factors settle the kind before the bus is read: a Bluetooth device reporting 1
  // counts as speakers, and AnsweredKind then ignores any answer for it.
  switch (formFactor) {
    case kLeadFfSpeakers:
    case kLeadFfLineLevel:
    case kLeadFfSPDIF:
    case kLeadFfDisplay:
      return kRouteSpeakers;
    default:
      break;
  }
  int bus = BusOf(enumerator);
  if (bus == kBusBluetooth) return kRouteBtUnsaid;
  // A headset (5) on "USB" misses this test and stays kRouteUnsaid, so it still takes an answer.
  if ((formFactor == kLeadFfHeadset || formFactor == kLeadFfHandset) && bus == kBusHdaudio)
    return kRouteWired;
  return kRouteUnsaid;
}

int AnsweredKind(int raw, int answer) {
  if (raw != kRouteBtUnsaid && raw != kRouteUnsaid) return raw;
  if (answer == 0) return kRouteSpeakers;
  if (answer == 1) return raw == kRouteBtUnsaid ? kRouteBtEarphones : kRouteWired;
  return raw;
}

std::string_view RouteWords(int kind) {
  static constexpr std::array<std::string_view, 5> words = {
      "the speakers",
      "wired earphones",
      "Bluetooth earphones",
      "a Bluetooth device (earphones or a speaker: not said yet)",
      "headphones or a line out (earphones or a speaker: not said yet)",
  };
  if (kind < 0 || kind >= static_cast<int>(words.size())) return "";
  return words[static_cast<size_t>(kind)];
}

int SnapSpeakerPct(int pct) {
  int best = kLeadSpeakerPcts[0];
  // Ascending entries with a strict comparison: on a tie the lower one stays.
  for (int p : kLeadSpeakerPcts) {
    // Widened to 64 bits so that an extreme pct cannot overflow the subtraction. For 30, both 20
    // and 40 are 10 away, and 20 stays.
    if (std::abs(int64_t{pct} - p) < std::abs(int64_t{pct} - best)) best = p;
  }
  return best;
}

bool Hears(int kind, bool ownSpeakers, int pct) {
  if (kind == kRouteWired || kind == kRouteBtEarphones) return true;
  // The volume is snapped first, so 10 ties between 0 and 20, becomes 0 and is not heard.
  return kind == kRouteSpeakers && ownSpeakers && SnapSpeakerPct(pct) > 0;
}

int SingerMusicPct(int kind, bool ownSpeakers, int pct) {
  if (kind == kRouteWired || kind == kRouteBtEarphones) return 100;
  if (kind == kRouteSpeakers && ownSpeakers) return SnapSpeakerPct(pct);
  return 0;
}

int SingerMusicPctNow(int kind, bool ownSpeakers, int pct, int64_t appliedMs) {
  // Only the speakers wait for a lead; earphones get 100 even when appliedMs is 0.
  if (kind == kRouteSpeakers && appliedMs == 0) return 0;
  return SingerMusicPct(kind, ownSpeakers, pct);
}

std::string signedMs(int64_t ms) {
  return (ms > 0 ? "+" : "") + std::to_string(ms) + " ms";
}

}  // namespace palimbrosa::voice
