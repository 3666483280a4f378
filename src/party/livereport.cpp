// The round report's lines for people: what each device was found to be and what to do next.
#include <cstdlib>

#include "party/host.h"

namespace palimbrosa::party {
namespace {

using livesync::kNone;
using livesync::Reading;

// Starts with a colon because the callers put the device's name in front, and has no line break
// because liveReport and steppedOutLines place theirs at different ends.
constexpr const char* kRestingLine =
    ": resting — its stream stopped to give the network room, not measured 😴";
constexpr const char* kOutLine = ": stepped out — silent, still in sync, not measured 🔇";
constexpr const char* kNewcomerLine =
    ": just joined — the room does not hear it yet (silent until it is in step, or not playing), "
    "not measured 🔇";
constexpr const char* kEarphonesLine =
    ": in earphones or on Bluetooth — no microphone hears it, not measured (tuned by ear) 🎧";

// An entry with an empty envelope counts the same as no entry at all.
bool sent(const livesync::Envelopes& envs, const std::string& id) {
  const auto it = envs.find(id);
  return it != envs.end() && !it->second.empty();
}

}  // namespace

// Works in two passes: first one line per reading, then one for each member whose envelope did not
// come. It reads live.leftOut, so live.mu must be held, as liveSolve does.
std::string Host::liveReport(std::span<const Reading> readings, const livesync::Envelopes& envs,
                             const std::string& ref, const livesync::IdMap<bool>& held,
                             bool earReady) {
  const std::vector<wire::Member> list = buildMembers();
  // Falls back to the id, so a reading of a device absent from the member list still gets a line.
  auto name = [&](const std::string& id) -> std::string {
    for (const wire::Member& m : list)
      if (m.Id == id) return m.Name;
    return id;
  };
  std::string out;
  int moved = 0, checked = 0, unheard = 0;
  for (const Reading& r : readings) {
    out += name(r.ID);
    const int64_t c = r.AdjMs;
    if (r.ID == ref) {
      out += ": reference ✓\n";
    } else if (r.Usable && c != kNone && c != 0) {
      // The move policy held this offset back, so it counts as checked and not as moved, and only
      // its size is told.
      if (held.contains(r.ID)) {
        out += ": heard " + std::to_string(std::llabs(c)) +
               " ms — checking that again before moving anything ⏳\n";
        ++checked;
      } else {
        // The sign gives the direction: -40 reads "was 40 ms early", 40 reads "was 40 ms late".
        out += c < 0 ? ": was " + std::to_string(-c) + " ms early"
                     : ": was " + std::to_string(c) + " ms late";
        out += " → moved ✓\n";
        ++moved;
      }
    } else if (r.Usable && c == 0) {
      out += ": already together ✓\n";
      ++checked;
    } else {
      out += ": couldn't pick the music out — turn it up a little ⚠\n";
      ++unheard;
    }
  }
  const bool refSent = sent(envs, ref);
  if (!refSent) {
    out += "Nothing to line the party up to this round: " +
           (ref == hostId ? std::string("this PC's microphone") : name(ref)) + " sent nothing ⚠\n";
  }
  for (const wire::Member& m : list) {
    if (sent(envs, m.Id)) {
      // Without the reference's envelope there is nothing to compare with, so members who did send
      // are named here instead of being passed over.
      if (!refSent && m.Id != ref)
        out += m.Name + ": heard — nothing to line it up to this round\n";
      continue;
    }
    out += m.Name;
    // The first test that fits names the reason, so a member both resting and stepped out gets the
    // resting line.
    if (m.Rest) {
      out += kRestingLine;
    } else if (m.Out) {
      out += kOutLine;
    } else if (earphonesLeftOutId(m.Id)) {
      out += kEarphonesLine;
    } else if (live.leftOut.contains(m.Id)) {
      out += kNewcomerLine;
    } else if (m.Id == hostId && !earReady) {
      out += ": this PC is not listening (its microphone is off) — not measured";
    } else if (m.Id == hostId) {
      out += ": this PC's microphone heard nothing it could send this round ⚠";
    } else {
      out += ": didn't answer — is Palimbrosa open on it? ⚠";
    }
    out += "\n";
  }
  // One unheard device outweighs the moves: with two moved and one unheard, the advice is to turn
  // the music up. With all three counts at zero no closing line is added.
  if (moved == 0 && checked > 0 && unheard == 0) {
    out += "\nEverything is together. Nothing to change.";
  } else if (unheard > 0) {
    out += "\nTurn the music up a little and run it again — it needs to hear a beat.";
  } else if (moved > 0) {
    out += "\nRun it again to confirm; a second pass should say ✓ everywhere.";
  }
  return out;
}

// One usable reading from a device other than the reference is enough to name the reference.
std::string Host::brainHeader(std::span<const Reading> readings, const std::string& ref) {
  for (const Reading& r : readings)
    if (r.ID != ref && r.Usable && r.AdjMs != kNone)
      return listedName(ref) + " is the reference.\n";
  return "Heard nothing usable this time.\n";
}

// Each line begins with its line break, so the result can be appended straight to the brain's
// note.
std::string Host::steppedOutLines() {
  std::string out;
  for (const wire::Member& m : buildMembers()) {
    if (m.Rest) {
      out += "\n" + m.Name + kRestingLine;
    } else if (m.Out) {
      out += "\n" + m.Name + kOutLine;
    }
  }
  return out + earphonesLines();
}

std::string Host::earphonesLines() const {
  // With fewer than two hearable devices the earphones are not left out of the round;
  // liveMemberCount uses the same threshold.
  if (hearableCount() < 2) return "";
  std::string out;
  for (const std::shared_ptr<remote>& m : remotes())
    if (!m->out.load() && !m->rest.load() && m->ea.load()) {
      out += '\n';
      out += m->Name() + kEarphonesLine;
    }
  return out;
}

}  // namespace palimbrosa::party
