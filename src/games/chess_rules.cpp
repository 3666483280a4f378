/*
 * Runs one chess game from the start position to its result. Act takes a seat's action, and a
 * legal move updates the clock, the position, the move lists and the repetition counts before the
 * endings are tested. Every result is set through end(), which also settles the clock, and a
 * non-empty result is what marks the game as over. Timeout and Abandon close the game from outside
 * by the same path.
 */
#include "games/chess_rules.h"

#include <algorithm>

namespace palimbrosa::games {
namespace {

// The view carries at most this many SAN moves, the latest ones.
constexpr size_t kViewMoves = 300;

// The text at key, empty when it is missing or no text.
std::string textAt(const wire::Object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || it->second.kind() != wire::Value::Kind::Text) return "";
  return it->second.text();
}

// The result when `loser` can no longer play on.
std::string winAgainst(int loser) {
  return loser == 1 ? "1-0" : "0-1";
}

}  // namespace

ChessRules::ChessRules(int minutes, int seconds, int64_t now)
    : pos_(*PosFromFEN(kStartFEN)),
      clockMs_(int64_t{std::clamp(minutes, 0, 180)} * 60000),
      incMs_(int64_t{std::clamp(seconds, 0, 60)} * 1000),
      left_{clockMs_, clockMs_},
      turnStart_(now) {
  // The start position counts as seen once, so its second return is the third occurrence.
  seen_[pos_.Key()] = 1;
}

std::unique_ptr<ChessRules> NewChess(int minutes, int seconds, int64_t now) {
  return std::make_unique<ChessRules>(minutes, seconds, now);
}

// The time spent is charged to pos_.Side. After a move Act has already set turnStart_ to now, so
// the opponent, whose turn it has become, loses nothing.
void ChessRules::end(std::string result, std::string why, int64_t now) {
  result_ = std::move(result);
  why_ = std::move(why);
  drawOffer_ = -1;
  if (clockRunning_) {
    // A turn start in the future (the clock stepped back) counts as no time spent.
    const int64_t spent = std::max<int64_t>(0, now - turnStart_);
    left_[pos_.Side] = std::max<int64_t>(0, left_[pos_.Side] - spent);
    clockRunning_ = false;
  }
}

std::string ChessRules::Act(int seat, const wire::Object& action, int64_t now) {
  if (seat != 0 && seat != 1) return "seat";
  if (Over()) return "over";
  const std::string kind = textAt(action, "k");
  const int other = 1 - seat;
  if (kind == "draw") {
    // An offer that meets the other seat's pending offer is the acceptance.
    if (drawOffer_ == other) {
      end("1/2-1/2", "agreement", now);
      return "";
    }
    if (drawOffer_ == seat) return "already";
    drawOffer_ = seat;
    return "";
  }
  if (kind == "nodraw") {
    if (drawOffer_ != other) return "none";
    drawOffer_ = -1;
    return "";
  }
  if (kind == "resign") {
    end(winAgainst(seat), "resign", now);
    return "";
  }
  if (kind != "m") return "kind";
  // Tested after draws and resignation, so those are open to either seat at any time.
  if (seat != pos_.Side) return "turn";
  if (timed() && clockRunning_ && now - turnStart_ >= left_[seat]) {
    Timeout(now);
    return "time";
  }
  const int move = pos_.ParseUCI(textAt(action, "u"));
  if (move < 0) return "illegal";
  // SAN is worked out before Make, because it describes the move from the position it is played
  // in.
  const std::string san = pos_.SAN(move);
  // With 10 s left, 4 s spent and a 2 s increment, 8 s remain. White's first move is neither
  // charged nor credited, as the clock isn't running yet.
  if (timed() && clockRunning_) {
    // The game clock may step back a little; a move never earns the time it stepped back by.
    left_[seat] = left_[seat] - std::max<int64_t>(0, now - turnStart_) + incMs_;
  }
  pos_ = pos_.Make(move);
  uciList_.push_back(uciOf(move));
  sanList_.push_back(san);
  // Playing on declines the opponent's offer; the mover's own offer stands for the reply.
  if (drawOffer_ == pos_.Side) drawOffer_ = -1;
  turnStart_ = now;
  if (timed() && !clockRunning_ && pos_.Side == 1) clockRunning_ = true;
  const int count = ++seen_[pos_.Key()];

  MoveList moves;
  pos_.Legal(moves);
  // Mate and stalemate are tested first, so a mating move wins even if it also completes a
  // repetition or the hundredth half-move.
  if (moves.empty()) {
    if (pos_.InCheck())
      end(winAgainst(pos_.Side), "mate", now);
    else
      end("1/2-1/2", "stalemate", now);
  } else if (count >= 3) {
    end("1/2-1/2", "repetition", now);
  } else if (pos_.Half >= 100) {
    end("1/2-1/2", "fifty", now);
  } else if (pos_.deadPosition()) {
    end("1/2-1/2", "material", now);
  }
  return "";
}

int64_t ChessRules::Deadline() const {
  if (Over() || !timed() || !clockRunning_) return 0;
  return turnStart_ + left_[pos_.Side];
}

void ChessRules::Timeout(int64_t now) {
  if (Over()) return;
  const int loser = pos_.Side;
  const int winner = 1 - loser;
  // The side out of time still draws if the opponent's material can't mate.
  end(pos_.cannotMate(winner) ? "1/2-1/2" : winAgainst(loser), "time", now);
  // Set after end(), which would otherwise leave whatever its own subtraction gives.
  left_[loser] = 0;
}

void ChessRules::Abandon(int seat, int64_t now) {
  if (Over() || (seat != 0 && seat != 1)) return;
  end(winAgainst(seat), "abandon", now);
}

std::string ChessRules::Outcome() const {
  if (!Over()) return "";
  return "chess " + result_ + " (" + why_ + ") after " + std::to_string(sanList_.size()) +
         " half-moves";
}

wire::Object ChessRules::View(int, int64_t) const {
  wire::Object v;
  v["fen"] = pos_.FEN();
  if (!uciList_.empty()) v["last"] = uciList_.back();
  // After 320 half-moves s0 is 20 and the list holds the last 300.
  const size_t skipped = sanList_.size() > kViewMoves ? sanList_.size() - kViewMoves : 0;
  wire::List san(sanList_.begin() + static_cast<std::ptrdiff_t>(skipped), sanList_.end());
  v["san"] = std::move(san);
  v["s0"] = static_cast<int64_t>(skipped);
  v["chk"] = !Over() && pos_.InCheck() ? 1 : 0;
  if (Over()) {
    v["res"] = result_;
    v["why"] = why_;
  }
  v["draw"] = drawOffer_;
  v["tc"] = clockMs_;
  v["inc"] = incMs_;
  // While a clock runs, these are the times at the start of the turn; run and ts tell a reader
  // whose time to count down and from when.
  v["left"] = wire::List{left_[0], left_[1]};
  v["run"] = clockRunning_ ? pos_.Side : -1;
  v["ts"] = turnStart_;
  return v;
}

}  // namespace palimbrosa::games
