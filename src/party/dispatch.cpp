/*
 * Turns one received text line into a call of the handler registered for its type. onLine decodes
 * the text, takes the member from the line's tag, then applies the admission, party-over, budget
 * and sender rules in that order. A line dropped on the way gets no answer, except a hello from a
 * line without a member once the party is over, which gets a goodbye.
 */
#include "party/dispatch.h"

#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {

const LineTypes& lineTypes() {
  static const LineTypes types = [] {
    LineTypes t;
    addAdmissionLines(t);
    addMemberLines(t);
    return t;
  }();
  return types;
}

void Host::onLine(LineConn& line, const std::string& text) {
  base::Result<wire::Object> decoded = wire::Decode(text);
  if (!decoded.ok()) return;
  const wire::Object& msg = decoded.value();
  const std::string type = wire::OptString(&msg, "type", "");
  std::shared_ptr<remote> member = line.Tag<remote>();

  // Before its hello is accepted a line may only say hello and ping.
  if (!member && type != "hello" && type != "ping") return;
  if (partyOver.load()) {
    if (!member && type == "hello") sayGoodbye(line, wire::OptInt(&msg, "en", 0) == 1);
    return;
  }

  const LineTypes& types = options.lineTypes ? *options.lineTypes : lineTypes();
  auto row = types.find(type);
  if (row == types.end()) return;
  const LineType& kind = row->second;

  bool overBudget = false;
  // Spent before the sender check below, so a member refused there has still paid; a line without
  // a member is not charged.
  if (kind.costed && member && !member->amp.Spend(now())) {
    if (!kind.runsOverBudget) return;
    overBudget = true;
  }
  switch (kind.sender) {
    case Sender::kAnyLine:
      break;
    case Sender::kMember:
      if (!member) return;
      break;
    case Sender::kDeckHolder:
      if (!member || djConn.Load().get() != &line) return;
      break;
    case Sender::kMeasurer:
      if (!member || !isMeasurer(member->id)) return;
      break;
  }
  kind.handle(*this, LineCall{line, std::move(member), msg, text, overBudget});
}

void Host::ping(LineConn& line, const wire::Object& msg) {
  send(line, wire::Object{{"type", "pong"}, {"t0", wire::OptInt64(&msg, "t0", 0)}, {"th", now()}});
}

}  // namespace palimbrosa::party
