// Game lines across whole programs: two PCs and two scripted phones, each in a namespace of its
// own, in a party hosted by the first PC, whose host carries every game line between the others.
#include <gtest/gtest.h>

#include <regex>

#include "gamephone.h"
#include "lab.h"

namespace palimbrosa::e2e {
namespace games_test {

using wire::Object;

// A games picture whose players are exactly these ids, in any order.
std::function<bool(const Object&)> playersAre(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return [ids](const Object& o) {
    const wire::List* players = wire::OptArray(&o, "players");
    if (players == nullptr) return false;
    std::vector<std::string> got;
    for (const wire::Value& p : *players)
      if (const Object* player = p.ifObject()) got.push_back(wire::OptString(player, "id", ""));
    std::sort(got.begin(), got.end());
    return got == ids;
  };
}

int logsWith(Peer& p, const std::string& part) {
  int n = 0;
  for (const Object& o : p.since())
    if (Peer::text(o, "m") == "log" && Peer::text(o, "line").find(part) != std::string::npos) ++n;
  return n;
}

TEST(GamesE2E, EveryHubHearsEveryOtherThroughTheHostAndThePlainPhoneNothing) {
  Lab lab(4);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  const std::string aId = readyId(a);
  const std::string bId = readyId(b);
  ASSERT_FALSE(aId.empty() || bId.empty());

  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  ASSERT_TRUE(a.waitLog("party created: \"Fun\"")) << a.dump();
  GamePhone pam(lab.ns(3), Lab::ip(1), 42901, "ph-pam", "Pam", true);
  GamePhone pip(lab.ns(4), Lab::ip(1), 42901, "ph-pip", "Pip", false);
  ASSERT_TRUE(pam.ok() && pip.ok());
  ASSERT_TRUE(pam.next("welcome"));
  ASSERT_TRUE(pip.next("welcome"));

  // The phone's hub says hello before Bob comes: Alice answers it.
  pam.say({{"type", "cmd_game"}, {"g", Object{{"k", "hi"}, {"gv", 1}, {"nm", "Pam"}, {"sb", 1}}}});
  ASSERT_TRUE(pam.gameFrom(aId, "hi", true)) << "Alice's answer";

  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  auto bobsHello = pam.gameFrom(bId, "hi", false);
  ASSERT_TRUE(bobsHello) << b.dump();
  pam.say({{"type", "cmd_game"},
           {"to", wire::List{bId}},
           {"g", Object{{"k", "hi"}, {"nm", "Pam"}, {"sb", 0}, {"r", 1}}}});

  EXPECT_TRUE(a.waitMsg("games", playersAre({aId, bId, "ph-pam"}))) << a.dump();
  EXPECT_TRUE(b.waitMsg("games", playersAre({aId, bId, "ph-pam"}))) << b.dump();
  // Nobody said hello twice: the phone hears nothing more of either hub.
  EXPECT_FALSE(pam.next("game", nullptr, std::chrono::seconds(2)));

  // A burst past the phone's ration: one note on the host, not a word to the phone.
  for (int i = 0; i < 30; ++i)
    pam.say({{"type", "cmd_game"}, {"g", Object{{"k", "zz"}, {"n", i}}}});
  EXPECT_TRUE(a.waitLog("🎲 games: not carried — ")) << a.dump();
  EXPECT_FALSE(pam.next("deny", nullptr, std::chrono::seconds(1)));
  EXPECT_EQ(logsWith(a, "🎲 games: not carried — "), 1);

  EXPECT_FALSE(pip.next("game", nullptr, std::chrono::seconds(1)));

  a.send({{"m", "leaveParty"}});
  auto counted = a.waitMsg("log", [](const Object& o) {
    return Peer::text(o, "line").find("🎲 games: in this party the members sent") !=
           std::string::npos;
  });
  ASSERT_TRUE(counted) << a.dump();
  std::smatch m;
  const std::string line = Peer::text(*counted, "line");
  ASSERT_TRUE(std::regex_search(line, m,
                                std::regex("the members sent (\\d+) game line\\(s\\) through "
                                           "this host, and (\\d+) were not carried")))
      << line;
  EXPECT_GE(std::stoi(m[1]) + std::stoi(m[2]), 32);  // the phone's alone
  EXPECT_GE(std::stoi(m[2]), 1);
}

// This PC's own table in a games picture, or nullptr.
const Object* boardOf(const Object& picture) {
  return wire::OptObject(&picture, "table");
}

// The id of the game's player in that seat of the board's game order.
std::string playerAt(const Object& board, size_t seat) {
  const wire::List* p = wire::OptArray(&board, "p");
  if (p == nullptr || seat >= p->size()) return "";
  return wire::OptString((*p)[seat].ifObject(), "i", "");
}

std::string viewText(const Object& board, const std::string& key) {
  return wire::OptString(wire::OptObject(&board, "v"), key, "");
}

bool listsTable(const Object& picture, const std::string& id) {
  const wire::List* tables = wire::OptArray(&picture, "tables");
  if (tables == nullptr) return false;
  for (const wire::Value& t : *tables)
    if (wire::OptString(t.ifObject(), "id", "") == id) return true;
  return false;
}

// A game payload from the phone to one hub, through the host.
void phoneSays(GamePhone& phone, const std::string& to, const Object& g) {
  phone.say({{"type", "cmd_game"}, {"to", wire::List{to}}, {"g", g}});
}

// Alice hosts a party that Bob joins, and each sees the other as a player.
void partyOfTwo(Peer& a, Peer& b, std::string& aId, std::string& bId) {
  aId = readyId(a);
  bId = readyId(b);
  ASSERT_FALSE(aId.empty() || bId.empty());
  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  ASSERT_TRUE(a.waitLog("party created: \"Fun\"")) << a.dump();
  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  ASSERT_TRUE(a.waitMsg("games", playersAre({aId, bId}))) << a.dump();
  ASSERT_TRUE(b.waitMsg("games", playersAre({aId, bId}))) << b.dump();
}

// Alice opens chess, Bob sits once his picture lists it, Alice starts: the table and White.
void chessStarted(Peer& a, Peer& b, const std::string& aId, const std::string& bId,
                  std::string& chess, std::string& white) {
  a.send({{"m", "games"}, {"do", "open"}, {"game", "chess"}});
  auto opened = a.waitMsg("games", [](const Object& o) { return !Peer::text(o, "my").empty(); });
  ASSERT_TRUE(opened) << a.dump();
  chess = Peer::text(*opened, "my");
  ASSERT_TRUE(b.waitMsg("games", [&](const Object& o) { return listsTable(o, chess); }))
      << b.dump();
  b.send({{"m", "games"}, {"do", "sit"}, {"id", chess}});
  ASSERT_TRUE(b.waitMsg("games", [&](const Object& o) { return Peer::text(o, "my") == chess; }))
      << b.dump();
  a.send({{"m", "games"}, {"do", "start"}, {"id", chess}});
  auto started = a.waitMsg("games", [](const Object& o) {
    const Object* board = boardOf(o);
    return board != nullptr && wire::OptInt(board, "st", 0) == 1 && !playerAt(*board, 1).empty();
  });
  ASSERT_TRUE(started) << a.dump();
  white = playerAt(*boardOf(*started), 0);
  ASSERT_TRUE(white == aId || white == bId) << white;
}

// The fool's mate, each move from the page of the side to move: Black wins.
void foolsMate(Peer& a, Peer& b, const std::string& aId, const std::string& chess,
               const std::string& white) {
  const char* moves[] = {"f2f3", "e7e5", "g2g4", "d8h4"};
  for (int i = 0; i < 4; ++i) {
    Peer& mover = (i % 2 == 0) == (white == aId) ? a : b;
    mover.send(
        {{"m", "games"}, {"do", "act"}, {"id", chess}, {"a", Object{{"k", "m"}, {"u", moves[i]}}}});
    ASSERT_TRUE(a.waitMsg("games",
                          [&](const Object& o) {
                            const Object* board = boardOf(o);
                            return board != nullptr && viewText(*board, "last") == moves[i];
                          }))
        << moves[i] << "\n"
        << a.dump();
  }
}

TEST(GamesE2E, AChessTableAcrossTwoPcsAndAWatchingPhoneThenADominoesTableGoesWithItsHost) {
  Lab lab(4);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  std::string aId, bId;
  ASSERT_NO_FATAL_FAILURE(partyOfTwo(a, b, aId, bId));
  GamePhone p1(lab.ns(3), Lab::ip(1), 42901, "ph-p1", "Pia", true);
  GamePhone p2(lab.ns(4), Lab::ip(1), 42901, "ph-p2", "Pat", true);
  ASSERT_TRUE(p1.ok() && p2.ok());
  ASSERT_TRUE(p1.next("welcome"));
  ASSERT_TRUE(p2.next("welcome"));

  // Alice opens chess; Bob's picture lists it with a "table" note, Bob sits, Alice starts.
  std::string chess, white;
  ASSERT_NO_FATAL_FAILURE(chessStarted(a, b, aId, bId, chess, white));
  ASSERT_TRUE(b.waitMsg("gameNote", [&](const Object& o) {
    return Peer::text(o, "code") == "table" && Peer::text(o, "arg") == chess;
  })) << b.dump();

  // The phone watches; a move it sends is refused: it holds no seat.
  phoneSays(p1, aId, {{"k", "watch"}, {"tb", chess}});
  auto watched = p1.gameFrom(aId, "v", false);
  ASSERT_TRUE(watched);
  EXPECT_EQ(wire::OptInt(wire::OptObject(&*watched, "g"), "me", 0), -1);
  phoneSays(p1, aId, {{"k", "a"}, {"tb", chess}, {"a", Object{{"k", "m"}, {"u", "e2e4"}}}});
  auto refused = p1.gameFrom(aId, "no", false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(wire::Encode(*wire::OptObject(&*refused, "g")),
            R"({"k":"no","tb":")" + chess + R"(","why":"seat"})");

  // The fool's mate, each move from the page of the side to move.
  ASSERT_NO_FATAL_FAILURE(foolsMate(a, b, aId, chess, white));
  for (Peer* p : {&a, &b}) {
    EXPECT_TRUE(p->waitMsg("games", [](const Object& o) {
      const Object* board = boardOf(o);
      return board != nullptr && wire::OptInt(board, "st", 0) == 2 &&
             viewText(*board, "res") == "0-1" && viewText(*board, "why") == "mate";
    })) << p->dump();
  }
  auto last = p1.next("game", [&](const Object& m) {
    const Object* g = wire::OptObject(&m, "g");
    return wire::OptString(g, "k", "") == "v" && wire::OptInt(g, "ts", 0) == 2;
  });
  ASSERT_TRUE(last);
  EXPECT_EQ(wire::OptInt(wire::OptObject(&*last, "g"), "me", 0), -1);

  // Again: the colours change.
  a.send({{"m", "games"}, {"do", "again"}, {"id", chess}});
  ASSERT_TRUE(a.waitMsg("games", [&](const Object& o) {
    const Object* board = boardOf(o);
    return board != nullptr && wire::OptInt(board, "st", 0) == 1 && playerAt(*board, 1) == white;
  })) << a.dump();

  // Bob leaves in play: his game seat is abandoned, Alice wins, his seat stays listed.
  b.send({{"m", "games"}, {"do", "leave"}, {"id", chess}});
  const std::string aliceWins = white == aId ? "0-1" : "1-0";  // Alice plays the other colour now
  auto abandoned = a.waitMsg("games", [&](const Object& o) {
    const Object* board = boardOf(o);
    return board != nullptr && wire::OptInt(board, "st", 0) == 2 &&
           viewText(*board, "why") == "abandon";
  });
  ASSERT_TRUE(abandoned) << a.dump();
  const Object& board = *boardOf(*abandoned);
  EXPECT_EQ(viewText(board, "res"), aliceWins);
  const wire::List& seats = *wire::OptArray(&board, "s");
  ASSERT_EQ(seats.size(), 2u);
  EXPECT_TRUE(wire::OptString(seats[0].ifObject(), "i", "") == bId ||
              wire::OptString(seats[1].ifObject(), "i", "") == bId);

  // Bob opens dominoes and the second phone sits; Bob leaves the party.
  b.send({{"m", "games"}, {"do", "open"}, {"game", "dominoes"}});
  auto dominoes = b.waitMsg("games", [&](const Object& o) {
    const Object* mine = boardOf(o);
    return mine != nullptr && Peer::text(*mine, "g") == "dominoes";
  });
  ASSERT_TRUE(dominoes) << b.dump();
  const std::string dom = Peer::text(*dominoes, "my");
  ASSERT_TRUE(p2.gameFrom(bId, "tb", false));
  phoneSays(p2, bId, {{"k", "sit"}, {"tb", dom}, {"s", -1}});
  ASSERT_TRUE(p2.next("game", [&](const Object& m) {
    const Object* t = wire::OptObject(wire::OptObject(&m, "g"), "t");
    const wire::List* s = wire::OptArray(t, "s");
    return wire::OptString(t, "id", "") == dom && s != nullptr && s->size() == 4 &&
           wire::OptString((*s)[1].ifObject(), "i", "") == "ph-p2";
  })) << b.dump();
  ASSERT_TRUE(a.waitMsg("games", [&](const Object& o) { return listsTable(o, dom); }));
  b.send({{"m", "leaveParty"}});
  auto closed = p2.gameFrom(bId, "x", false);
  ASSERT_TRUE(closed) << b.dump();
  EXPECT_EQ(wire::Encode(*wire::OptObject(&*closed, "g")),
            R"({"k":"x","tb":")" + dom + R"(","why":"left"})");
  const size_t from = a.count();
  EXPECT_TRUE(a.waitMsg(
      "games", [&](const Object& o) { return !listsTable(o, dom); }, from))
      << a.dump();
}

// The board record of that player in a games picture, as "points rank", or "" when absent.
std::string boardRow(const Object& picture, const std::string& id) {
  const wire::List* board = wire::OptArray(&picture, "board");
  if (board == nullptr) return "";
  for (const wire::Value& v : *board) {
    const Object* e = v.ifObject();
    if (wire::OptString(e, "id", "") == id)
      return std::to_string(wire::OptInt(e, "pts", -1)) + " " +
             std::to_string(wire::OptInt(e, "rank", -1));
  }
  return "";
}

// A "game" line whose payload is of kind k.
GamePhone::Match gameKind(const std::string& k) {
  return [k](const Object& m) { return wire::OptString(wire::OptObject(&m, "g"), "k", "") == k; };
}

TEST(GamesE2E, AGameIsScoredOnEveryBoardANewcomerTakesItThenAnInvitationAndAChallenge) {
  Lab lab(4);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  std::string aId, bId;
  ASSERT_NO_FATAL_FAILURE(partyOfTwo(a, b, aId, bId));
  GamePhone pam(lab.ns(3), Lab::ip(1), 42901, "ph-pam", "Pam", true);
  ASSERT_TRUE(pam.ok() && pam.next("welcome"));

  // The fool's mate: Black wins.
  std::string chess, white;
  ASSERT_NO_FATAL_FAILURE(chessStarted(a, b, aId, bId, chess, white));
  ASSERT_NO_FATAL_FAILURE(foolsMate(a, b, aId, chess, white));
  const std::string black = white == aId ? bId : aId;
  pam.ping();
  for (Peer* p : {&a, &b}) {
    EXPECT_TRUE(p->waitMsg("games", [&](const Object& o) {
      return boardRow(o, black) == "3 1" && boardRow(o, white) == "0 2";
    })) << p->dump();
  }
  auto sc = pam.next("game", gameKind("sc"));
  ASSERT_TRUE(sc);
  EXPECT_EQ(wire::OptString(wire::OptObject(wire::OptObject(&*sc, "g"), "e"), "id", ""),
            chess + ".1");
  EXPECT_FALSE(pam.next("game", gameKind("sc"), std::chrono::seconds(1)));

  // A phone that comes later asks the first hub that answers its hello, and gets the board.
  GamePhone pip(lab.ns(4), Lab::ip(1), 42901, "ph-pip", "Pip", true);
  ASSERT_TRUE(pip.ok() && pip.next("welcome"));
  pip.say({{"type", "cmd_game"}, {"g", Object{{"k", "hi"}, {"gv", 1}, {"nm", "Pip"}, {"sb", 1}}}});
  auto first = pip.next("game", [](const Object& m) {
    const Object* g = wire::OptObject(&m, "g");
    return wire::OptString(g, "k", "") == "hi" && wire::OptInt(g, "r", 0) == 1 &&
           wire::OptInt(g, "sb", 0) == 1;
  });
  ASSERT_TRUE(first);
  const std::string asked = wire::OptString(&*first, "from", "");
  phoneSays(pip, asked, {{"k", "sbq"}});
  auto sb = pip.gameFrom(asked, "sb", false);
  ASSERT_TRUE(sb);
  const Object& piece = *wire::OptObject(&*sb, "g");
  EXPECT_EQ(wire::OptInt(&piece, "n", -1), 0);
  EXPECT_EQ(wire::OptInt(&piece, "of", -1), 1);
  const wire::List* ev = wire::OptArray(&piece, "ev");
  ASSERT_TRUE(ev != nullptr && ev->size() == 1);
  EXPECT_EQ(wire::OptString((*ev)[0].ifObject(), "id", ""), chess + ".1");
  pam.ping();

  // Alice closes the table, opens rummy and invites Bob, who puts it aside.
  a.send({{"m", "games"}, {"do", "close"}, {"id", chess}});
  ASSERT_TRUE(b.waitMsg("gameNote", [](const Object& o) {
    return Peer::text(o, "code") == "closed";
  })) << b.dump();
  a.send({{"m", "games"}, {"do", "open"}, {"game", "rummy"}});
  auto rummy = a.waitMsg("games", [&](const Object& o) {
    const Object* mine = boardOf(o);
    return mine != nullptr && Peer::text(*mine, "g") == "rummy";
  });
  ASSERT_TRUE(rummy) << a.dump();
  const std::string rummyId = Peer::text(*rummy, "my");
  ASSERT_TRUE(b.waitMsg("games", [&](const Object& o) { return listsTable(o, rummyId); }));
  a.send({{"m", "games"}, {"do", "invite"}, {"id", rummyId}, {"member", bId}});
  EXPECT_TRUE(b.waitMsg("gameInvite", [&](const Object& o) {
    return Peer::text(o, "t") == rummyId && Peer::text(o, "g") == "rummy" &&
           Peer::text(o, "by") == "Alice";
  })) << b.dump();
  EXPECT_TRUE(b.waitMsg("games", [&](const Object& o) {
    return wire::OptString(wire::OptObject(&o, "inv"), "t", "") == rummyId &&
           wire::OptInt(&o, "sig", 0) == 3;
  })) << b.dump();
  const size_t beforeDecline = b.count();
  b.send({{"m", "games"}, {"do", "decline"}});
  EXPECT_TRUE(b.waitMsg(
      "games",
      [&](const Object& o) { return !wire::Has(&o, "inv") && wire::OptInt(&o, "sig", -1) == 0; },
      beforeDecline))
      << b.dump();

  // Alice closes it and challenges the level-1 bot at chess: the phones see it seated.
  a.send({{"m", "games"}, {"do", "close"}, {"id", rummyId}});
  a.send({{"m", "games"}, {"do", "challenge"}, {"game", "chess"}, {"level", 1}});
  pam.ping();
  auto challenge = pam.next("game", [&](const Object& m) {
    const Object* t = wire::OptObject(wire::OptObject(&m, "g"), "t");
    const wire::List* s = wire::OptArray(t, "s");
    if (wire::OptInt(t, "ch", 0) != 1 || s == nullptr || s->size() != 2) return false;
    return wire::OptString((*s)[1].ifObject(), "i", "").starts_with("~");
  });
  EXPECT_TRUE(challenge) << a.dump();
}

}  // namespace games_test
}  // namespace palimbrosa::e2e
