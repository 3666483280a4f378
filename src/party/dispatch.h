// The catalogue of member-to-host line types. Each type names who may send it, whether it costs
// a unit of the sender's command budget, and the handler that does the work. The host's line
// handler (Host::onLine) applies the rules that every type shares and then calls the handler.
//
// Each feature registers its own types from its own file: it defines an add...Lines function
// that fills its rows, and lineTypes() in dispatch.cpp calls it once when the table is built.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "party/line.h"
#include "wire/value.h"

namespace palimbrosa::party {

class Host;
struct remote;

enum class Sender {
  kAnyLine,     // also a line that has not been admitted yet
  kMember,      // an admitted line
  kDeckHolder,  // the deck holder's line; none while the host holds the deck
  kMeasurer,    // the line of the device measuring the auto-tune round under way
};

// One received line on its way to its handler.
struct LineCall {
  LineConn& line;
  std::shared_ptr<remote> member;  // nullptr before admission
  const wire::Object& msg;
  const std::string& text;  // the line as received
  // The sender's budget was spent; only types that run anyway see this (they defer their
  // broadcast).
  bool overBudget = false;
};

using LineHandler = void (*)(Host& host, const LineCall& call);

struct LineType {
  Sender sender = Sender::kMember;
  bool costed = false;
  // Handled in full even with the budget spent (the handler defers its broadcast instead).
  bool runsOverBudget = false;
  LineHandler handle = nullptr;
};

using LineTypes = std::map<std::string, LineType, std::less<>>;

// The whole catalogue, built on first use.
const LineTypes& lineTypes();

// The rows of each feature.
void addAdmissionLines(LineTypes& types);
void addMemberLines(LineTypes& types);

}  // namespace palimbrosa::party
