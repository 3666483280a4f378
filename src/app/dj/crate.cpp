// The crate and the DJ options: crate.json read once and rewritten whole on every change, the
// page's crate messages, adding files through the window's file dialog, removing them, the
// measures the page reports, and the "dj" message that shows the crate.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/core/jsontext.h"
#include "app/core/settings.h"
#include "app/core/shell.h"
#include "app/dj/dj.h"
#include "app/songs/playrun.h"
#include "app/timing/clock.h"
#include "filesrv/tags.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

// Wall-clock milliseconds since the Unix epoch. They are stored as a track's "added" time in
// crate.json, so they have to stay comparable across restarts, which a steady clock would not
// give.
seam<std::function<int64_t()>> djWallMs{[] {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
}};

// This hook and the next do nothing unless they are replaced.
seam<std::function<void(int64_t, const std::string&)>> djKickSeen{
    [](int64_t, const std::string&) {}};
seam<std::function<void()>> djAsideSeen{[] {}};

namespace {

constexpr const char* kStyles[] = {"cut", "fade", "bass", "echo"};

// An exact match, case included: "Fade" is not a style. Settings from the page that fail it are
// ignored, and stored ones are replaced by styleOrFade where they are shown.
bool okStyle(const std::string& s) {
  for (const char* k : kStyles)
    if (s == k) return true;
  return false;
}

bool okBeats(double b) {
  return b == 4 || b == 8 || b == 16;
}

// Halves up, to the given number of decimals.
double roundTo(double x, double scale) {
  // The scale is the power of ten, not the count of digits: 10 keeps one decimal, 1000 keeps
  // three. 127.96 with scale 10 becomes 1279.6, then 1280 after the half and the floor, then
  // 128.0.
  return std::floor(x * scale + 0.5) / scale;
}

// ---- crate.json, written field by field in the records' order ----

class crateWriter {
 public:
  void open() {
    out_ += '{';
    // One flag serves nested objects too: opening clears the way for a first key without a comma,
    // and closing resets the flag to false, because the enclosing object then has at least this
    // member behind it.
    first_ = true;
  }
  void close() {
    out_ += '}';
    first_ = false;
  }
  // Each member goes through here, so the comma rule lives in one place. The value must be written
  // right after it.
  void key(const char* k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += wire::Quote(k);
    out_ += ':';
  }
  void text(const char* k, const std::string& v, bool omitEmpty) {
    if (omitEmpty && v.empty()) return;
    key(k);
    out_ += wire::Quote(v);
  }
  void whole(const char* k, int64_t v, bool omitZero) {
    if (omitZero && v == 0) return;
    key(k);
    out_ += std::to_string(v);
  }
  // For tempo, beat length and confidence 0 means "not measured", so it is left out and reads back
  // as the record's default.
  void real(const char* k, double v) {
    if (v == 0) return;
    number(k, v);
  }
  // Writes 0 as well, for the page's rows, which show each measure. JSON has no NaN or infinity,
  // so such a value is written as 0 rather than spoiling the whole text.
  void number(const char* k, double v) {
    key(k);
    out_ += std::isfinite(v) ? wire::EncodeValue(wire::Value(v)).value_or("0") : "0";
  }
  void flag(const char* k, bool v, bool omitFalse) {
    if (omitFalse && !v) return;
    key(k);
    out_ += v ? "true" : "false";
  }
  void raw(const std::string& s) { out_ += s; }
  void comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // Moves the text out, so it is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
};

// The keys must stay the ones decodeCrate reads. Id, title, ext and size are written even when
// empty or zero; the rest is left out then, which keeps the record of an unmeasured track short.
void writeTrack(crateWriter& w, const djTrack& t) {
  w.open();
  w.text("id", t.Id, false);
  w.text("title", t.Title, false);
  w.text("artist", t.Artist, true);
  w.text("ext", t.Ext, false);
  w.whole("size", t.Size, false);
  w.whole("durMs", t.DurMs, true);
  w.real("bpm", t.Bpm);
  w.whole("firstMs", t.FirstMs, true);
  w.whole("lastMs", t.LastMs, true);
  w.whole("added", t.Added, true);
  w.flag("grid", t.Grid, true);
  w.whole("beatMs", t.BeatMs, true);
  w.real("beatPer", t.BeatPer);
  w.flag("keyOk", t.KeyOk, true);
  w.whole("key", t.Key, true);
  w.real("keyConf", t.KeyConf);
  w.close();
}

// The page's rows of the crate, as a JSON list: every measure present (0 when not measured), the
// grid and the key only when measured.
std::string crateRows(const std::vector<djTrack>& crate) {
  // The writer's comma flag covers object members only, so the list's brackets and the commas
  // between rows are written raw, with a flag of their own. encodeCrate builds its track list the
  // same way.
  crateWriter w;
  w.raw("[");
  bool first = true;
  for (const djTrack& t : crate) {
    if (!first) w.raw(",");
    first = false;
    w.open();
    w.text("id", t.Id, false);
    w.text("title", t.Title, false);
    w.text("artist", t.Artist, false);
    w.text("ext", t.Ext, false);
    w.whole("size", t.Size, false);
    w.whole("durMs", t.DurMs, false);
    w.number("bpm", t.Bpm);
    w.whole("firstMs", t.FirstMs, false);
    w.whole("lastMs", t.LastMs, false);
    w.text("url", djMediaUrl(t.Id, t.Ext), false);
    if (t.Grid) {
      w.whole("beatMs", t.BeatMs, false);
      w.number("beatPer", t.BeatPer);
    }
    if (t.KeyOk) {
      w.whole("key", t.Key, false);
      w.number("keyConf", t.KeyConf);
    }
    w.close();
  }
  w.raw("]");
  return w.take();
}

// ---- reading it back: every field of the right kind, or the file does not read ----

struct fieldReader {
  // A reference, not a copy: the decoded object must outlive the reader.
  const wire::Object& o;
  std::string where;
  std::string error;

