// The rule book of a chess table: seat 0 plays white, seat 1 black. It takes moves, draw offers
// and resignations, keeps the clock with its increment (running from white's first move), finds
// every ending and describes the game in one view that both seats and every watcher get alike.
//
// Thread: the games task only. A bot thinking elsewhere gets Position() (a value) and a copy of
// SeenCounts(), never the rule book.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "games/chess_position.h"
#include "games/rules.h"

namespace palimbrosa::games {

class ChessRules : public Rules {
 public:
  // A game from the start position: minutes clamped to 0..180 (0: untimed), increment seconds
  // to 0..60.
  ChessRules(int minutes, int seconds, int64_t now);

  void Abandon(int seat, int64_t now) override;
  std::string Act(int seat, const wire::Object& action, int64_t now) override;
  int64_t Deadline() const override;
  std::string_view Game() const override { return "chess"; }
  int64_t NextAt() const override { return 0; }
  std::string Outcome() const override;
  bool Over() const override { return !result_.empty(); }
  int Seats() const override { return 2; }
  void Tick(int64_t) override {}
  void Timeout(int64_t now) override;
  int Turn() const override { return Over() ? -1 : pos_.Side; }
  wire::Object View(int seat, int64_t now) const override;

  int DrawOffer() const { return drawOffer_; }
  const std::string& Result() const { return result_; }
  const Pos& Position() const { return pos_; }
  std::map<std::string, int> SeenCounts() const { return seen_; }

 private:
  bool timed() const { return clockMs_ > 0; }
  // Sets the result, withdraws any offer and stops a running clock at `now`.
  void end(std::string result, std::string why, int64_t now);

  Pos pos_;
  std::vector<std::string> uciList_;
  std::vector<std::string> sanList_;
  std::map<std::string, int> seen_;
  std::string result_;
  std::string why_;
  int drawOffer_ = -1;
  int64_t clockMs_ = 0;
  int64_t incMs_ = 0;
  std::array<int64_t, 2> left_{};
  int64_t turnStart_ = 0;
  bool clockRunning_ = false;
};

std::unique_ptr<ChessRules> NewChess(int minutes, int seconds, int64_t now);

}  // namespace palimbrosa::games
