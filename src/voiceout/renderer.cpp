#include "voiceout/renderer.h"

#include <algorithm>
#include <cmath>

namespace palimbrosa::voiceout {

namespace {
constexpr size_t kLeadRoom = 2048;  // lead notes held at once; two seconds of wake-ups
}

Renderer::Renderer(Device& d, std::function<int64_t()> p, std::shared_ptr<ClockMap> m, Tuner t)
    : dev(d),
      party(std::move(p)),
      cmap(m ? std::move(m) : std::make_shared<ClockMap>()),
      placer(d.Format().Rate),
      tuner(t),
      rate(d.Format().Rate),
      scratch(static_cast<size_t>(std::max(d.BufferFrames(), 0)) + 16, 0.0f) {
  leads.reserve(kLeadRoom);
}

int Renderer::Prime(const std::function<void()>& pause) {
  for (int i = 0; i < kPrimeReadings; i++) {
    cmap->Note(party(), static_cast<double>(dev.Now100ns()) / 10000.0);
    if (pause) pause();
  }
  return tuner.Target();
}

void Renderer::Attach(voice::Source* s) {
  src = s;
  leadSent = -1;
  placer.Forget();
  if (src && leadHead < leads.size()) {
    leadSent = static_cast<int64_t>(std::ceil(largestLead()));
    src->SetOutputLatencyMs(leadSent);
  }
}

void Renderer::OnChunk(const voice::Chunk& c) {
  if (c.Rate != rate || c.Samples <= 0) return;
  const double at = static_cast<double>(stepAt) + (c.AtMs - stepParty) * rate / 1000.0;
  placer.Place(c.PCM, c.Samples, c.Restart, c.Seq, written, at);
}

base::Status Renderer::Step() {
  const int64_t now100 = dev.Now100ns();
  const double devMs = static_cast<double>(now100) / 10000.0;
  if (stepped) {
    const double gap = devMs - lastStepMs;
    st.MaxGapMs = std::max(st.MaxGapMs, gap);
    gapRecent = std::max(gapRecent, gap);
  }
  lastStepMs = devMs;
  stepped = true;
  cmap->Note(party(), devMs);

  base::Result<int> pad = dev.Padding();
  if (!pad) return base::Fail(pad.error());
  const int padding = *pad;
  st.Steps++;
  if (written > 0 && padding == 0) {
    st.Underruns++;
    tuner.Underrun();
    afterDry = true;
    // Only a measured pipeline can be held against the readings after the underrun: the guess
    // from the stream's latency is no reading of the engine, and the difference would be taken
    // for silence the engine played.
    if (!frozen && pipeN > 0) {
      frozenVal = pipelineFrames();
      frozen = true;
    }
    pipeN = 0;
    pipeNext = 0;
  }
  measurePipeline(now100, padding);
  st.TargetMs = tuner.TargetMs();
  st.PipelineMs = pipelineFrames() * 1000.0 / rate;

  const int count = std::min(dev.BufferFrames() - padding, tuner.Target() - padding);
  if (count <= 0) return {};
  const double offset = cmap->Offset().Ms;
  const double pf = pipelineFrames();
  if (placedPipe < 0 || std::abs(pf - placedPipe) > rate / 1000.0) {
    if (placedPipe >= 0) placer.Forget();
    placedPipe = pf;
  }
  // What was placed before the queue ran dry, and while the device's clock could not say where
  // it stood since, is heard off by the silence the engine played of its own: the first step
  // that reads the device's position again places the next chunk afresh.
  if (afterDry && posRead) {
    placer.Forget();
    afterDry = false;
  }
  // The instant the stream's first frame is heard stays put while the device keeps time, or
  // creeps as slowly as a device clock drifts, which the placer takes up a sample a chunk. It
  // moves when the engine played silence of its own or its clock stepped, or when the device's
  // clock finds its place again after the stream ran dry, which may come a little at a time.
  // Every frame written after that is heard that much off, and slewing the seam back takes
  // seconds, so once the instant lies more than 1 ms from where the chunks were placed for two
  // steps (one odd reading is no move) the next chunk is placed afresh on the moved clock. The
  // mark it is held against follows it no faster than the placer slews, so a move that comes in
  // small pieces shows as one.
  const double heard0 = (pf + padding) * 1000.0 / rate + devMs - written * 1000.0 / rate;
  const double follow = (devMs - heardAtMs) * 100.0 / rate;
  heardAtMs = devMs;
  if (!heardKnown || placer.Cursor() < 0) {
    // The next chunk is placed afresh anyway, on this reading.
    lastHeard0 = heard0;
    heardMoved = 0;
  } else if (std::abs(heard0 - lastHeard0) <= 1.0) {
    lastHeard0 += std::clamp(heard0 - lastHeard0, -follow, follow);
    heardMoved = 0;
  } else if (heardMoved == 0 || std::abs(heard0 - movedHeard0) > 1.0) {
    movedHeard0 = heard0;
    heardMoved = 1;
  } else if (++heardMoved >= kMoveSteps) {
    placer.Forget();
    lastHeard0 = heard0;
    heardMoved = 0;
  }
  heardKnown = true;
  const double p = stepPipeline();
  stepAt = written;
  stepParty = (p + padding) * 1000.0 / rate + devMs + offset;
  const double horizon = stepParty + count * 1000.0 / rate;
  if (src) src->PumpTo(static_cast<int64_t>(std::floor(horizon)));

  if (scratch.size() < static_cast<size_t>(count)) scratch.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; i++)
    scratch[static_cast<size_t>(i)] = placer.Take(written + i);
  if (base::Status w = dev.Write(std::span<const float>(scratch.data(), count)); !w) return w;
  written += count;

