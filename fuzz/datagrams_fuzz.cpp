// The discovery port's datagrams as the receivers read them: the text parsers on the bytes
// decoded as the phones decode them, the call-back request on the raw bytes. What a parser
// accepts is built again by its builder and reads back the same.
#include "discovery/datagrams.h"
#include "fuzzing.h"
#include "jrt/text.h"

using namespace palimbrosa;
using namespace palimbrosa::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  const std::string text = jrt::DecodeUTF8(bytes);
  const std::string nonce = "0123456789abcdef";  // the seeds' scan

  if (const std::optional<std::string> probe =
          fuzz::Bounded(size, [&] { return ParseProbe(text); }))
    FUZZ_CHECK(SanitizeNonce(*probe) == *probe);
  if (const std::optional<Reply> reply =
          fuzz::Bounded(size, [&] { return ParseReply(text, nonce); })) {
    const std::optional<Reply> again =
        ParseReply(BuildReply(reply->Name, reply->Port, nonce), nonce);
    FUZZ_CHECK(again && again->Name == reply->Name && again->Port == reply->Port);
  }
  if (const std::optional<Presence> p = fuzz::Bounded(size, [&] { return ParsePresence(text); })) {
    const std::optional<Presence> again = ParsePresence(BuildPresence(p->Name, p->Model, p->Nonce));
    FUZZ_CHECK(again && again->Name == p->Name && again->Model == p->Model &&
               again->Nonce == p->Nonce);
  }
  if (const std::optional<Invite> inv =
          fuzz::Bounded(size, [&] { return ParseInvite(text, nonce); })) {
    const std::optional<Invite> again =
        ParseInvite(BuildInvite(inv->Party, inv->Port, inv->HostName, nonce), nonce);
    FUZZ_CHECK(again && again->Party == inv->Party && again->Port == inv->Port &&
               again->HostName == inv->HostName);
  }
  if (const std::optional<DialMe> d = fuzz::Bounded(size, [&] { return ParseDialMe(bytes); })) {
    FUZZ_CHECK(!d->Id.empty() && d->Port >= 1 && d->Port <= 65535 && d->N >= 1 && d->N <= 1000);
    // The builder may blank the party's name and then the asker's to stay within a datagram;
    // everything that says who asks and where to call comes back.
    const std::optional<DialMe> again = ParseDialMe(BuildDialMe(*d));
    FUZZ_CHECK(again && again->Id == d->Id && again->Host == d->Host && again->To == d->To &&
               again->Port == d->Port && again->N == d->N);
  }
  return 0;
}
