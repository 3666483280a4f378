/*
 * Stamps log lines and passes each to a memory ring, a daily file and a callback. Note builds the
 * line outside the lock, stores and writes it under mu_, then calls the sink after letting go. A
 * background thread flushes the stdio buffer every 400 ms until Close clears file_ or the recorder
 * is destroyed. mu_ guards the ring, the file pointer and the sink. The file's helpers trim
 * Unicode space, format times and delete old logs.
 */
#include "app/core/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

namespace palimbrosa::app {

namespace fs = std::filesystem;

namespace detail {

// Tenths are cut, not rounded: 83456 ms gives "01:23.4". Minutes do not wrap into hours, so
// 7500000 ms gives "125:00.0".
std::string sinceStart(int64_t ms) {
  if (ms < 0) ms = 0;
  return fmt::format("{:02d}:{:02d}.{:d}", ms / 60000, (ms / 1000) % 60, (ms / 100) % 10);
}

namespace {

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at s[i] and its length; a broken sequence reads as one non-space byte.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 110 is two bytes, 1110 three, 11110 four. Zero marks
  // a continuation byte or an invalid lead.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The shifted mask keeps the lead byte's payload bits. For C2 A0, n is 2 and the mask 0x1F, so
  // C2 gives 2, and (2 << 6) | 0x20 is 0xA0, a no-break space.
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (t & 0x3F);
  }
  return {c, n};
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = decodeAt(s, start);
    if (!isSpace(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t i = end - 1;
    // Steps back over continuation bytes to a possible lead byte, at most four bytes from end, the
    // longest sequence decodeAt accepts.
    while (i > start && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
      i--;
    auto [c, n] = decodeAt(s, i);
    // The decoded character must finish exactly at end; otherwise the tail is a broken sequence,
    // which counts as text and stops the trimming.
    if (i + n != end || !isSpace(c)) break;
    end = i;
  }
  return s.substr(start, end - start);
}

std::string rfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff;
  std::string zone = "Z";
  if (off != 0) {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing so the hour and minute fields stay positive: -12600
    // seconds gives "-03:30".
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

}  // namespace detail

namespace {

// The wall-clock prefix of a file line: "19:22:47.031 ".
std::string wallPrefix() {
  // Seconds and milliseconds come from one clock reading; two readings could fall on either side
  // of a second.
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d} ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The local date is taken when the file is opened, so a session running past midnight stays in its
// first file. prune looks for the same prefix and suffix, so change them together.
std::string todaysFileName() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("palimbrosa-{:04d}-{:02d}-{:02d}.log", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

}  // namespace

std::shared_ptr<Recorder> Recorder::NewRecorder(const std::string& dir, int max,
                                                const mono::Clock* clock) {
  std::shared_ptr<Recorder> r(new Recorder(dir, max, clock));
  if (!dir.empty()) {
    r->open();
    prune(dir, 14);
  }
  return r;
}

// max is raised to at least 1 because the ring index is taken modulo max_. The ring is sized in
// the body because ring_ is declared, and so initialised, before max_.
Recorder::Recorder(std::string dir, int max, const mono::Clock* clock)
    : dir_(std::move(dir)),
      clock_(clock),
      t0_(clock ? clock->NowMs() : mono::NowMs()),
      max_(static_cast<size_t>(std::max(max, 1))) {
  ring_.resize(max_);
}

Recorder::~Recorder() {
  Close();
  flusher_ = {};  // joins before the members it uses go away
}

void Recorder::open() {
  std::error_code ec;
  // Permissions are set only when the folder was just created; an existing folder keeps its own.
  if (fs::create_directories(dir_, ec)) fs::permissions(dir_, fs::perms::owner_all, ec);
  std::string path = (fs::path(dir_) / todaysFileName()).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::FILE* f = ::fdopen(fd, "a");
  // A failed fdopen does not take over the descriptor, so it is closed here.
  if (!f) {
    ::close(fd);
    return;
  }
  // stdio owns the buffer; a write that fills it goes straight to the file.
  std::setvbuf(f, nullptr, _IOFBF, 4096);
  std::fprintf(f, "\n==== Palimbrosa for Linux session %s ====\n",
               detail::rfc3339(std::time(nullptr)).c_str());
  std::fflush(f);
  {
    std::lock_guard lock(mu_);
    file_ = f;
  }
  // Started only after file_ is set, since the flusher's loop ends as soon as it sees a null
  // file_.
  flusher_ = std::jthread([this](std::stop_token stop) { flusher(stop); });
}

void Recorder::flusher(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (file_) {
    // The wait releases mu_, so Note can run meanwhile. It ends on the timeout, on a stop request,
    // or when Close has cleared file_; only the timeout leads to another flush.
    tick_.wait_for(lock, stop, std::chrono::milliseconds(400), [this] { return file_ == nullptr; });
    if (stop.stop_requested() || !file_) return;
    std::fflush(file_);
  }
}

// Reads only members fixed at construction, so it needs no lock.
std::string Recorder::stamp(std::string_view channel, std::string_view text) const {
  int64_t now = clock_ ? clock_->NowMs() : mono::NowMs();
  std::string line = detail::sinceStart(now - t0_);
  line += "  ";
  line += channel;
  line += "  ";
  line += detail::trimSpace(text);
  return line;
}

void Recorder::Note(std::string_view channel, std::string_view text) {
  std::string line = stamp(channel, text);
  std::string prefix = wallPrefix();
  // The sink is copied under the lock and called after it, so it may call Tail or SetSink without
  // deadlocking. A call already under way can still reach a sink that SetSink has just replaced.
  Sink sink;
  {
    std::lock_guard lock(mu_);
    if (count_ < max_) {
      ring_[(head_ + count_) % max_] = line;
      count_++;
    } else {
      // When full, the oldest slot is overwritten and head_ moves on: with three slots and head_
      // 0, the fourth line goes into slot 0 and slot 1 becomes the oldest.
      ring_[head_] = line;
      head_ = (head_ + 1) % max_;
    }
    // A stream that failed once stays failed: later lines never reach the file.
    if (file_ && !std::ferror(file_)) {
      std::fwrite(prefix.data(), 1, prefix.size(), file_);
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fputc('\n', file_);
    }
    sink = sink_;
  }
  if (sink) sink(line);
}

std::vector<std::string> Recorder::Tail(int n) const {
  std::lock_guard lock(mu_);
  // A negative n gives an empty list. With three full slots, head_ 1 and n 2, i runs over 1 and 2
  // and reads slots 2 and 0, oldest first.
  size_t take = std::min(static_cast<size_t>(std::max(n, 0)), count_);
  std::vector<std::string> out;
  out.reserve(take);
  for (size_t i = count_ - take; i < count_; i++)
    out.push_back(ring_[(head_ + i) % max_]);
  return out;
}

void Recorder::Flush() {
  std::lock_guard lock(mu_);
  if (file_) std::fflush(file_);
}

// May be called again, as the destructor does: a null file_ skips the closing. The notify wakes
// the flusher so it leaves without waiting out its 400 ms.
void Recorder::Close() {
  {
    std::lock_guard lock(mu_);
    if (file_) {
      std::fflush(file_);
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  tick_.notify_all();
}

// An empty function turns the feed off, as Note tests the sink before calling it.
void Recorder::SetSink(Sink fn) {
  std::lock_guard lock(mu_);
  sink_ = std::move(fn);
}

void prune(const std::string& dir, int days) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // mktime accepts a day below 1 and normalises it: 5 March minus 14 is day -9, which becomes 19
  // February in a non-leap year. With tm_isdst at -1 it works out daylight saving for that date,
  // so the cutoff keeps the same time of day.
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  std::time_t cutoff = std::mktime(&tm);

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.size() <= 10 || !name.starts_with("palimbrosa-") || !name.ends_with(".log")) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    if (st.st_mtime < cutoff) fs::remove(entry.path(), ec);
  }
}

}  // namespace palimbrosa::app
