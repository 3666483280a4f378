// The voice's start levels and the words naming the neediest device: how many others may hear a
// singer start (and so how loud the sender may start), and whose need set the party voice delay.
#include <algorithm>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "voice/guard.h"
#include "voice/hash.h"

namespace palimbrosa::app {

std::string neediestOf(std::vector<wire::Member> members, int32_t hash) {
  if (hash == -1) return ", this PC's";
  if (hash == 0) return "";
  std::sort(members.begin(), members.end(),
            [](const wire::Member& a, const wire::Member& b) { return a.Id < b.Id; });
  for (const wire::Member& m : members)
    if (!m.Id.empty() && voice::HashID(m.Id) == hash)
      return ", " + m.Name + "'s [" + m.Id.substr(0, 4) + "]";
  return "";
}

std::pair<int, int> startCountsOf(const std::vector<wire::Member>& members, const std::string& me) {
  int phones = 0;
  int laptops = 0;
  for (const wire::Member& m : members) {
    if (m.Id.empty() || m.Id == me || m.Out) continue;
    (m.Id.starts_with("pc-") ? laptops : phones)++;
  }
  return {phones, laptops};
}

std::string Karaoke::neediest(int32_t hash) {
  if (hash == -1 || hash == 0) return neediestOf({}, hash);
  std::vector<wire::Member> members;
  {
    std::lock_guard lock(app.mu);
    members = app.members;
  }
  return neediestOf(std::move(members), hash);
}

std::pair<int, int> Karaoke::startCounts() {
  std::vector<wire::Member> members;
  std::string me;
  {
    std::lock_guard lock(app.mu);
    members = app.members;
    app.settings->Read([&](const SettingsFields& f) { me = f.Id; });
  }
  return startCountsOf(members, me);
}

double Karaoke::partyStartCeilingDb() {
  const auto [phones, laptops] = startCounts();
  app.kar.startPhones = phones;
  app.kar.startLaptops = laptops;
  const double db = voice::StartCeilingDb(phones, laptops);
  app.rec->Note("PARTY", voice::StartCeilingNote(phones, laptops, db));
  return db;
}

}  // namespace palimbrosa::app
