// The join ladder's words for the log: this PC's link, the hello and the host's mDNS answers.
#include <fmt/format.h>

#include "app/finding/join.h"
#include "wire/codec.h"

namespace palimbrosa::app {

namespace {

// kUnknownInt marks a reading that is missing, so the words that depend on it are left out instead
// of printing the marker.
bool known(int64_t v) {
  return v != netprobe::kUnknownInt;
}

// The frequency is in MHz. A result of 0 means no channel fits, and joinLinkWords then prints the
// band and the frequency alone.
int channelOf(int64_t f) {
  if (f == 2484) return 14;
  // 2437 gives (2437 - 2407) / 5 = 6, while 2439 is off the 5 MHz grid and falls through to 0.
  if (f >= 2412 && f <= 2472 && (f - 2407) % 5 == 0) return static_cast<int>((f - 2407) / 5);
  if (f >= 5160 && f <= 5885 && f % 5 == 0) return static_cast<int>((f - 5000) / 5);
  // This one lies below the base of the formula that follows, so it needs its own case.
  if (f == 5935) return 2;
  if (f >= 5955 && f <= 7115 && (f - 5950) % 5 == 0) return static_cast<int>((f - 5950) / 5);
  return 0;
}

// The tests run from the highest band down, so the first two need only a lower bound; the last
// needs an upper one too, or 3000 would pass as 2.4 GHz.
const char* bandOf(int64_t f) {
  if (f >= 5925) return "6 GHz";
  if (f >= 4900) return "5 GHz";
  if (f >= 2400 && f < 2500) return "2.4 GHz";
  return "an unknown band";
}

std::string ago(int64_t now, int64_t at) {
  return fmt::format("{:.1f}", (now - at) / 1000.0);
}

}  // namespace

// Each known reading adds its own piece: -55 dBm, 5180 MHz and 433 Mbps on Wi-Fi give "Wi-Fi -55
// dBm, 5 GHz channel 36 (5180 MHz), 433 Mbps".
std::string joinLinkWords(const netprobe::Link& l) {
  std::string s;
  switch (l.Transport) {
    case netprobe::kTransportWifi:
      s = "Wi-Fi";
      break;
    case netprobe::kTransportMobile:
      s = "mobile data";
      break;
    case netprobe::kTransportEthernet:
      s = "Ethernet";
      break;
    default:
      return "a link this PC could not read";
  }
  if (known(l.Rssi)) s += ' ' + std::to_string(l.Rssi) + " dBm";
  if (known(l.FreqMhz)) {
    s += ", " + std::string(bandOf(l.FreqMhz));
    if (int ch = channelOf(l.FreqMhz); ch > 0) s += " channel " + std::to_string(ch);
    s += " (" + std::to_string(l.FreqMhz) + " MHz)";
  } else if (l.Transport == netprobe::kTransportWifi) {
    s += ", band unknown";
  }
  if (known(l.LinkMbps)) s += ", " + std::to_string(l.LinkMbps) + " Mbps";
  return s;
}

// The order matters: without a hello there is no time to count from, and an answer counts however
// late it came.
std::string joinHelloLine(const joinHello& h, int64_t now) {
  if (h.at == 0) return "no hello went to the host before this dial";
  if (h.answered)
    return fmt::format(
        "the host answered this PC's hello {} ms after it went out, {} s ago — {}, "
        "party port {}",
        h.answer.Ms, ago(now, h.answerAt), wire::Quote(h.answer.Name), h.answer.Port);
  // The text spells out 5.0 s, so it has to change together with kJoinHelloAnswerMs.
  if (now - h.at >= kJoinHelloAnswerMs) return "no answer to this PC's hello in 5.0 s";
  return "no answer to this PC's hello yet (" + ago(now, h.at) + " s)";
}

std::string joinAdvertLine(const joinRun& r, int64_t now) {
  if (!r.ear) return "the host's party on mDNS: not listened for (no mDNS socket on this PC)";
  if (r.ads > 0)
    return fmt::format(
        "the host's party on mDNS: {} answer(s) from its device since the join "
        "began, the last {} s ago (party port {})",
        r.ads, ago(now, r.adAt), r.adPort);
  return fmt::format(
      "the host's party on mDNS: no answer from its device since the join began "
      "({} s)",
      (now - r.startAt) / 1000);
}

}  // namespace palimbrosa::app
