// The decoding guard: a page that dies while it decodes a music file takes this PC's music with
// it, so each file it was decoding is refused by every later page of this run.
#include "app/dj/decodeguard.h"

#include <optional>
#include <vector>

#include "app/app.h"
#include "app/dj/dj.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

void AppCalls::decodeMessage(const wire::Object& m) {
  self().djFacet().decodeMessage(m);
}

void Dj::decodeMessage(const wire::Object& m) {
  const std::string id = wire::OptString(&m, "fileId", "");
  if (!wire::OkFileId(id)) return;
  const bool on = wire::OptBool(&m, "on", false);
  std::lock_guard lock(dec.mu);
  if (!on)
    dec.flight.erase(id);
  else if (dec.flight.size() < decodeRun::kFlightMax)
    dec.flight.insert(id);
}

void Dj::decodePageReady() {
  std::vector<std::string> died;
  wire::List refused;
  {
    std::lock_guard lock(dec.mu);
    for (const std::string& id : dec.flight) {
      if (dec.no.size() < decodeRun::kNoMax) dec.no.insert(id);
      died.push_back(id);
    }
    dec.flight.clear();
    for (const std::string& id : dec.no)
      refused.push_back(id);
  }
  // Both sets are ordered, so both lists come out sorted.
  for (const std::string& id : died)
    app.rec->Note("WARN", "🛡 the page closed while it decoded the music file " + decodeName(id) +
                              " — it is not decoded again this session (a file too big to "
                              "decode, or one its decoder cannot take)");
  if (!refused.empty()) app.emit({{"m", "djDecodeNo"}, {"ids", std::move(refused)}});
}

std::string Dj::decodeName(const std::string& id) {
  const auto named = [&](const std::string& name) {
    return "“" + wire::Text(name, 80) + "” (" + id + ")";
  };
  if (std::optional<djTrack> t = djTrackOf(id)) return named(djTrackName(*t));
  std::string title;
  {
    std::lock_guard lock(app.mu);
    if (app.state.IsFile() && app.state.FileId == id) title = app.state.Title;
  }
  return title.empty() ? id : named(title);
}

}  // namespace palimbrosa::app
