/*
 * Turns one line of text at a time into mono 16-bit samples on a detached speech thread. Speak
 * queues a job and waits on the shared condition variable, first for the thread to take it and
 * then for the answer; the thread picks a voice, lets the platform render the text and reads the
 * returned bytes as samples. One mutex guards the queue, the quit, done and stuck flags and the
 * job's changing fields; a second one guards the note callback. An overdue answer sets the stuck
 * flag, after which new lines fail without being queued.
 */
#include "stagevoice/speechengine.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace palimbrosa::stagevoice {

bool voiceInfo::speaks(std::string_view code) const {
  return std::find(langs.begin(), langs.end(), code) != langs.end();
}

namespace {

std::string_view tableCode(std::string_view code) {
  for (std::string_view c : kLanguages)
    if (c == code) return c;
  return "en";
}

// Whether a language name of a voice is for a page code: itself, or a dialect of it.
bool nameSpeaks(std::string_view name, std::string_view code) {
  // The '-' after the prefix keeps a longer word from passing for a code: "en-gb" counts as "en",
  // "eng" does not.
  auto isOrDialect = [&](std::string_view base) {
    return name == base ||
           (name.size() > base.size() && name.starts_with(base) && name[base.size()] == '-');
  };
  return isOrDialect(code) || (code == "zh" && isOrDialect("cmn"));
}

// The caller must have checked that four bytes are there. Each is widened to unsigned before its
// shift, so a high top byte cannot reach a sign bit; hex 22 56 00 00 gives 22050.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}

}  // namespace

std::vector<std::string> voiceLanguages(std::string_view list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < list.size() && list[at] != 0) {
    const size_t nameAt = at + 1;
    size_t end = list.find('\0', nameAt);
    // A last name without its NUL runs to the end of the list; at then lands past the end and the
    // loop stops.
    if (end == std::string_view::npos) end = list.size();
    const std::string_view name = list.substr(nameAt, end - nameAt);
    for (std::string_view code : kLanguages)
      if (nameSpeaks(name, code) && std::find(out.begin(), out.end(), code) == out.end())
        out.emplace_back(code);
    at = end + 1;
  }
  return out;
}

// Tries the default voice, then the list in order, for the wanted code, and repeats both steps for
// English. With a French default and a Thai voice as the whole list, "th" gives {0, true}, while
// "ja" finds neither Japanese nor English and gives {-1, false}.
picked pickVoice(const voiceInfo& def, const std::vector<voiceInfo>& voices,
                 std::string_view code) {
  const std::string_view want = tableCode(code);
  auto firstSpeaking = [&](std::string_view c) {
    for (size_t i = 0; i < voices.size(); i++)
      if (voices[i].speaks(c)) return int(i);
    return -2;
  };
  if (def.speaks(want)) return {-1, true};
  if (int i = firstSpeaking(want); i >= 0) return {i, true};
  if (def.speaks("en")) return {-1, false};
  if (int i = firstSpeaking("en"); i >= 0) return {i, false};
  return {-1, false};
}

base::Result<wavBlock> wavData(std::span<const uint8_t> bytes) {
  wavBlock w;
  bool haveFmt = false;
  size_t at = 12;
  while (bytes.size() >= at + 8) {
    const std::string_view id(reinterpret_cast<const char*>(bytes.data() + at), 4);
    // A chunk that claims more than is there is cut to what remains, so the body stays inside
    // bytes. The loop condition keeps the subtraction from wrapping.
    const size_t size = std::min<size_t>(le32(bytes, at + 4), bytes.size() - at - 8);
    const std::span<const uint8_t> body = bytes.subspan(at + 8, size);
    if (id == "fmt ") {
      if (size < 16) break;
      const uint16_t tag = le16(body, 0);
      if (tag != 1 && tag != 0xFFFE) break;
      w.channels = le16(body, 2);
      w.rate = int(le32(body, 4));
      w.bits = le16(body, 14);
      haveFmt = true;
    } else if (id == "data") {
      if (!haveFmt) break;
      w.data = body;
      return w;
    }
    // Chunks are padded to an even length: a body of 5 bytes moves at by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return base::Fail(std::string(kBadForm));
}

base::Result<pcmAudio> pcmFrom(std::span<const uint8_t> bytes, int rate, int channels, int bits) {
  if (bytes.size() >= 12 &&
      std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) == "RIFF" &&
      std::string_view(reinterpret_cast<const char*>(bytes.data() + 8), 4) == "WAVE") {
    base::Result<wavBlock> w = wavData(bytes);
    if (!w.ok()) return base::Fail(w.error());
    // The file's own header outranks the form passed in, and the checks below then run on the
    // header's values.
    bytes = w->data;
    rate = w->rate;
    channels = w->channels;
    bits = w->bits;
  }
  if (bits != 16 || rate <= 0 || (channels != 1 && channels != 2))
    return base::Fail(std::string(kBadForm));
  // Longer audio is cut, not refused. The cut comes before the frame count, so the sample buffer
  // is bounded too.
  bytes = bytes.first(std::min(bytes.size(), kMaxAudioBytes));
  const size_t frames = bytes.size() / (2 * size_t(channels));
  pcmAudio a;
  a.rate = rate;
  a.samples.resize(frames);
  for (size_t i = 0; i < frames; i++) {
    const size_t at = i * 2 * size_t(channels);
    const int32_t left = int16_t(le16(bytes, at));
    // The sum is taken in 32 bits, where two 16-bit samples cannot overflow, and halving brings it
    // back into range: 32767 and 32767 give 32767.
    a.samples[i] =
        channels == 1 ? int16_t(left) : int16_t((left + int16_t(le16(bytes, at + 2))) / 2);
  }
  return a;
}

