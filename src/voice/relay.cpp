/*
 * Passes the chosen singer's voice frames on to the devices that said hello, and settles one voice
 * delay for the whole party from the needs they report. The receive thread turns hellos into
 * records and sends frames through forward, which OfferFromSinger also uses for frames from this
 * process. The poll thread feeds the largest needs to the delay rule and reports changes.
 * listenersMu guards the records, delayMu the rule and the flow state, and lateMu the lateness
 * sums. Start opens the socket before either thread runs, and Stop joins both before it clears
 * what they share.
 */
#include "voice/relay.h"

#include <algorithm>

#include "voice/hash.h"

namespace palimbrosa::voice {
namespace {

// Where the singer's frames may come from, beside an IPv4 address.
constexpr uint32_t kFromAnywhere = 0xFFFFFFFF;  // never a sender's own address
constexpr uint32_t kInProcessOnly = 0;          // nor is 0.0.0.0

// Hash and address share one value, so a single store changes both and no reader pairs a new hash
// with an old address. The cast keeps a negative hash from spreading its sign into the address
// half.
uint64_t singerPick(int32_t hash, uint32_t from) {
  return uint64_t{from} << 32 | static_cast<uint32_t>(hash);
}

int32_t pickHash(uint64_t pick) {
  return static_cast<int32_t>(static_cast<uint32_t>(pick));
}

uint32_t pickFrom(uint64_t pick) {
  return static_cast<uint32_t>(pick >> 32);
}

std::unordered_set<int32_t> hashesOf(const std::function<std::vector<std::string>()>& ids) {
  std::unordered_set<int32_t> out;
  if (ids)
    for (const std::string& id : ids())
      out.insert(HashID(id));
  return out;
}

}  // namespace

std::shared_ptr<Relay> NewRelay(RelayConfig cfg) {
  return std::make_shared<Relay>(std::move(cfg));
}

// DelayRuleWorst wins if both flags are set. The other members read cfg because c has been moved
// from.
Relay::Relay(RelayConfig c)
    : cfg(std::move(c)),
      clock(cfg.Mono ? cfg.Mono : Clock(MonoMs)),
      rule(NewPartyDelay(cfg.DelayRuleWorst    ? PartyDelay::kRuleWorst
                         : cfg.DelayRuleSteady ? PartyDelay::kRuleSteady
                                               : PartyDelay::kRuleEcho)) {}

Relay::~Relay() {
  Stop();
}

void Relay::line(const std::string& text) const {
  if (cfg.OnLine) cfg.OnLine(text);
}

base::Status Relay::Start() {
  if (running.load()) return base::Fail("voice: relay already running");
  const std::string addr = cfg.Addr.empty() ? ":" + std::to_string(VoicePort) : cfg.Addr;
  base::Result<detail::UdpAddr> at = detail::ResolveUdp(addr, VoicePort);
  base::Result<std::shared_ptr<const detail::UdpSocket>> opened =
      at.ok() ? detail::UdpSocket::Open(*at) : base::Fail(at.error());
  if (!opened.ok()) {
    line("🎤 relay: cannot bind " + addr + " (" + opened.error() + ")");
    return base::Fail(opened.error());
  }
  sock.store(*opened);
  stop = std::make_unique<detail::StopSignal>();
  // Set before the threads start, because receiveTask leaves as soon as it reads false. A failed
  // bind returns earlier, so Start can be tried again.
  running.store(true);
  receiver = std::jthread([this, s = *opened] { receiveTask(s); });
  if (cfg.PollMs >= 0) poller = std::jthread([this] { pollTask(); });
  line("🎤 relay on: udp " + (*opened)->Local().Text());
  return {};
}

void Relay::Stop() {
  // The exchange lets one call do the work, so the destructor may follow an explicit Stop. The
  // joins come before the clearing, or a late hello could put a record back. A callback running on
  // either thread must not call Stop, which would join its own thread.
  if (!running.exchange(false)) return;
  stop->Set();
  sock.store(nullptr);
  if (receiver.joinable()) receiver.join();
  if (poller.joinable()) poller.join();
  {
    std::lock_guard lock(listenersMu);
    records.clear();
  }
  {
    std::lock_guard lock(delayMu);
    rule.Reset();
    flowStart = 0;
    flowSinger = 0;
    pendingBurstHash = 0;
  }
  lastFrameAt.store(0);
}

std::string Relay::LocalAddr() const {
  std::shared_ptr<const detail::UdpSocket> s = sock.load();
  return s ? s->Local().Text() : "";
}

void Relay::SetSinger(const std::string& id) {
  singer.store(id.empty() ? 0 : singerPick(HashID(id), kFromAnywhere));
}

// With an empty or unreadable ip the singer can be heard through OfferFromSinger alone: forward
// compares a network sender's address with 0 and refuses it. An empty id means no singer.
void Relay::SetSinger(const std::string& id, const std::string& ip) {
  uint32_t from = kInProcessOnly;
  // An address that does not read as IPv4 lets nothing in over the network.
  if (!ip.empty() && !detail::ParseIp(ip, from)) from = kInProcessOnly;
  singer.store(id.empty() ? 0 : singerPick(HashID(id), from));
}

void Relay::SetLocalListener(std::shared_ptr<Listener> l) {
  local.store(l ? std::make_shared<const LocalEar>(LocalEar{std::move(l)}) : nullptr);
}

// The missing address marks the frame as coming from this process, which exempts it from the
// address check.
void Relay::OfferFromSinger(std::span<const uint8_t> frame) {
  if (running.load() && IsFrame(frame)) forward(frame, clock(), std::nullopt);
}

void Relay::receiveTask(std::shared_ptr<const detail::UdpSocket> s) {
  // Larger than the largest UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(65536);
  while (running.load()) {
    size_t n = 0;
    detail::UdpAddr from;
    const detail::RecvResult got = s->RecvRetrying(buf, 1000, *stop, n, from);
    if (got == detail::RecvResult::kStopped) return;
    if (got != detail::RecvResult::kData) continue;
    const int64_t now = clock();
    const std::span<const uint8_t> d(buf.data(), n);
    if (const std::optional<HelloFields> h = ReadHello(d)) {
      hello(*h, from, now);
    } else if (IsFrame(d)) {
      forward(d, now, from);
    } else if (n > 2 && d[0] == 'B' && d[1] == 'X' && d[2] != kFrameVersion) {
      otherVersion.fetch_add(1);
    }
    // Runs for ignored datagrams too, but not while nothing arrives: sweeping and the statistics
    // line wait for traffic.
    afterDatagram(now);
  }
}

void Relay::hello(const HelloFields& h, const detail::UdpAddr& from, int64_t now) {
  // A hello from outside the party would have the host stream voice at whatever address it
  // names, and one carrying another device's hash would borrow that device's trust or cap: both
  // are ignored as silently as a 65th listener.
  const int32_t hash = h.listener;
  // Asked before listenersMu is taken, so the callback never runs under it. Without a callback
  // every device is let in.
  if (cfg.Member && !cfg.Member(from.IpText(), hash)) return;
  const int64_t need = h.needMs;
  std::lock_guard lock(listenersMu);
  auto it = records.find(from);
  if (it == records.end()) {
    // A listener that was rebuilt speaks from a new port: its old record would draw frames at a
    // dead port until it aged out.
    std::erase_if(records, [&](const auto& kv) {
      return kv.first.ip == from.ip && kv.second.hash == hash;
    });
    const auto sameAddress = std::count_if(records.begin(), records.end(),
                                           [&](const auto& kv) { return kv.first.ip == from.ip; });
    // Checked after the old record is gone, so a rebuilt listener does not run into the limit
    // because of itself.
    if (records.size() >= kMaxListeners || sameAddress >= kMaxPerAddress) return;
    Record& r = records[from];
    r.lastHello = now;
    r.hash = hash;
    r.need = need;
    r.firstNeedAt = need > 0 ? now : 0;
    r.floor.Note(need, now);
    return;
  }
  Record& r = it->second;
  // firstNeedAt marks when a need first appeared, and PartyNeedsCapped counts a new one for a
  // while. Going back to 0 clears it, so the next need is new again.
  if (need > 0 && r.need <= 0) r.firstNeedAt = now;
  if (need == 0) r.firstNeedAt = 0;
  r.lastHello = now;
  if (hash != r.hash) {
    // What floor gathered came from the other device and must not limit this one.
    r.floor.Reset();
    // The port now speaks for another device: a record of that device elsewhere on this address
    // is the one it replaces.
    std::erase_if(records, [&](const auto& kv) {
      return kv.first.ip == from.ip && kv.first != from && kv.second.hash == hash;
    });
  }
  r.hash = hash;
  r.need = need;
  r.floor.Note(need, now);
}

void Relay::forward(std::span<const uint8_t> frame, int64_t now,
                    const std::optional<detail::UdpAddr>& from) {
  const uint64_t pick = singer.load();
  const int32_t hash = FrameSinger(frame);
  // The test for 0 matters when no singer is set: the pick's hash is then 0 too, and a frame with
  // hash 0 would match it.
  if (hash == 0 || hash != pickHash(pick)) {
    dropped.fetch_add(1);
    return;
  }
  if (from && pickFrom(pick) != kFromAnywhere && from->ip != pickFrom(pick)) {
    // Every member knows the singer's hash: only the singer's own device may sing as it.
    dropped.fetch_add(1);
    refused.fetch_add(1);
    return;
  }
  {
    std::lock_guard lock(lateMu);
    const int32_t late = FrameLateMs(frame, now);
    lateSum += late;
    lateCount++;
    if (!lateMaxSet || late > lateMax) lateMax = late;
    lateMaxSet = true;
  }
  const std::vector<uint8_t> copy(frame.begin(), frame.end());
  // Targets are collected under the lock and served after it, so sending does not hold up hellos.
  // The singer's own device is left out, as are records that have expired but are not swept yet.
  std::vector<detail::UdpAddr> targets;
  {
    std::lock_guard lock(listenersMu);
    targets.reserve(records.size());
    for (const auto& [addr, r] : records)
      if (r.hash != hash && now - r.lastHello <= kListenerLifeMs) targets.push_back(addr);
  }
  if (std::shared_ptr<const detail::UdpSocket> s = sock.load())
    for (const detail::UdpAddr& to : targets)
      (void)s->SendTo(copy, to);
  if (std::shared_ptr<const LocalEar> ear = local.load()) ear->l->OfferLocal(copy);
  relayed.fetch_add(1);
  lastFrameAt.store(now);
}

void Relay::afterDatagram(int64_t now) {
  // Sweeps are at least one lifetime apart, so a dead record can linger for a while. That is why
  // code that reads the records checks lastHello itself.
  if (now - lastSweep > kListenerLifeMs) {
    std::lock_guard lock(listenersMu);
    std::erase_if(records,
                  [&](const auto& kv) { return now - kv.second.lastHello > kListenerLifeMs; });
    lastSweep = now;
  }
  if (now - lastStats > kStatsEveryMs && relayed.load() > 0) {
    int n;
    {
      std::lock_guard lock(listenersMu);
      n = static_cast<int>(records.size());
    }
    line(statsLine(n));
    lastStats = now;
  }
}

std::string Relay::statsLine(int n) {
  std::string s = "🎤 relay: " + std::to_string(relayed.load()) + " frames to " + std::to_string(n) +
                  " listener(s), " + std::to_string(dropped.load()) + " dropped";
  {
    std::lock_guard lock(lateMu);
    if (lateCount > 0)
      s += ", frames reach the relay " + std::to_string(lateSum / lateCount) +
           " ms after capture on average, " + std::to_string(lateMax) +
           " ms at worst (the singer's phone and its hop)";
    // The lateness figures cover the time since the last line, while the frame counts run on.
    lateSum = lateCount = lateMax = 0;
    lateMaxSet = false;
  }
  if (const int64_t v = otherVersion.load(); v > 0)
    s += ", " + std::to_string(v) +
         " frames from a phone on an older Palimbrosa version (update it)";
  if (const int64_t r = refused.load(); r > 0)
    s += ", " + std::to_string(r) + " frames from another address refused";
  return s;
}

int64_t Relay::PartyDelayMs() const {
  std::lock_guard lock(delayMu);
  return rule.DelayMs();
}

int Relay::ListenerCount() const {
  const int64_t now = clock();
  std::lock_guard lock(listenersMu);
  return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const auto& kv) {
    return now - kv.second.lastHello <= kListenerLifeMs;
  }));
}

