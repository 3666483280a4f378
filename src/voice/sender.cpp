/*
 * Pushed microphone samples gather in a pending buffer, are cut into 10 ms blocks and go through
 * the capture chain, whose frames leave by socket or through the local relay. Push, Stop, the
 * setters and the views share one mutex. Whatever must reach a callback is queued as an event
 * under that mutex and run once it is released. Stopping is final: it stores the learned ceiling,
 * gives up the socket and makes later pushes fail.
 */
#include "voice/sender.h"

#include <algorithm>
#include <cmath>

namespace palimbrosa::voice {

base::Result<std::shared_ptr<Sender>> NewSender(SenderConfig cfg) {
  std::shared_ptr<const detail::UdpSocket> conn;
  detail::UdpAddr relay;
  if (!cfg.LocalRelay) {
    base::Result<detail::UdpAddr> to = detail::ResolveUdp(cfg.RelayAddr, VoicePort);
    if (!to.ok()) return base::Fail(to.error());
    relay = *to;
    detail::UdpAddr from{0, 0};
    // An address that does not read as IPv4 sends from any.
    if (!cfg.LocalIP.empty() && !detail::ParseIp(cfg.LocalIP, from.ip)) from.ip = 0;
    base::Result<std::shared_ptr<const detail::UdpSocket>> opened = detail::UdpSocket::Open(from);
    if (!opened.ok()) return base::Fail(opened.error());
    conn = *opened;
  }
  // Must be built before conn is moved into the constructor below; afterwards conn is null and the
  // text would name the host's own relay.
  const std::string to = conn ? "relay " + relay.Text() : "the host's own relay";
  std::shared_ptr<Sender> s(new Sender(std::move(cfg), std::move(conn), relay));
  if (s->cfg.OnLine)
    s->cfg.OnLine("🎤 mic on: " + std::to_string(s->chain.CaptureRate()) +
                  " Hz capture, 10 ms frames to the wire at 16 kHz, " + to);
  return s;
}

// The chain is built from mem's ceiling, so mem must stay declared before chain in the class.
Sender::Sender(SenderConfig c, std::shared_ptr<const detail::UdpSocket> socket,
               detail::UdpAddr relayAt)
    : cfg(std::move(c)),
      party(cfg.Party ? cfg.Party : Clock(MonoMs)),
      mono(cfg.Mono ? cfg.Mono : Clock(MonoMs)),
      conn(std::move(socket)),
      relay(relayAt),
      mem(cfg.Ceiling ? cfg.Ceiling : std::make_shared<CeilingMemory>()),
      chain(cfg.SingerID, cfg.CaptureRate, mem->Db()) {
  chain.SetRoomProven(mem->Proven());
  chain.SetLiftDb(std::clamp(mem->LiftDb(), 0.0, 6.0));
  // The chain calls these under mu: they only note and queue.
  chain.OnHint = [this](bool hint) {
    closer = hint;
    if (cfg.OnCloser) events.push_back([this, hint] { cfg.OnCloser(hint); });
  };
  chain.OnFeedbackCut = [this](int hz) {
    mem->Learn(chain.CeilingDb());
    mem->NoteProven();
    if (cfg.OnFeedbackCut) events.push_back([this, hz] { cfg.OnFeedbackCut(hz); });
  };
  // Queues without locking: the chain runs this while mu is already held, and mu is not recursive.
  chain.OnGuardLine = [this](const std::string& text) { queueLine(text); };
  chain.OnReanchor = [this](int64_t disagreement, int64_t moved) {
    queueLine("🎤 the capture clock and the stamps disagreed by " + std::to_string(disagreement) +
              " ms (" + std::string(chain.ReanchorWhy()) + "): the stamps moved " +
              std::to_string(moved) +
              " ms, whole frames — every listener keeps its lock on this singer");
  };
  lastLine = mono();
}

void Sender::queueLine(std::string text) {
  if (cfg.OnLine) events.push_back([this, t = std::move(text)] { cfg.OnLine(t); });
}

// The swap empties the queue in one step, so each event runs once and a callback may call back
// into the sender without deadlocking on mu.
void Sender::runEvents() {
  std::vector<Event> due;
  {
    std::lock_guard lock(mu);
    due.swap(events);
  }
  for (const Event& e : due)
    e();
}

base::Status Sender::Push(std::span<const int16_t> samples, int64_t captureTime) {
  base::Status result;
  {
    std::lock_guard lock(mu);
    result = pushLocked(samples, captureTime);
  }
  // Runs after a failed push too, so that the "mic off" line and OnFailed go out from the very
  // push that stopped the sender.
  runEvents();
  return result;
}

base::Status Sender::pushLocked(std::span<const int16_t> samples, int64_t captureTime) {
  if (stopped) return base::Fail("voice: sender stopped");
  const int64_t monoNow = mono(), partyNow = party();
  const int64_t rate = chain.CaptureRate();
  // Dates the oldest pending sample. With 80 samples left over at 16000 Hz and captureTime 1000,
  // the rounded offset is 5 ms and pendingAt is 995. An unstamped push leaves the leftover undated
  // too.
  if (captureTime == kNoCaptureTime) {
    pendingAt.reset();
  } else {
    // The samples still pending were captured just before these.
    pendingAt = captureTime - (static_cast<int64_t>(pending.size()) * 1000 + rate / 2) / rate;
  }
  pending.insert(pending.end(), samples.begin(), samples.end());
  // At 16000 Hz a block is 160 samples, so 400 pending samples give two blocks and leave 80.
  const int64_t d = rate / 100;
  const int64_t count = static_cast<int64_t>(pending.size()) / d;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t captured = pendingAt ? *pendingAt + i * d * 1000 / rate : kNoCaptureTime;
    // The newest whole block counts as now and each earlier one as 10 ms older: three blocks get
    // 20, 10 and 0.
    const int64_t g = 10 * (count - 1 - i);
    // The block points into pending, which must therefore stay unchanged until the loop ends.
    const std::span<const int16_t> block(pending.data() + i * d, static_cast<size_t>(d));
    if (!chain.Chunk(block, monoNow - g, partyNow - g, captured, frames)) {
      stopLocked();
      if (cfg.OnFailed)
        events.push_back([this] {
          cfg.OnFailed(
              "the microphone gives only silence (is it muted, or blocked in the privacy "
              "settings?)");
        });
      return base::Fail("voice: sender stopped");
    }
    for (const MicFrame& f : frames)
      send(f);
  }
  pending.erase(pending.begin(), pending.begin() + count * d);
  if (monoNow - lastLine >= 2000) {
    lastLine = monoNow;
    queueLine(chain.Line());
  }
  return {};
}