  noteLead(devMs, horizon - (offset + devMs));
  if (src && placer.Stats().LateChunks > lateSent) {
    src->ReportUnderrun(placer.Stats().LateChunks - lateSent);
    lateSent = placer.Stats().LateChunks;
  }
  return {};
}

void Renderer::measurePipeline(int64_t now100, int padding) {
  haveRaw = false;
  const DevicePosition pos = dev.Position();
  posRead = pos.OK;
  if (pos.OK) {
    const double played =
        pos.Frames + static_cast<double>(now100 - pos.At100ns) * rate / 10'000'000.0;
    const double raw = static_cast<double>(written - padding) - played + silenceAdj;
    if (raw >= 0 && raw <= 150.0 * rate / 1000.0) {
      rawNow = raw;
      haveRaw = true;
      pipe[static_cast<size_t>(pipeNext)] = raw;
      pipeNext = (pipeNext + 1) % kPipeRing;
      pipeN = std::min(pipeN + 1, kPipeRing);
    }
  }
  if (frozen && pipeN >= 16) {
    // What the engine played of its own while the buffer was dry moved the device clock on
    // without our frames; it is put back once the new readings are steady.
    const double d = frozenVal - medianPipe();
    if (d > rate / 1000.0 && silenceAdj + d <= 60.0 * rate / 1000.0) {
      silenceAdj += d;
      for (int i = 0; i < pipeN; i++)
        pipe[static_cast<size_t>(i)] += d;
      rawNow += d;
    }
    frozen = false;
  }
}

double Renderer::medianPipe() const {
  std::copy(pipe.begin(), pipe.begin() + pipeN, pipeSort.begin());
  std::sort(pipeSort.begin(), pipeSort.begin() + pipeN);
  return pipeSort[static_cast<size_t>(pipeN / 2)];
}

double Renderer::pipelineFrames() const {
  if (frozen) return frozenVal;
  if (pipeN > 0) return medianPipe();
  double f =
      static_cast<double>(dev.StreamLatency100ns()) * rate / 10'000'000.0 + dev.PeriodFrames();
  if (f < 0 || f > 150.0 * rate / 1000.0) f = 20.0 * rate / 1000.0;
  return f;
}

double Renderer::stepPipeline() const {
  const double est = pipelineFrames();
  if (haveRaw && !frozen && pipeN >= 4 && std::abs(rawNow - est) <= 2.0 * rate / 1000.0)
    return rawNow;
  return est;
}

void Renderer::noteLead(double devMs, double leadMs) {
  if (leads.size() == leads.capacity() && leadHead > 0) {
    leads.erase(leads.begin(), leads.begin() + static_cast<std::ptrdiff_t>(leadHead));
    leadHead = 0;
  }
  leads.push_back({devMs, leadMs});
  const size_t before = leadHead;
  while (leadHead < leads.size() && leads[leadHead].devMs < devMs - 2000)
    leadHead++;
  if (leadHead > before && leadHead * 2 >= leads.size()) {
    leads.erase(leads.begin(), leads.begin() + static_cast<std::ptrdiff_t>(leadHead));
    leadHead = 0;
  }
  st.LeadMs = largestLead();
  if (src) {
    const int64_t lead = static_cast<int64_t>(std::ceil(st.LeadMs));
    if (lead != leadSent) {
      leadSent = lead;
      src->SetOutputLatencyMs(lead);
    }
  }
}

double Renderer::largestLead() const {
  double m = 0;
  bool any = false;
  for (size_t i = leadHead; i < leads.size(); i++) {
    if (!any || leads[i].ms > m) m = leads[i].ms;
    any = true;
  }
  return any ? m : 0;
}

int64_t Renderer::PartyNow() const {
  const MapOffset o = cmap->Offset();
  if (!o.Valid) return party();
  return static_cast<int64_t>(std::floor(o.Ms + static_cast<double>(dev.Now100ns()) / 10000.0));
}

RendererStats Renderer::Stats() const {
  RendererStats s = st;
  s.TargetMs = tuner.TargetMs();
  s.Placer = placer.Stats();
  return s;
}

double Renderer::TakeMaxGap() {
  const double g = gapRecent;
  gapRecent = 0;
  return g;
}

}  // namespace palimbrosa::voiceout
