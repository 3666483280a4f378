// Remembered places: the memory's answers and marks, and this party's together marks that the
// tune desk offers as a one-tap way back.
#include "app/listening/places.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "app/app.h"
#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "jrt/text.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

// Largest offset remembered, in either direction: 900 and -900 are kept, 901 is refused.
constexpr int64_t kMaxRelMs = 900;
// In seconds, like the marks' times and placeNow, not in the milliseconds used for offsets.
constexpr int64_t kKeepSeconds = 90LL * 24 * 3600;
constexpr int64_t kAheadSeconds = 24 * 3600;
constexpr size_t kEarMarks = 5;
constexpr size_t kMicMarks = 9;
constexpr size_t kMaxPlaces = 48;

// The marks that count at now: neither past 90 days nor more than a day ahead (a clock set back).
std::vector<PlaceMark> current(const std::vector<PlaceMark>& marks, int64_t now) {
  std::vector<PlaceMark> kept;
  for (const PlaceMark& m : marks)
    if (now - m.t <= kKeepSeconds && m.t <= now + kAheadSeconds) kept.push_back(m);
  return kept;
}

// The median of the last n marks' offsets.
int64_t medianOfLast(const std::vector<PlaceMark>& marks, size_t n) {
  std::vector<int64_t> rel;
  // Starts n marks from the end, or at 0 when there are fewer: 7 marks with n = 3 reads indexes 4,
  // 5 and 6. New marks are appended, so these are the latest recorded.
  for (size_t i = marks.size() > n ? marks.size() - n : 0; i < marks.size(); i++)
    rel.push_back(marks[i].r);
  return placeMedian(std::move(rel));
}

// This PC's own desk tune. Read before the App's lock is taken: the places never hold it and the
// settings' lock at once.
int64_t ownNudge(const Settings& settings) {
  int64_t own = 0;
  settings.Read([&](const SettingsFields& s) { own = s.NudgeMs; });
  return own;
}

// Carries the whole map, not a difference; an empty map tells the page that no together marks are
// left.
wire::Object together(const std::map<std::string, int64_t, std::less<>>& last) {
  wire::Object g;
  for (const auto& [id, nu] : last) g[id] = nu;
  return wire::Object{{"m", "deskTogether"}, {"g", std::move(g)}};
}

}  // namespace

seam<std::function<int64_t()>> placeNow{
    std::function<int64_t()>([] { return static_cast<int64_t>(std::time(nullptr)); })};

