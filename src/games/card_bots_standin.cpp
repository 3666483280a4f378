// Until the card and tile players come, every one of them has no decision, so their tables get
// the plain move the dispatcher falls back to.
#include "games/card_bots.h"

namespace palimbrosa::games {

std::optional<wire::Object> botPoker(const wire::Object&, int, const Bot*, Rand&) {
  return std::nullopt;
}
std::optional<wire::Object> pokerGod(const wire::Object&, int, const Bot*, Rand&,
                                     const wire::Object&) {
  return std::nullopt;
}
std::optional<wire::Object> botDominoes(const wire::Object&, int, const Bot*, Rand&) {
  return std::nullopt;
}
std::optional<wire::Object> dominoesGod(const wire::Object&, int, const Bot*, Rand&,
                                        const wire::Object&, const Thinking&) {
  return std::nullopt;
}
std::optional<wire::Object> botRummy(const wire::Object&, int, const Bot*, Rand&) {
  return std::nullopt;
}
std::optional<wire::Object> rummyGod(const wire::Object&, int, const Bot*, Rand&,
                                     const wire::Object&) {
  return std::nullopt;
}

}  // namespace palimbrosa::games