RelayCounts Relay::Counts() const {
  return {relayed.load(), dropped.load(), otherVersion.load(), refused.load()};
}

CappedNeeds Relay::PartyNeedsCapped(const std::unordered_set<int32_t>& trusted, int64_t freshMs,
                                    const std::unordered_set<int32_t>& capped,
                                    int64_t capMs) const {
  const int64_t now = clock();
  CappedNeeds out;
  std::optional<detail::UdpAddr> countedAt, otherAt;
  std::lock_guard lock(listenersMu);
  for (const auto& [addr, r] : records) {
    if (now - r.lastHello > kListenerLifeMs || r.need <= 0) continue;
    int64_t need = r.need;
    // Hashes in capped are exempt; the others are held to capMs, or to 20 ms above their own floor
    // if that is higher. With a cap of 200, a need of 300 becomes 250 for a floor of 230 and 200
    // for a negative one.
    if (capMs > 0 && need > capMs && !capped.contains(r.hash)) {
      const int64_t floor = r.floor.Floor();
      const int64_t limit = floor >= 0 ? std::max(capMs, floor + 20) : capMs;
      need = std::min(need, limit);
    }
    // A need counts if its device is trusted or if it first appeared less than freshMs ago;
    // otherwise it competes in the Other fields.
    const bool counted =
        trusted.contains(r.hash) || (r.firstNeedAt > 0 && now - r.firstNeedAt < freshMs);
    int64_t& best = counted ? out.NeedMs : out.OtherNeedMs;
    int32_t& bestHash = counted ? out.Hash : out.OtherHash;
    std::optional<detail::UdpAddr>& bestAt = counted ? countedAt : otherAt;
    // On a tie the lower address wins, so the reported hash does not depend on the order of the
    // records.
    if (need > best || (need == best && bestAt && addr < *bestAt)) {
      best = need;
      bestHash = r.hash;
      bestAt = addr;
    }
  }
  return out;
}