std::string durationText(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}s", double(ms) / 1000);
}

namespace {

// Shared by the caller, the queue and the speech thread, so the thread can still write its answer
// after the caller has given up.
struct lineJob {
  std::string text, textEn, lang;
  bool taken = false;
  std::optional<base::Result<Speech>> answer;  // a late answer lands here and is dropped with it
};

// What the callers and the speech thread share, all under mu. The thread keeps its own reference,
// so a given-up thread outlives its engine harmlessly.
struct speechShared {
  EngineConfig cfg;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<lineJob>> offered;
  bool quit = false;
  bool done = false;
  bool stuck = false;
  bool stuckNoted = false;
  // The note callback reaches into its owner, which may be gone once the engine is closed: a
  // detached thread still opening the synthesiser must not note into it then.
  std::mutex noteMu;
  bool closed = false;
};

// The callback runs with noteMu held, so Close waits for a note in progress and none begins after
// it. The callback must therefore not call Close itself, as the mutex is not recursive.
void noteOn(speechShared& s, const std::string& line) {
  std::lock_guard lk(s.noteMu);
  if (!s.closed && s.cfg.note) s.cfg.note(line);
}

base::Result<Speech> speakOn(Platform& p, const voiceInfo& def,
                             const std::vector<voiceInfo>& voices, const lineJob& job) {
  const picked pick = pickVoice(def, voices, job.lang);
  const voiceInfo& voice = pick.index < 0 ? def : voices[size_t(pick.index)];
  // When no voice speaks the language, the English text is said instead; an empty English text
  // leaves the original.
  std::string text = !pick.matched && !job.textEn.empty() ? job.textEn : job.text;
  std::erase(text, '\0');
  base::Result<rendered> r = p.Render(voice, text);
  if (!r.ok()) return base::Fail(r.error());
  if (r->bytes.empty()) return base::Fail(std::string(kSaidNothing));
  base::Result<pcmAudio> a = pcmFrom(r->bytes, r->rate, r->channels, r->bits);
  if (!a.ok()) return base::Fail(a.error());
  Speech sp;
  sp.PCM = std::move(a->samples);
  sp.Rate = a->rate;
  sp.Lang = pick.matched ? std::string(tableCode(job.lang)) : "en";
  sp.Voice = voice.name;
  return sp;
}

std::string voiceList(const std::vector<voiceInfo>& voices) {
  std::string out;
  for (const voiceInfo& v : voices) {
    if (!out.empty()) out += ", ";
    out += v.name + " (" + (v.langs.empty() ? "" : v.langs.front()) + ")";
  }
  return out;
}

// Opens the platform once, then serves jobs in order until quit. Each way out goes through finish,
// so callers still waiting are woken and get kNoEngine rather than sitting out their limit.
void runSpeech(const std::shared_ptr<speechShared>& s) {
  auto finish = [&] {
    std::lock_guard lk(s->mu);
    s->done = true;
    s->cv.notify_all();
  };
  std::unique_ptr<Platform> p = s->cfg.platform ? s->cfg.platform() : nullptr;
  if (!p) {
    noteOn(*s, "🎤 stage voice: " + s->cfg.facility + " would not start (no synthesiser here)");
    return finish();
  }
  voiceInfo def;
  base::Result<std::vector<voiceInfo>> opened = p->Open(def);
  if (!opened.ok()) {
    noteOn(*s, "🎤 stage voice: " + s->cfg.facility + " would not start (" + opened.error() + ")");
    return finish();
  }
  const std::vector<voiceInfo>& voices = *opened;
  noteOn(*s, fmt::format("🎤 stage voice: the speech engine ({}) is ready — {} voice(s): {}; the "
                         "default {}",
                         s->cfg.facility, voices.size(), voiceList(voices), def.name));
  for (;;) {
    std::shared_ptr<lineJob> job;
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->quit || !s->offered.empty(); });
      if (s->quit) break;
      job = s->offered.front();
      s->offered.pop_front();
      job->taken = true;
      s->cv.notify_all();
    }
    base::Result<Speech> r = speakOn(*p, def, voices, *job);
    std::lock_guard lk(s->mu);
    job->answer.emplace(std::move(r));
    s->cv.notify_all();
  }
  p->End();
  finish();
}