// Takes a copy because it sorts. {10, -4, 30} gives 10 and {10, 20, 30, 45} gives 25; an even
// count uses integer division, which drops the fraction toward zero, so {-3, 0} gives -1. An empty
// list gives 0.
int64_t placeMedian(std::vector<int64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

// The day is in this PC's time zone, and a time that cannot be converted gives an empty string.
// The clamp keeps the month inside the table.
std::string placeDay(int64_t t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  if (!localtime_r(&tt, &local)) return "";
  return fmt::format("{} {}", local.tm_mday, kMonths[std::clamp(local.tm_mon, 0, 11)]);
}

// A blank name falls back to the id, limited to 24.
std::string placeName(const std::string& name, const std::string& id) {
  if (!jrt::Trim(name).empty()) return name;
  return wire::Text(id, 24);
}

party::Place placeAnswer(const std::vector<PlaceMem>& places, const std::string& id,
                         const std::string& path, int64_t now) {
  const auto it = std::find_if(places.begin(), places.end(),
                               [&](const PlaceMem& p) { return p.id == id && p.out == path; });
  if (it == places.end()) return {};
  // Marks set by a person win over any number from the rounds, and one is enough, while the rounds
  // need two. Ear marks of -120, -80 and -100 answer -100. Once all ear marks have expired, the
  // rounds' marks are used.
  if (const std::vector<PlaceMark> ear = current(it->ear, now); !ear.empty()) {
    return {medianOfLast(ear, 3),
            fmt::format("a person left it there on the desk {} time(s), the last on {}",
                        std::min<size_t>(ear.size(), 3), placeDay(ear.back().t)),
            true};
  }
  if (const std::vector<PlaceMark> mic = current(it->mic, now); mic.size() >= 2) {
    return {medianOfLast(mic, 5),
            fmt::format("the rounds found it in place there {} times, the last on {}",
                        std::min<size_t>(mic.size(), 5), placeDay(mic.back().t)),
            true};
  }
  return {};
}

// Adds the mark to the entry for this id and path and moves that entry to the back. The list is
// therefore ordered by last use, and trimming from the front drops the places unused longest.
void placeRecord(std::vector<PlaceMem>& places, const std::string& id, const std::string& path,
                 const std::string& name, PlaceMark mark, bool ear) {
  PlaceMem entry{id, path, "", {}, {}};
  const auto it = std::find_if(places.rbegin(), places.rend(),
                               [&](const PlaceMem& p) { return p.id == id && p.out == path; });
  if (it != places.rend()) {
    entry = std::move(*it);
    // A reverse iterator's base lies one past its element, so the step forward is what makes erase
    // hit the entry just moved out.
    places.erase(std::next(it).base());
  }
  // A name that cleans to nothing leaves the remembered one in place.
  if (const std::string n = wire::Name(name, 40); !n.empty()) entry.n = n;
  std::vector<PlaceMark>& marks = ear ? entry.ear : entry.mic;
  marks.push_back(mark);
  const size_t keep = ear ? kEarMarks : kMicMarks;
  if (marks.size() > keep) marks.erase(marks.begin(), marks.end() - keep);
  places.push_back(std::move(entry));
  if (places.size() > kMaxPlaces) places.erase(places.begin(), places.end() - kMaxPlaces);
}

// Looks the member up under the sound path in use now. The path is clipped just as OnTogetherMark
// clips it; otherwise a long path would not match its own entry.
party::Place Listening::PlaceOf(const std::string& id) {
  std::string path;
  {
    std::lock_guard lock(app.mu);
    path = wire::Clip(app.timing().tunePathLocked(), kPlacePathUnits);
  }
  const int64_t now = placeNow();
  party::Place p;
  app.settings->Read([&](const SettingsFields& s) { p = placeAnswer(s.Places, id, path, now); });
  return p;
}

void Listening::OnTogetherMark(const std::string& id, int64_t rel, int64_t nu, bool ear) {
  if (id.empty() || rel < -kMaxRelMs || rel > kMaxRelMs) return;
  std::string path, name;
  bool held = false;
  std::map<std::string, int64_t, std::less<>> copy;
  const int64_t own = ownNudge(*app.settings);
  {
    std::lock_guard lock(app.mu);
    if (app.role != 1) return;
    // The round heard this PC at the tune it had when its window began.
    if (!ear && (!pl.winSet || own + app.fine != pl.winOwn)) return;
    path = wire::Clip(app.timing().tunePathLocked(), kPlacePathUnits);
    for (const wire::Member& m : app.members)
      if (m.Id == id) name = m.Name;
    auto [it, fresh] = pl.last.try_emplace(id, nu);
    // Compared before the new value is stored. A first mark or a different nu leaves held false,
    // and the page is then told; a repeat of the same value is recorded but not sent again.
    held = !fresh && it->second == nu;
    it->second = nu;
    copy = pl.last;
  }
  const int64_t now = placeNow();
  app.settings->Set([&](SettingsFields& s) {
    placeRecord(s.Places, id, path, name, {rel, now}, ear);
  });
  // A person's mark is saved at once and noted; a round's mark goes into the settings without a
  // save here.
  if (ear) {
    app.settings->Save();
    app.rec->Note("BRAIN",
                  fmt::format("🎯 {} plays together with this PC at {:+d} ms (this PC {:+d} ms "
                              "from it) — a person left it there on the desk: remembered "
                              "for its next join",
                              placeName(name, id), nu, -rel));
  }
  if (!held) app.emit(together(copy));
}

// Tells the page twice: the desk entry moves from was to nu, and a toast names the member, by its
// id if it has no name.
void Listening::OnPlaced(const std::string& id, int64_t was, int64_t nu) {
  std::string name;
  {
    std::lock_guard lock(app.mu);
    for (const wire::Member& m : app.members)
      if (m.Id == id) name = m.Name;
  }
  app.emit({{"m", "deskAuto"}, {"id", id}, {"was", was}, {"nu", nu}});
  app.emit({{"m", "toastKey"}, {"key", "LIVE_PLACED_PC"}, {"name", placeName(name, id)}});
}

// Records the tune this PC has as a listening window begins; OnTogetherMark compares a round's
// marks with it.
void Listening::placeWindow() {
  const int64_t own = ownNudge(*app.settings);
  std::lock_guard lock(app.mu);
  pl.winOwn = own + app.fine;
  pl.winSet = true;
}

void Listening::placeReset() {
  bool had = false;
  {
    std::lock_guard lock(app.mu);
    had = !pl.last.empty();
    pl.last.clear();
    // Refuses the rounds' marks until placeWindow records a new tune.
    pl.winSet = false;
  }
  if (had) app.emit(together({}));
}

// Drops the marks of members no longer in the list. The page hears of it when something was
// dropped, after app.mu is released.
void Listening::placeMembers(const std::vector<wire::Member>& list) {
  bool dropped = false;
  std::map<std::string, int64_t, std::less<>> copy;
  {
    std::lock_guard lock(app.mu);
    for (auto it = pl.last.begin(); it != pl.last.end();) {
      const bool in = std::any_of(list.begin(), list.end(),
                                  [&](const wire::Member& m) { return m.Id == it->first; });
      dropped |= !in;
      // erase returns the next entry, so the loop goes on without touching the one just removed.
      it = in ? std::next(it) : pl.last.erase(it);
    }
    copy = pl.last;
  }
  if (dropped) app.emit(together(copy));
}

}  // namespace palimbrosa::app