// Without a local relay conn is set here, because pushLocked turns away a stopped sender before
// any frame is made. A refused frame skips NoteSent.
void Sender::send(const MicFrame& f) {
  if (cfg.LocalRelay) {
    cfg.LocalRelay->OfferFromSinger(f.Bytes);
  } else if (!conn->SendTo(f.Bytes, relay)) {
    return;  // the platform refused it: the stream goes on without it
  }
  chain.NoteSent(f.Sent);
}

void Sender::Stop() {
  {
    std::lock_guard lock(mu);
    if (!stopped) stopLocked();
  }
  runEvents();
}

// The caller holds mu, has checked stopped, and must call runEvents afterwards, or the last line
// stays queued.
void Sender::stopLocked() {
  stopped = true;
  chain.QuietMeters();
  mem->Learn(chain.CeilingDb());
  if (chain.Proofs() > 0) mem->NoteProven();
  conn.reset();
  queueLine("🎤 mic off after " + std::to_string(chain.FramesSent()) + " frames (" +
            std::to_string(chain.FramesVoice()) + " with voice)");
}

void Sender::SetLoopDelayMs(int ms) {
  std::lock_guard lock(mu);
  chain.SetLoopDelayMs(ms);
}

int Sender::LoopDelayMs() const {
  std::lock_guard lock(mu);
  return chain.LoopDelayMs();
}

void Sender::SetTrimDb(int db) {
  std::lock_guard lock(mu);
  chain.SetTrimDb(db);
}

void Sender::SetStartDb(double db) {
  std::lock_guard lock(mu);
  chain.SetStartDb(db);
}

void Sender::SetLiftDb(double db) {
  std::lock_guard lock(mu);
  // NaN is tested first because clamp's comparisons are all false for it and would let it through.
  chain.SetLiftDb(std::isnan(db) ? 0.0 : std::clamp(db, 0.0, 6.0));
}

// The views lock because Push may be changing the chain on another thread.
double Sender::CeilingDb() const {
  std::lock_guard lock(mu);
  return chain.CeilingDb();
}

double Sender::CeilingInForceDb() const {
  std::lock_guard lock(mu);
  return chain.CeilingInForceDb();
}

bool Sender::ProvenRoom() const {
  std::lock_guard lock(mu);
  return chain.ProvenRoom();
}

bool Sender::LouderBlocked() const {
  std::lock_guard lock(mu);
  return chain.LouderBlocked();
}

}  // namespace palimbrosa::voice