void Relay::pollTask() {
  const int period = cfg.PollMs == 0 ? 1000 : cfg.PollMs;
  while (!stop->Wait(period))
    PollPartyDelay();
}

int64_t Relay::PollPartyDelay() {
  if (!running.load()) return 0;
  const int64_t now = clock();
  // The callbacks behind both sets run here, before this method takes delayMu.
  CappedNeeds n =
      PartyNeedsCapped(hashesOf(cfg.Trusted), kFreshMs, hashesOf(cfg.Capped), cfg.LegacyCapMs);
  const std::shared_ptr<const LocalEar> ear = local.load();
  const bool localRuns = ear && ear->l->IsRunning();
  if (localRuns) {
    if (const int64_t own = ear->l->CountedNeedMs(); own > n.NeedMs) {
      n.NeedMs = own;
      // -1 stands for the listener in this process and reaches NeedHash if its need decides.
      n.Hash = -1;
    }
  }
  const int32_t singerHash = pickHash(singer.load());
  const int64_t last = lastFrameAt.load();
  std::optional<PartyDelayChange> change;
  std::optional<PartyBurst> burst;
  {
    std::lock_guard lock(delayMu);
    // A flow is a set singer with a recent frame. A break or a change of singer restarts
    // flowStart, and with it the fresh period in which all needs count.
    const bool flowing = singerHash != 0 && last != 0 && now - last < kFlowGoneMs;
    if (!flowing) {
      flowStart = 0;
    } else if (flowStart == 0 || singerHash != flowSinger) {
      flowStart = now;
    }
    flowSinger = singerHash;
    const bool fresh = flowing && now - flowStart < kFreshMs;
    if (fresh) {
      // A new flow: every listener's need counts at once, so the first delay covers the room.
      if (n.OtherNeedMs > n.NeedMs) {
        n.NeedMs = n.OtherNeedMs;
        n.Hash = n.OtherHash;
      }
      n.OtherNeedMs = 0;
    }
    const int64_t h = flowing ? n.NeedMs : 0, l = flowing ? n.OtherNeedMs : 0;
    const int64_t m = std::max(h, l);
    if (m <= 0) {
      // The hash of the first device to ask for more than the delay is kept, because by the time
      // the rule calls it a burst, OtherHash may name another device.
      pendingBurstHash = 0;
    } else if (rule.DelayMs() > 0 && rule.DelayMs() < l && pendingBurstHash == 0) {
      pendingBurstHash = n.OtherHash;
    }
    const int64_t was = rule.DelayMs();
    // The rule's counters are compared before and after the offer to learn whether it confirmed a
    // raise or dismissed a burst.
    const int64_t confirmedBefore = rule.ConfirmedRaises(), ignoredBefore = rule.BurstsIgnored();
    const bool changed = rule.OfferTrusted(h, l, now);
    if (rule.BurstsIgnored() > ignoredBefore)
      burst = PartyBurst{rule.LastBurstNeed(), pendingBurstHash, rule.LastBurstMs(), rule.DelayMs(),
                         rule.BurstsIgnored()};
    if (changed) {
      PartyDelayChange c;
      c.DelayMs = rule.DelayMs();
      c.AtMs = rule.EffectiveAt();
      c.WasMs = was;
      c.NeedMs = m;
      c.Local = localRuns;
      c.NeedHash = h < l ? n.OtherHash : n.Hash;
      c.Confirmed = rule.ConfirmedRaises() > confirmedBefore;
      c.Repeat = c.Confirmed && rule.LastRaiseRepeat();
      c.Fresh = fresh;
      c.DwellMs = rule.DwellMs();
      change = c;
    }
    if (changed || burst) pendingBurstHash = 0;
  }
  // Reporting happens after delayMu is released, so a callback may call PartyDelayMs without
  // locking itself out.
  if (change) {
    change->Listeners = ListenerCount();
    if (cfg.OnPartyDelay) {
      cfg.OnPartyDelay(*change);
    } else {
      line("🎤 party voice delay " + std::to_string(change->DelayMs) +
           " ms (the largest need among " + std::to_string(change->Listeners) +
           " listening phone(s)" + (ear ? " and this one" : "") + " is " +
           std::to_string(change->NeedMs) + " ms)");
    }
  }
  if (burst) {
    if (cfg.OnBurst) {
      cfg.OnBurst(*burst);
    } else {
      // Milliseconds are rounded to the nearest second: 2600 gives 3100 / 1000 = 3.
      line("🎤 a burst: a need of up to " + std::to_string(burst->NeedMs) + " ms fell back within " +
           std::to_string((burst->Ms + 500) / 1000) +
           " s — taken as a loss on that phone; the party's voice delay stays " +
           std::to_string(burst->DelayMs) + " ms (" + std::to_string(burst->Count) + " so far)");
    }
  }
  return PartyDelayMs();
}

}  // namespace palimbrosa::voice
