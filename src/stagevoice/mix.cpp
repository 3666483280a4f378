// The stage voice's mixing on the output's audio thread, its rate conversion, and the output it
// opens by default: this PC's own voice output with the mix as its source.
#include <algorithm>
#include <cmath>

#include "stagevoice/voice.h"
#include "voice/resampler.h"
#include "voiceout/output.h"

namespace palimbrosa::stagevoice {

mixSource::mixSource(int r, std::function<void(const voice::Chunk&)> s)
    : sink(std::move(s)),
      rate(r),
      clips(std::make_shared<const clipPair>()),
      buf(size_t(std::max(1, r / 100))),
      acc(buf.size()) {
  chunk.PCM.reserve(buf.size());
}

void mixSource::swap(const std::function<void(clipPair&)>& change) {
  std::shared_ptr<const clipPair> was = clips.load();
  for (;;) {
    auto next = std::make_shared<clipPair>(*was);
    change(*next);
    if (clips.compare_exchange_weak(was, std::shared_ptr<const clipPair>(std::move(next)))) return;
  }
}

void mixSource::Set(Clip c) {
  if (c.Kind != kLineClip && c.Kind != kRiserClip) return;
  auto pcm = std::make_shared<const std::vector<int16_t>>(std::move(c.PCM));
  swap([&](clipPair& p) { p[size_t(c.Kind)] = slot{c.AtMs, pcm}; });
}

void mixSource::Clear(int kind) {
  if (kind != kLineClip && kind != kRiserClip) return;
  swap([&](clipPair& p) { p[size_t(kind)] = slot{}; });
}

bool mixSource::mixInto(int64_t from, int n, const clipPair& pair) {
  std::fill(acc.begin(), acc.begin() + n, 0);
  bool any = false;
  for (const slot& s : pair) {
    if (!s.pcm || s.pcm->empty()) continue;
    const int64_t first = std::llround((s.atMs - double(base)) * rate / 1000);
    const int64_t lo = std::max(from, first);
    const int64_t hi = std::min(from + n, first + int64_t(s.pcm->size()));
    for (int64_t i = lo; i < hi; i++)
      acc[size_t(i - from)] += (*s.pcm)[size_t(i - first)];
    any = any || lo < hi;
  }
  if (any)
    for (int i = 0; i < n; i++)
      buf[size_t(i)] = int16_t(std::clamp(acc[size_t(i)], -32768, 32767));
  return any;
}

void mixSource::PumpTo(int64_t partyMs) {
  if (!started) {
    started = true;
    base = partyMs - 20;
    pos = 0;
  }
  const std::shared_ptr<const clipPair> pair = clips.load();
  const int64_t target = (partyMs - base) * rate / 1000;
  // Every chunk starting by partyMs is made whole: the renderer writes up to a horizon within
  // the ms after partyMs, and a mix stopped at partyMs would leave that stretch silent and start
  // its next chunk behind the written frames, a hole in the line at every wake-up.
  const int n = int(buf.size());
  while (pos <= target) {
    if (mixInto(pos, n, *pair)) {
      chunk.Seq = seq++;
      chunk.Restart = !voiced;
      chunk.AtMs = double(base) + double(pos) * 1000 / rate;
      chunk.Rate = rate;
      chunk.Samples = n;
      chunk.PCM.assign(buf.begin(), buf.begin() + n);
      chunk.Voice = true;
      if (sink) sink(chunk);
      voiced = true;
    } else {
      voiced = false;
    }
    pos += n;
  }
}

std::vector<int16_t> toRate(std::span<const int16_t> pcm, int from, int to, double gain) {
  if (pcm.empty() || from < 1 || to < 1) return {};
  std::vector<int16_t> out;
  if (from == to) {
    out.assign(pcm.begin(), pcm.end());
  } else {
    voice::Resampler r(from, to);
    const double step = double(from) / to;
    const size_t n = pcm.size();
    out.resize(size_t(std::ceil(double(n + 32) / step)) + 2);
    int made = r.Process(pcm, out, 0);
    const std::array<int16_t, 32> flush{};
    made += r.Process(flush, out, made);
    // The filter's delay is skipped, and the flush's tail beyond the line's own length cut.
    const int skip = std::min(r.DelayOutSamples(), int(out.size()));
    const int64_t kept = std::min<int64_t>(
        {std::max(0, made - skip), int64_t(n) * to / from, int64_t(out.size()) - skip});
    out.erase(out.begin(), out.begin() + skip);
    out.resize(size_t(kept));
  }
  if (gain < 1)
    for (int16_t& s : out)
      s = int16_t(std::lround(double(s) * gain));
  return out;
}

namespace {

class nativeOut : public Out {
 public:
  nativeOut(std::shared_ptr<voiceout::Output> o, std::shared_ptr<mixSource> src,
            std::shared_ptr<std::atomic<bool>> dead)
      : o(std::move(o)), src(std::move(src)), rate(this->o->Format().Rate), dead(std::move(dead)) {}
  bool Alive() override { return !dead->load(); }
  int64_t PartyNow() override { return o->PartyNow(); }
  void Play(Clip c) override { src->Set(std::move(c)); }
  int Rate() override { return rate; }
  void Remove(int kind) override { src->Clear(kind); }
  void Stop() override { o->Stop(); }

 private:
  std::shared_ptr<voiceout::Output> o;
  std::shared_ptr<mixSource> src;
  int rate;
  std::shared_ptr<std::atomic<bool>> dead;
};

}  // namespace

base::Result<std::shared_ptr<Out>> OpenNative(std::function<int64_t()> party,
                                              std::function<void(const std::string&)> note,
                                              const std::string& sink) {
  auto dead = std::make_shared<std::atomic<bool>>(false);
  voiceout::Config cfg;
  cfg.Party = std::move(party);
  if (!sink.empty()) {
    cfg.open = [sink] { return voiceout::openSink(sink); };
    // The watch sees that sink stay where it is, whatever the default does.
    cfg.watch = [sink]() -> base::Result<std::string> { return sink; };
  }
  cfg.OnLine = [note = std::move(note)](const std::string& l) {
    if (!note) return;
    std::string line = l;
    static const std::string from = "🔊 voice out", to = "🔊 stage out";
    if (size_t at = line.find(from); at != std::string::npos) line.replace(at, from.size(), to);
    note(line);
  };
  cfg.OnFailed = [dead](const std::string&) { dead->store(true); };
  base::Result<std::shared_ptr<voiceout::Output>> o = voiceout::Start(std::move(cfg));
  if (!o.ok()) return base::Fail(o.error());
  std::shared_ptr<voiceout::Output> output = *o;
  auto src = std::make_shared<mixSource>(
      output->Format().Rate, [raw = output.get()](const voice::Chunk& c) { raw->OnChunk(c); });
  output->Attach(src);
  return std::shared_ptr<Out>(std::make_shared<nativeOut>(output, src, dead));
}

}  // namespace palimbrosa::stagevoice
