// What the sound path and the desk ask of the listening rounds. The rounds themselves come later;
// until then a listening window records only when told so (setListenBusy), no block is known,
// and a campaign asked for is kept in a list and logged, so that what would start one is seen.
#include "app/app.h"

namespace palimbrosa::app {

bool App::earRecording() {
  return campaigns.busy.load();
}

void App::setListenBusy(bool on) {
  campaigns.busy.store(on);
}

bool App::iHoldTheDeck() {
  const std::string me = ownId();
  std::lock_guard lock(mu);
  return role != 0 && !me.empty() && djId == me;
}

std::string App::roundBlock(bool) {
  return "";
}

std::string App::roundBlock6613(const wire::PlaybackState&) {
  return "";
}

void App::startCampaign(bool manual, bool asked, int64_t ms, const std::string& reason) {
  {
    std::lock_guard lock(campaigns.mu);
    campaigns.asked.push_back({manual, asked, ms, reason});
    // Only the latest asks are looked at: a long party does not grow the list without end.
    constexpr size_t kAsksKept = 16;
    if (campaigns.asked.size() > kAsksKept)
      campaigns.asked.erase(campaigns.asked.begin(),
                            campaigns.asked.end() - static_cast<std::ptrdiff_t>(kAsksKept));
  }
  rec->Note("SYNC", "🎧 sync: listening to the room (" + reason + ")");
}

void App::roundsPathMoved(const std::string& id) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(mu);
    h = host;
  }
  if (h) h->PathMoved(id);
}

bool App::HostHasEar() {
  return false;
}

std::vector<campaignAsk> App::campaignsAsked() {
  std::lock_guard lock(campaigns.mu);
  return campaigns.asked;
}

}  // namespace palimbrosa::app