  // A null value counts as a missing one, so the field keeps the default it had in the record.
  const wire::Value* at(const char* k) {
    auto it = o.find(k);
    return it == o.end() || it->second.isNull() ? nullptr : &it->second;
  }
  // Keeps the first error only. The readers below carry on after it, so a caller reads all its
  // fields and checks error once at the end.
  bool wrong(const char* k, const char* kind) {
    if (error.empty()) error = where + k + " is not " + kind;
    return false;
  }
  // Checked before the conversions, so a quoted number such as "12" is refused as the wrong kind
  // instead of being converted.
  static bool isNumber(const wire::Value& v) {
    switch (v.kind()) {
      case wire::Value::Kind::Int:
      case wire::Value::Kind::Uint:
      case wire::Value::Kind::Double:
      case wire::Value::Kind::Float:
      case wire::Value::Kind::NumberText:
        return true;
      default:
        return false;
    }
  }
  void text(const char* k, std::string& out) {
    const wire::Value* v = at(k);
    if (!v) return;
    if (v->kind() != wire::Value::Kind::Text) return (void)wrong(k, "a text");
    out = v->text();
  }
  void whole(const char* k, int64_t& out) {
    const wire::Value* v = at(k);
    if (!v) return;
    std::optional<int64_t> n = isNumber(*v) ? wire::toInt64(*v) : std::nullopt;
    if (!n) return (void)wrong(k, "a whole number");
    out = *n;
  }
  void whole(const char* k, int& out) {
    // Starting from the current value leaves a missing field unchanged. A value such as 3000000000
    // reads as a whole number but does not fit an int, so it is an error rather than a wrapped
    // number.
    int64_t n = out;
    whole(k, n);
    if (n < INT32_MIN || n > INT32_MAX) return (void)wrong(k, "a whole number");
    out = static_cast<int>(n);
  }
  void real(const char* k, double& out) {
    const wire::Value* v = at(k);
    if (!v) return;
    std::optional<double> n = isNumber(*v) ? wire::toFloat(*v) : std::nullopt;
    if (!n) return (void)wrong(k, "a number");
    // A number past a double's range (a hand edit) reads as the zero the writer gives it, so no
    // track takes an endless tempo into the mix's sums.
    out = std::isfinite(*n) ? *n : 0;
  }
  void flag(const char* k, bool& out) {
    const wire::Value* v = at(k);
    if (!v) return;
    if (v->kind() != wire::Value::Kind::Bool) return (void)wrong(k, "true or false");
    out = v->asBool();
  }
};

std::string readWhole(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return "";
  std::stringstream s;
  s << in.rdbuf();
  // Only a real read error clears ok. An empty file counts as read: copying nothing sets the fail
  // bit on the string stream, not on the file.
  ok = !in.bad();
  return s.str();
}

// A regular file's name ends as an interrupted add or copy leaves it.
void cleanLeftovers(const std::string& dir) {
  // Runs inside djInit with djr.mu held. Adding files goes through djInit first, so no add of this
  // run can have a half-written file here yet. A folder that does not open is left alone.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!name.ends_with(".part") && !name.ends_with(".dl")) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat looks at the entry itself: a symbolic link or a folder with such a name is not a
    // regular file and stays.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

// The last element of a path.
std::string fileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Gives a usable style for display and log. An empty or unknown stored one reads as "fade", while
// the stored text itself stays as it was.
std::string styleOrFade(const std::string& style) {
  return okStyle(style) ? style : "fade";
}

// The same for the length: 0 (never chosen) and 12 both read as 8, while 4, 8 and 16 pass through.
int64_t beatsOrEight(int64_t beats) {
  return okBeats(static_cast<double>(beats)) ? beats : 8;
}

// The inverse of decodeCrate. The first three options are written even when false; auto-mix, style
// and beats are left out at false, empty or 0 and then come back as the record's defaults.
std::string encodeCrate(const djFile& f) {
  crateWriter w;
  w.open();
  w.whole("v", 1, false);
  w.key("opts");
  w.open();
  w.flag("shuffle", f.Opts.Shuffle, false);
  w.flag("loop", f.Opts.Loop, false);
  w.flag("skip", f.Opts.Skip, false);
  w.flag("automix", f.Opts.AutoMix, true);
  w.text("xstyle", f.Opts.XStyle, true);
  w.whole("xbeats", f.Opts.XBeats, true);
  w.close();
  w.key("tracks");
  w.raw("[");
  bool first = true;
  for (const djTrack& t : f.Tracks) {
    if (!first) w.raw(",");
    first = false;
    writeTrack(w, t);
  }
  w.raw("]");
  w.close();
  return w.take();
}

// All or nothing: one field of the wrong kind fails the whole text, naming the track and the
// field, and djInit then sets the file aside. Ids, lengths and the crate's size are not judged
// here but in djInit.
base::Result<djFile> decodeCrate(std::string_view text) {
  base::Result<wire::Object> o = wire::Decode(text);
  if (!o.ok()) return base::Fail(o.error());
  djFile f;
  fieldReader top{*o, "", ""};
  if (const wire::Value* opts = top.at("opts")) {
    if (!opts->isObject()) return base::Fail("opts is not an object");
    fieldReader r{opts->object(), "opts: ", ""};
    r.flag("shuffle", f.Opts.Shuffle);
    r.flag("loop", f.Opts.Loop);
    r.flag("skip", f.Opts.Skip);
    r.flag("automix", f.Opts.AutoMix);
    r.text("xstyle", f.Opts.XStyle);
    r.whole("xbeats", f.Opts.XBeats);
    if (!r.error.empty()) return base::Fail(r.error);
  }
  if (const wire::Value* tracks = top.at("tracks")) {
    if (!tracks->isList()) return base::Fail("tracks is not a list");
    int n = 0;
    for (const wire::Value& v : tracks->list()) {
      // Counted before the null check, so the number in an error is the entry's place in the file,
      // starting from 1.
      n++;
      if (v.isNull()) {
        // A null entry becomes an empty record instead of an error; it is left to djInit's id
        // check.
        f.Tracks.emplace_back();
        continue;
      }
      if (!v.isObject()) return base::Fail(fmt::format("track {} is not an object", n));
      djTrack t;
      fieldReader r{v.object(), fmt::format("track {}: ", n), ""};
      r.text("id", t.Id);
      r.text("title", t.Title);
      r.text("artist", t.Artist);
      r.text("ext", t.Ext);
      r.whole("size", t.Size);
      r.whole("durMs", t.DurMs);
      r.real("bpm", t.Bpm);
      r.whole("firstMs", t.FirstMs);
      r.whole("lastMs", t.LastMs);
      r.whole("added", t.Added);
      r.flag("grid", t.Grid);
      r.whole("beatMs", t.BeatMs);
      r.real("beatPer", t.BeatPer);
      r.flag("keyOk", t.KeyOk);
      r.whole("key", t.Key);
      r.real("keyConf", t.KeyConf);
      if (!r.error.empty()) return base::Fail(r.error);
      f.Tracks.push_back(std::move(t));
    }
  }
  return f;
}

std::string MediaDir(const std::string& dataDir) {
  const std::string dir = dataDir + "/media";
  std::error_code ec;
  // The error code is there so that a failure does not throw. The path is returned either way, and
  // the mode is set again on a folder that already existed, limiting it to its owner.
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// The kind is the extension without its dot: an id "ab12" of kind "mp3" ends in "/ab12.mp3".
std::string djMediaUrl(const std::string& id, const std::string& kind) {
  return "https://" + std::string(kMediaHost) + "/" + id + "." + kind;
}

std::string djTrackName(const djTrack& t) {
  return t.Artist.empty() ? t.Title : t.Artist + " – " + t.Title;
}

// ---- the start ----

djRun& Dj::djInit() {
  // The DJ state is set up on first use, and the methods here reach it through this call. The lock
  // is held for the whole setup, so a second caller waits and then finds it complete.
  std::lock_guard lock(djr.mu);
  if (djr.inited) return djr;
  djr.inited = true;
  const std::string& settingsPath = app.settings->path();
  const size_t slash = settingsPath.find_last_of('/');
  // The crate lives beside the settings file: with settings at "/x/settings.json" the folder is
  // "/x". A path without a slash falls back to the App's data folder.
  djr.dir = slash == std::string::npos ? DataDir() : settingsPath.substr(0, slash);
  const std::string media = MediaDir(djr.dir);
  djr.cache = std::make_unique<filesrv::Cache>(media, djCacheCapBytes.load());
  {
    // Taken while djr.mu is held, so the order is mu before srvMu; code that took them the other
    // way round could deadlock with this.
    std::lock_guard srvLock(djr.srvMu);
    djr.srv = std::make_shared<filesrv::Server>();
  }
  djr.pctx = std::make_shared<djContext>();
  // Ties the play context to the DJ's own stop: when djr.ctx stops, so does pctx. The copied stop
  // source shares its state with pctx->src, so stopping the copy stops the original.
  djr.pctx->link.emplace(djr.ctx.get_token(),
                         [src = djr.pctx->src]() mutable { src.request_stop(); });
  djr.endedSeq = -1;
  cleanLeftovers(media);

  const std::string path = djr.dir + "/crate.json";
  bool read = false;
  const std::string text = readWhole(path, read);
  // Without a readable crate.json the crate starts empty and the options keep their defaults.
  if (!read) return djr;
  base::Result<djFile> f = decodeCrate(text);
  if (!f.ok()) {
    // Moved aside before anything can save, because the next djSaveLocked would write over the
    // text that did not read. An earlier crate.json.bad is replaced.
    std::rename(path.c_str(), (path + ".bad").c_str());
    app.rec->Note("WARN", "🎧 crate.json did not read (" + f.error() +
                              "): kept as crate.json.bad, the crate starts empty");
    return djr;
  }
  djr.opts = f->Opts;
  for (djTrack& t : f->Tracks) {
    // The limits are applied again because the file may have been edited by hand. Entries with a
    // bad id are skipped before they count, so the first kCrateMax usable tracks stay, in the
    // file's order.
    if (djr.crate.size() >= kCrateMax) break;
    if (!filesrv::OkId(t.Id)) continue;
    t.Title = wire::Text(t.Title, kCrateTitleMax);
    t.Artist = wire::Text(t.Artist, kCrateArtistMax);
    djr.crate.push_back(std::move(t));
  }
  return djr;
}

// Asks without starting anything: unlike djInit it makes no folder, cache or server.
bool Dj::djStarted() {
  std::lock_guard lock(djr.mu);
  return djr.inited;
}

// The caller holds r.mu, so saves happen in the order of the changes and each one writes a
// consistent crate. A failed save is only logged: the change stays in memory, and the next save
// writes the whole crate again.
void Dj::djSaveLocked(djRun& r) {
  // Every change of the crate is saved: its rows for the page are made again.
  r.rowsFresh = false;
  const std::string text = encodeCrate(djFile{r.opts, r.crate});
  base::Status saved = writeFileAtomically(r.dir + "/crate.json", text);
  if (!saved.ok()) app.rec->Note("WARN", "🎧 the crate could not be saved: " + saved.error());
}

// ---- the page's messages ----

void Dj::djMessage(const std::string& name, const wire::Object& m) {
  if (name == "djOpen") {
    djEmit();
  } else if (name == "djOpts") {
    djSetOpts(m);
  } else if (name == "djAddFiles") {
    djAddFiles(m);
  } else if (name == "djRemove") {
    djRemove(m);
  } else if (name == "djScan") {
    djScanned(m);
  } else if (name == "djPlay") {
    // Ids from the page are cut to 64 units before they are used; one that names no song is for
    // the called method to deal with.
    djPlayId(wire::Text(wire::OptString(&m, "id", ""), 64));
  } else if (name == "djQueue") {
    djQueueIds({wire::Text(wire::OptString(&m, "id", ""), 64)});
  } else if (name == "djQueueAll") {
    djQueueAll();
  }
}

std::optional<djTrack> Dj::djTrackOf(const std::string& id) {
  djRun& r = djInit();
  std::lock_guard lock(r.mu);
  // Returns a copy made under the lock: trackLocked's pointer is into the crate, which an add or a
  // remove can move as soon as the lock is released.
  if (const djTrack* t = r.trackLocked(id)) return *t;
  return std::nullopt;
}

std::optional<djGrid> Dj::djGridOf(const std::string& id) {
  djRun& r = djInit();
  std::lock_guard lock(r.mu);
  // The crate's own record comes first, even when it has no measures yet. The separate grids hold
  // measures for songs that are not in the crate, as djScanned stores them.
  if (const djTrack* t = r.trackLocked(id)) {
    return djGrid{t->DurMs,  t->FirstMs, t->LastMs, t->Bpm, t->Grid,
                  t->BeatMs, t->BeatPer, t->KeyOk,  t->Key, t->KeyConf};
  }
  auto it = r.grids.find(id);
  if (it == r.grids.end()) return std::nullopt;
  return it->second;
}

void Dj::djSetOpts(const wire::Object& m) {
  djRun& r = djInit();
  djOpts was, now;
  {
    std::lock_guard lock(r.mu);
    was = r.opts;
    now = was;
    // Changes only what the message names: a missing key, or a value that does not read as true or
    // false, leaves the option as it was.
    auto flag = [&](const char* key, bool& out) {
      auto it = m.find(key);
      if (it == m.end()) return;
      if (std::optional<bool> b = wire::toBool(it->second)) out = *b;
    };
    flag("shuffle", now.Shuffle);
    flag("loop", now.Loop);
    flag("skip", now.Skip);
    flag("automix", now.AutoMix);
    if (auto it = m.find("xstyle"); it != m.end()) {
      std::optional<std::string> s = wire::toString(it->second);
      if (s && okStyle(*s)) now.XStyle = *s;
    }
    if (auto it = m.find("xbeats"); it != m.end()) {
      std::optional<double> b = wire::toFloat(it->second);
      // Checked as a double before the cast, so 8.5 is refused instead of being cut down to 8.
      if (b && okBeats(*b)) now.XBeats = static_cast<int64_t>(*b);
    }
    r.opts = now;
    djSaveLocked(r);
  }
  auto tf = [](bool b) { return b ? "true" : "false"; };
  app.rec->Note("HUMAN",
                fmt::format("🎧 DJ options: shuffle {}, loop the crate {}, skip the silence "
                            "{}, 🤖 auto-mix {}, the mix's transition {} over {} beats",
                            tf(now.Shuffle), tf(now.Loop), tf(now.Skip), tf(now.AutoMix),
                            styleOrFade(now.XStyle), beatsOrEight(now.XBeats)));
  djEmit();
  // Switching auto-mix on or off lifts the planner's standing aside. A new style or length does
  // not, though it does kick the planner so that it can plan with the new transition.
  if (now.AutoMix != was.AutoMix) asideOff();
  if (now.AutoMix != was.AutoMix || now.XStyle != was.XStyle || now.XBeats != was.XBeats)
    djAutoKickIn(150, "the DJ options");
}

void Dj::djRemove(const wire::Object& m) {
  djRun& r = djInit();
  const std::string id = wire::OptString(&m, "id", "");
  {
    std::lock_guard lock(r.mu);
    for (auto it = r.crate.begin(); it != r.crate.end(); ++it) {
      if (it->Id != id) continue;
      r.crate.erase(it);
      djSaveLocked(r);
      // The erase invalidates the iterator, so the loop must end here. With an unknown id nothing
      // is saved, but the page is still shown the crate.
      break;
    }
  }
  djEmit();
}

void Dj::djAddFiles(const wire::Object& m) {
  const std::string title = wire::Text(wire::OptString(&m, "title", "Add music"), 80);
  std::shared_ptr<Shell> shell = app.sh();
  // The file dialog is an optional ability of the shell; one without it, or no shell at all, gets
  // a toast instead.
  auto* picker = dynamic_cast<DjPicker*>(shell.get());
  if (!picker) {
    app.toastKey("DJ_NO_DIALOG", {{"n", 0}, {"name", ""}});
    return;
  }
  picker->PickAudioFiles(title, [this](std::vector<std::string> paths, PickError err) {
    // A dialog is already open, so a second request ends without a toast.
    if (err.PickerBusy()) return;
    if (err.failed()) {
      app.rec->Note("WARN", "🎧 the file dialog failed: " + err.Error());
      app.toastKey(err.TooMany() ? "DJ_TOO_MANY" : "DJ_NO_DIALOG", {{"n", 0}, {"name", ""}});
      return;
    }
    if (paths.empty()) return;
    // Copying and reading tags can take long, so the dialog's callback only hands the paths to a
    // task.
    app.task("the DJ crate", [this, paths = std::move(paths)] { djAddPaths(paths); });
  });
}

void Dj::djAddPaths(const std::vector<std::string>& paths) {
  djRun& r = djInit();
  // Held for the whole batch, so batches run one after the other and none can take the last free
  // place between another's size check and its push. r.mu is taken only briefly, which leaves the
  // crate usable during the copying.
  std::lock_guard batch(r.addMu);
  struct refusal {
    std::string key;
    std::string name;
  };
  int already = 0;
  std::vector<refusal> refused;
  std::vector<djTrack> added;
  for (const std::string& path : paths) {
    {
      std::lock_guard lock(r.mu);
      if (r.crate.size() >= kCrateMax) {
        refused.push_back({"DJ_FULL", ""});
        // One DJ_FULL stands for all the remaining paths. The check comes before the copy, so a
        // full crate does not store files it cannot list.
        break;
      }
    }
    filesrv::Outcome<filesrv::Stored> got = r.cache->AddFile(path);
    if (!got.ok()) {
      const std::string name = fileName(path);
      refused.push_back({got.fault() == filesrv::Fault::kNotMusic ? "DJ_NOT_MUSIC"
                         : got.fault() == filesrv::Fault::kTooBig ? "DJ_TOO_BIG"
                                                                  : "DJ_NOT_ADDED",
                         name});
      app.rec->Note("PARTY",
                    "🎧 not added to the crate: " + wire::Text(name, 80) + " — " + got.error());
      continue;
    }
    const filesrv::Titles tags = filesrv::ReadTags(got->path, path);
    djTrack t;
    t.Id = got->id;
    t.Title = tags.title.empty() ? "Song" : tags.title;
    t.Artist = tags.artist;
    t.Ext = got->kind;
    t.Size = got->size;
    t.Added = djWallMs();
    bool fresh = true;
    {
      std::lock_guard lock(r.mu);
      // The id comes from the stored file, so whether a song is new can be told only after
      // AddFile.
      for (const djTrack& have : r.crate)
        fresh = fresh && have.Id != t.Id;
      if (fresh) {
        r.crate.push_back(t);
        djSaveLocked(r);
      }
    }
    if (!fresh) {
      already++;
      continue;
    }
    added.push_back(t);
    app.rec->Note("PARTY", fmt::format("🎧 added to the crate: {} ({}, {} KB)",
                                       wire::Text(djTrackName(t), 80), t.Ext, t.Size / 1024));
  }
  djEvict();
  djEmit();
  for (const djTrack& t : added)
    djEmitUrl(t.Id, t.Ext);
  // One toast sums up the good news: the count of added songs, or that they were there already if
  // nothing was added or refused. Refusals follow one by one, three at most, so a large bad
  // selection does not flood the page.
  if (!added.empty()) {
    app.toastKey("DJ_ADDED", {{"n", static_cast<int64_t>(added.size())}, {"name", ""}});
  } else if (already > 0 && refused.empty()) {
    app.toastKey("DJ_ALREADY", {{"n", already}, {"name", ""}});
  }
  for (size_t i = 0; i < refused.size() && i < 3; i++) {
    app.toastKey(refused[i].key,
                 {{"n", static_cast<int64_t>(kCrateMax)}, {"name", refused[i].name}});
  }
}

// The page measures a song and reports it here. Without a plausible length the report is dropped
// whole; the other values are repaired or cleared one by one.
void Dj::djScanned(const wire::Object& m) {
  const std::string id = wire::OptString(&m, "id", "");
  const int64_t dur = wire::OptInt64(&m, "durMs", 0);
  if (dur < 1 || dur > kSongLenMaxMs) return;
  int64_t first = wire::OptInt64(&m, "firstMs", 0);
  if (first < 0 || first >= dur) first = 0;
  int64_t last = wire::OptInt64(&m, "lastMs", 0);
  // Keeps 0 <= first < last <= dur. With a length of 200000, first 500 and last missing (0), last
  // becomes 200000.
  if (last <= first || last > dur) last = dur;
  double bpm = wire::OptFloat(&m, "bpm", 0);
  // Written as a negated range so that a NaN, which fails both comparisons, also becomes 0.
  if (!(bpm >= 40 && bpm <= 250)) bpm = 0;
  const int64_t beatMs = wire::OptInt64(&m, "beatMs", -1);
  const double beatPer = wire::OptFloat(&m, "beatPer", 0);
  // The beat limits match the tempo's: 60000 / 240 is 250 and 60000 / 1500 is 40. A tempo of 128
  // with 468.75 per beat passes if the first beat lies inside the song; a missing beatMs reads as
  // -1 and fails.
  const bool grid = bpm > 0 && beatPer >= 240 && beatPer <= 1500 && beatMs >= 0 && beatMs < dur;
  const int64_t key = wire::OptInt64(&m, "key", -2);
  const double conf = wire::OptFloat(&m, "keyConf", 0);
  // A missing key reads as -2 and counts as not measured. -1 is accepted as a measured result
  // without a key, and its confidence is then stored as 0.
  const bool keyOk = key >= -1 && key <= 23 && conf >= 0 && conf <= 1;

  djGrid g;
  g.durMs = dur;
  g.firstMs = first;
  g.lastMs = last;
  g.bpm = bpm;
  g.grid = grid;
  g.beatMs = grid ? beatMs : 0;
  g.beatPer = grid ? roundTo(beatPer, 1000) : 0;
  g.keyOk = keyOk;
  g.key = keyOk ? static_cast<int>(key) : 0;
  g.keyConf = keyOk && key >= 0 ? roundTo(conf, 1000) : 0;

  djRun& r = djInit();
  bool inCrate = false;
  {
    std::lock_guard lock(r.mu);
    // A crate track takes the measures into its own record and is saved. Songs outside the crate
    // go to the in-memory grids, which crate.json does not hold.
    if (djTrack* t = r.trackLocked(id)) {
      t->DurMs = g.durMs;
      t->FirstMs = g.firstMs;
      t->LastMs = g.lastMs;
      t->Bpm = roundTo(g.bpm, 10);
      t->Grid = g.grid;
      t->BeatMs = g.beatMs;
      t->BeatPer = g.beatPer;
      t->KeyOk = g.keyOk;
      t->Key = g.key;
      t->KeyConf = g.keyConf;
      inCrate = true;
      djSaveLocked(r);
    } else if (filesrv::OkId(id)) {
      // The id joins the order list only the first time, so list and map hold the same ids and a
      // repeated report does not renew a song's place. Past kGridsMax the earliest reported one
      // goes first.
      if (r.grids.find(id) == r.grids.end()) r.gridOrd.push_back(id);
      r.grids[id] = g;
      while (r.grids.size() > kGridsMax) {
        r.grids.erase(r.gridOrd.front());
        r.gridOrd.pop_front();
      }
    }
  }
  if (inCrate) djEmit();
  // Measures for a song can change where a mix may fall, so the planner looks again, whether the
  // song is in the crate or not.
  djAutoKickIn(150, "a song's grid");
}

void Dj::djEmit() {
  const karSnapshot p = app.karSnap();
  djRun& r = djInit();
  std::string rows;
  djOpts o;
  {
    std::lock_guard lock(r.mu);
    // The rows are built again only after djSaveLocked marked them stale. They are copied together
    // with the options under one lock, so a message shows both from the same moment.
    if (!r.rowsFresh) {
      r.rowsText = crateRows(r.crate);
      r.rowsFresh = true;
    }
    rows = r.rowsText;
    o = r.opts;
  }
  const bool hosting = p.role == 1;
  std::string text = wire::Encode({{"m", "dj"},
                                   {"opts", wire::Object{{"shuffle", o.Shuffle},
                                                         {"loop", o.Loop},
                                                         {"skip", o.Skip},
                                                         {"automix", o.AutoMix},
                                                         {"xstyle", styleOrFade(o.XStyle)},
                                                         {"xbeats", beatsOrEight(o.XBeats)}}},
                                   {"host", hosting},
                                   {"deck", hosting || p.isDeck},
                                   {"inParty", p.inParty},
                                   {"max", static_cast<int64_t>(kCrateMax)}});
  // The rows are kept as text between changes: the crate goes to the page whole, and building
  // and encoding 300 rows for every message would cost milliseconds. "crate" is the first key in
  // the encoder's byte order.
  text.insert(1, "\"crate\":" + rows + ",");
  if (std::shared_ptr<Sender> s = app.sender()) s->Send(htmlEscape(text));
}

}  // namespace palimbrosa::app
