// The responder's answer path: the discovery port's datagrams and the mDNS queries of the LAN as
// the party's advertiser takes them, one after another against the same advertiser, as on a
// busy network, the advertiser's clock moving on between them. Every mDNS answer decodes.
#include "discovery/advertiser.h"
#include "discovery/mdns.h"
#include "fuzzing.h"

using namespace palimbrosa;
using namespace palimbrosa::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int64_t now = 0;
  static Advertiser* adv = [] {
    auto* a =
        new Advertiser("Kitchen", 42901,
                       AdvertiserHooks{[] { return now; }, true,
                                       [](std::string_view ip) { return ip == "127.0.0.1"; }});
    a->SetDialMe("pc-host", [](const DialMe&, const std::string&) {});
    return a;
  }();
  static const Net lan = [] {
    Net n;
    n.OwnIP = {127, 0, 0, 1};
    n.Mask = {255, 0, 0, 0};
    return n;
  }();
  now += 40;
  const std::string_view bytes = fuzz::AsText(data, size);
  const UdpAddr from{{127, 0, 0, 7}, 5353};
  fuzz::Bounded(size, [&] {
    adv->onDatagram(bytes, from, [](std::string_view answer) { FUZZ_CHECK(!answer.empty()); });
    return true;
  });
  if (auto answer = fuzz::Bounded(size, [&] { return adv->onMdns(bytes, from, lan); })) {
    FUZZ_CHECK(decodeMessage(answer->first).ok());
  }
  return 0;
}
