// Placeholder until the asks land.
#include "app/app.h"

namespace palimbrosa::app {

std::vector<App::askRef> App::asksNowLocked(const asksSeen&) { return {}; }
App::askRights App::askRightsLocked(int, const std::string&, const std::string&,
                                    const wire::KaraokeState*) {
  return {};
}
wire::List App::asksJSONLocked(const asksSeen&) { return {}; }
void App::askAnswer(int, const std::string&, bool) {}
void App::OnDeckAsk(const std::string&, const std::string&, bool, const std::string&) {}
void App::OnDeckAsksReset(const party::AskPairs&) {}
void App::asksChanged() { pushParty(); }
void App::netKaraokeMoved(const wire::KaraokeState*, const wire::KaraokeState*) {}
void App::speechBackAlerted(const wire::KaraokeState*) {}
void App::syncAskReminder(bool) {}
void App::askRemindFire(int64_t) {}
void App::masterOfferOnDeck(const std::string&) {}
void App::masterOfferClose() {}
void App::masterOfferMembers(const std::vector<wire::Member>&) {}
void App::masterAnswer(const std::string&, bool) {}

}  // namespace palimbrosa::app
