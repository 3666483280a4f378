// The host's lines as a member reads them: any bytes, cut into lines as the party line cuts them,
// through the member's own reading of each type (the welcome, "ask", "said", "react", "profile",
// "desync", the pong's clock sample and every other type), one fresh member an input. However
// the host's numbers lie, the party time the clock gives stays a number, and a member the lines
// did not send away still reads the next good line.
#include <string>

#include "../tests/party/client_peer.h"
#include "fuzzing.h"
#include "mono/mono.h"
#include "party/client.h"

namespace palimbrosa::party {

struct ClientLineReader {
  static void Read(Client& c, const std::string& text) { c.onLine(text); }
  static int64_t PartyNow(Client& c) { return c.partyNow(); }
  static bool SentAway(Client& c) { return c.goodbye_.load(); }
};

}  // namespace palimbrosa::party

using namespace palimbrosa;
using party::ClientLineReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  static mono::Manual clock(mono::kOffsetMs);
  static party::clienttest::RecordingAll heard;
  fuzz::Bounded(size, [&] {
    heard.Clear();
    party::ClientOptions o;
    o.myId = "pc-0123456789abcdef";
    o.myName = "Ann";
    o.listener = &heard;
    o.clock = &clock;
    std::shared_ptr<party::Client> member = party::Client::NewClient(o);
    for (size_t at = 0; at < bytes.size();) {
      size_t end = bytes.find('\n', at);
      if (end == std::string_view::npos) end = bytes.size();
      std::string line(bytes.substr(at, end - at));
      std::erase(line, '\r');
      if (!line.empty()) ClientLineReader::Read(*member, line);
      clock.Advance(7);
      at = end + 1;
    }
    (void)ClientLineReader::PartyNow(*member);
    if (!ClientLineReader::SentAway(*member)) {
      heard.Clear();
      ClientLineReader::Read(*member, R"({"type":"set_lock","locked":true})");
      FUZZ_CHECK(heard.Calls() == std::vector<std::string>{"OnLockChanged(true)"});
    }
    member->Close();
    return 0;
  });
  return 0;
}
