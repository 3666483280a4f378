// The games picture's pieces: one seat as the screens draw it, and this PC's own table with its
// view and, in chess, the moves it may make. Games::gamesPicture (picture.cpp) puts them together
// with the lobby's tables and players.
//
// Thread: the games task only, like the hub they read.
#pragma once

#include <string>

#include "games/hub.h"
#include "wire/value.h"

namespace palimbrosa::app {

// {"i","n","lv"}, and for a bot of the fixed roster also "bot", "face", "bn" and, for ZEBO,
// "zebo"; any other "~" id is drawn as a person.
wire::Object gamesSeat(const games::Hub& hub, const std::string& id, const std::string& name);
// This PC's own table: the table record's keys, the game's players, the host's clock shift, whose
// turn it is, whether this PC must act, the view and, for chess on this PC's move, "legal".
wire::Object gamesBoard(const games::Hub& hub, const games::Table& t);

}  // namespace palimbrosa::app