class speechEngine : public Engine {
 public:
  explicit speechEngine(EngineConfig cfg) : s(std::make_shared<speechShared>()) {
    s->cfg = std::move(cfg);
  }
  ~speechEngine() override { Close(); }

  void Warm() override {
    std::call_once(started, [this] { std::thread([s = s] { runSpeech(s); }).detach(); });
  }

  // Does not wait for the thread: a line being rendered is finished first, and quit is seen at the
  // next wait. The two locks are taken in turn, never nested.
  void Close() override {
    {
      std::lock_guard lk(s->noteMu);
      s->closed = true;
    }
    std::lock_guard lk(s->mu);
    s->quit = true;
    s->cv.notify_all();
  }

  base::Result<Speech> Speak(const std::string& text, const std::string& textEn,
                             const std::string& lang) override {
    Warm();
    {
      std::lock_guard lk(s->mu);
      if (s->stuck) return base::Fail(std::string(kStuck));
    }
    auto job = std::make_shared<lineJob>();
    job->text = text;
    job->textEn = textEn;
    job->lang = lang;
    base::Result<Speech> r = handOff(job);
    if (!r.ok() && r.error() == kStuck) setStuck();
    return r;
  }

 private:
  base::Result<Speech> handOff(const std::shared_ptr<lineJob>& job) {
    std::unique_lock lk(s->mu);
    if (s->done) return base::Fail(std::string(kNoEngine));
    s->offered.push_back(job);
    s->cv.notify_all();
    // This wait also covers the platform's opening and the lines ahead in the queue.
    if (!s->cv.wait_for(lk, s->cfg.limit, [&] { return job->taken || s->done; })) {
      std::erase(s->offered, job);
      return base::Fail(std::string(kNotReady));
    }
    if (!job->taken) {
      std::erase(s->offered, job);
      return base::Fail(std::string(kNoEngine));
    }
    // The limit starts afresh for the answer. The job has left the queue by now, so nothing needs
    // withdrawing on a timeout.
    if (!s->cv.wait_for(lk, s->cfg.limit, [&] { return job->answer.has_value() || s->done; }))
      return base::Fail(std::string(kStuck));
    if (!job->answer) return base::Fail(std::string(kNoEngine));
    return std::move(*job->answer);
  }

  void setStuck() {
    bool first = false;
    {
      std::lock_guard lk(s->mu);
      s->stuck = true;
      // A line queued before the first timeout can run into its own later; the exchange keeps the
      // note to one.
      first = !std::exchange(s->stuckNoted, true);
    }
    if (first)
      noteOn(*s, "🎤 stage voice: the speech engine (" + s->cfg.facility + ") did not answer in " +
                     durationText(s->cfg.limit) + " — no more lines this session");
  }

  std::shared_ptr<speechShared> s;
  std::once_flag started;
};

}  // namespace

std::shared_ptr<Engine> NewEngine(EngineConfig cfg) {
  return std::make_shared<speechEngine>(std::move(cfg));
}

std::shared_ptr<Engine> NewEspeakEngine(std::function<void(const std::string&)> note) {
  EngineConfig cfg;
  cfg.platform = NewEspeakPlatform;
  cfg.note = std::move(note);
  return NewEngine(std::move(cfg));
}

}  // namespace palimbrosa::stagevoice
