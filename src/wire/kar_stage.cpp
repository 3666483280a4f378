/*
 * Writes a singer's stage countdown as a "kstage" object and reads it back. Reading refuses a
 * wrong type, an unknown kind or an end that is not positive; other fields fall back to defaults.
 */
#include "wire/kar_stage.h"

#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::wire {

// A spoken line may start at most this long after the countdown ends.
constexpr int64_t kSayAfterEndMs = 4000;

Object KarStage::ToJSON() const {
  Object o{
      {"type", "kstage"}, {"k", Kind == kStageOut ? "out" : "in"},
      {"sq", Seq},        {"id", SingerId},
      {"n", SingerName},  {"end", EndHostMs},
  };
  if (SayHostMs > 0) o.emplace("say", SayHostMs);
  if (Switching) o.emplace("sw", 1);
  return o;
}

KarStage KarStage::EndingAt(int64_t t) const {
  KarStage s = *this;
  // Only the end moves; SayHostMs keeps its instant, so a reader judges it against the new end.
  s.EndHostMs = t;
  return s;
}

std::optional<KarStage> KarStageFromJSON(const Object* o) {
  if (o == nullptr || OptString(o, "type", "") != "kstage") return std::nullopt;
  KarStage s;
  const std::string kind = OptString(o, "k", "");
  if (kind == "in") {
    s.Kind = kStageIn;
  } else if (kind == "out") {
    s.Kind = kStageOut;
  } else {
    return std::nullopt;
  }
  s.EndHostMs = OptInt64(o, "end", 0);
  if (s.EndHostMs <= 0) return std::nullopt;
  s.SayHostMs = OptInt64(o, "say", 0);
  // Compared as a difference: end plus 4000 could pass the 64-bit range.
  if (s.SayHostMs < 0 || (s.SayHostMs > s.EndHostMs && s.SayHostMs - s.EndHostMs > kSayAfterEndMs))
    s.SayHostMs = 0;
  s.Seq = OptInt64(o, "sq", 0);
  s.SingerId = Text(OptString(o, "id", ""), 64);
  s.SingerName = Text(OptString(o, "n", ""), 40);
  s.Switching = OptInt(o, "sw", 0) == 1;
  return s;
}

}  // namespace palimbrosa::wire
