// The DJ console's native side, of the DJ facet (console.cpp): it takes the console page's
// messages, decides from this PC's role what the console may do to the party, routes the live
// deck's play, pause and seek to the party, asks the host to load the off-air deck's song as the
// next one and to hand the party over to it, answers the page and writes the person's console
// actions on HUMAN. While the console is open a watch tells the page within half a second when
// the deck, the floor or the party changed.
//
// Threads: the page's messages run on the page message task; the watch is one task of its own.
// Both say the console's state, and only the role key's comparison runs under djcRun::mu. No lock
// of the console is held while the host is called or anything is emitted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "app/dj/midi.h"
#include "wire/value.h"

namespace palimbrosa::party {
class Client;
class Host;
}  // namespace palimbrosa::party

namespace palimbrosa::app {

// The console's own state, one per App.
struct djcRun {
  std::atomic<bool> open{false};
  std::mutex mu;       // said and stop
  std::string said;    // the role key the page was last told
  std::shared_ptr<std::stop_source> stop;  // the running watch's own stop; none without a watch
  midiRun midi;
};

// What this PC may do to the party from the console, read at one moment.
struct djcRoleView {
  bool inParty = false;
  bool host = false;
  bool deck = false;   // this PC holds the deck
  std::string floor;   // on the host: "karaoke", "speech", "stage" or empty
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
};

// The role word the page reads: "party", "deck", "floor", "member" or empty (free to drive).
std::string djcWord(const djcRoleView& r);
// The role as the console's opening line says it.
std::string djcSentence(const djcRoleView& r);
// "B" only for exactly that one-letter text in the message's deck, else "A".
std::string djcDeck(const wire::Object& m);
// A refusal word of the console's load or handover in words for the log.
std::string djcWhyLine(const std::string& word, const std::string& floor, int64_t inMs);
// The other PCs' part in a handover's blend, for the log.
std::string djcBlendPhrase(const std::string& style, double beats);
// A place in a song as minutes and seconds, rounded to the second.
std::string djcClock(int64_t posMs);

}  // namespace palimbrosa::app
