// What plays: the one commit of the playback state, the transport that builds new states, the
// start lead that gives every device time to load a new song, and the members' reports about the
// song that plays.
#include <algorithm>

#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kLeadMinMs = 4500;
constexpr int64_t kResumeLeadMs = 900;
constexpr int64_t kPreloadedLeadMs = 1200;
constexpr int64_t kFileLeadMinMs = 4000;
constexpr int64_t kFileLeadMaxMs = 20000;
constexpr int64_t kFileBytesPerMs = 1500;
// PCs copy a file over the party's network in well under a second and load it in about as long;
// a PC later than that still comes in where the party is.
constexpr int64_t kPcFileLeadMs = 2000;
constexpr int64_t kFileStartMaxMs = 30000;
constexpr int64_t kMaxSongMs = 21'600'000;  // six hours
constexpr size_t kFlooredKept = 4;

// A copy of cur's media at a new position and time.
wire::PlaybackState moved(const wire::PlaybackState& cur, bool playing, int64_t posMs,
                          int64_t anchorMs, int64_t seq) {
  wire::PlaybackState next = cur.Derive(playing, posMs, anchorMs, seq);
  if (next.Source.empty()) next.Source = "yt";
  return next;
}

}  // namespace

bool Host::setStateIf(const StateCond& cond, wire::PlaybackState next) {
  return commitNext(
      [&](const wire::PlaybackState& cur, int64_t) -> std::optional<wire::PlaybackState> {
        if (cond && !cond(cur)) return std::nullopt;
        return std::move(next);
      });
}

bool Host::commitNext(const StateBuild& build) {
  wire::PlaybackState old;
  wire::PlaybackState next;
  std::optional<std::pair<int, int>> resetCounts;
  bool newSequence = false;
  std::string heldLine;
  {
    std::lock_guard hold(commitMu);
    old = State();
    // The number is offered under the hold and taken only with the commit, so no builder gets a
    // number below one committed already and a refused build uses none.
    std::optional<wire::PlaybackState> built = build(old, std::max(seq.load(), old.Seq) + 1);
    if (!built || built->Seq <= old.Seq) return false;
    next = std::move(*built);
    for (int64_t taken = seq.load();
         taken < next.Seq && !seq.compare_exchange_weak(taken, next.Seq);) {
    }
    // While someone speaks the music stays where it is.
    heldLine = speechHold(old, next);
    {
      std::lock_guard lock(stateMu);
      state = next;
    }
    if (old.VideoId != next.VideoId || old.FileId != next.FileId) {
      playedVid.Store("");
      coldCued.store(false);
    }
    // The song window goes into the health book before any device can report its start.
    newSequence = netOnState(old, next);
    // Sent under the hold: sending never waits, and states must reach every line in order.
    resetCounts = sendStateChange(old, next);
  }
  djSetOnState(old, next);
  if (newSequence) broadcastNets(now());
  wireOnState(old, next);
  if (resetCounts) switchResetTold(old.Seq, next.Seq, resetCounts->first, resetCounts->second);
  if (!heldLine.empty()) listener->OnSongStartLine(heldLine);
  tellState(std::move(next));
  return true;
}

void Host::tellState(wire::PlaybackState next) {
  const int64_t n = next.Seq;
  stateTeller.Tell(n, std::move(next), [&](const wire::PlaybackState& s) { listener->OnState(s); });
}

void Host::DjLoad(const std::string& videoId, const std::string& title) {
  if (videoId.empty() || !wire::OkVideoId(videoId)) return;
  // Under the stage lock, so that no karaoke change comes between the look and the start.
  stageStep([&] {
    if (versionInsteadLocked(videoId, title)) return;
    liveForget();
    const std::string guarded = wire::Text(title, 160);
    endedFlag.store(false);
    commitNext([&](const wire::PlaybackState&, int64_t n) -> std::optional<wire::PlaybackState> {
      const int64_t lead = leadAtLeast(n, 0);
      return wire::YtState(videoId, guarded, true, 0, now() + lead, n);
    });
  });
}

void Host::DjLoadFile(const std::string& fileId, const std::string& title, int64_t fileSize,
                      const std::string& srvIp, int32_t srvPort, bool pre) {
  if (fileId.empty() || srvIp.empty() || srvPort <= 0) return;
  liveForget();
  endedFlag.store(false);
  const int64_t start = fileStartMs(fileId);
  const int64_t lead = pre ? kPreloadedLeadMs : fileLeadMs(fileSize);
  commitNext([&](const wire::PlaybackState&, int64_t n) -> std::optional<wire::PlaybackState> {
    wire::PlaybackState next = wire::FileState(title, fileId, fileSize, srvIp, srvPort, true,
                                               pre ? 0 : start, now() + lead, n);
    return next;
  });
}

void Host::DjPlay() {
  commitNext([&](const wire::PlaybackState& cur, int64_t n) -> std::optional<wire::PlaybackState> {
    if (!cur.HasMedia() || cur.Playing) return std::nullopt;
    endedFlag.store(false);
    int64_t lead = kResumeLeadMs;
    // A song put back cold in mid-song needs the time to load again, not just to resume.
    if (coldCued.exchange(false)) lead = midLead(n, cur.PosMs);
    return moved(cur, true, cur.PosMs, now() + lead, n);
  });
}

void Host::DjPause() {
  commitNext([&](const wire::PlaybackState& cur, int64_t n) -> std::optional<wire::PlaybackState> {
    if (!cur.HasMedia() || !cur.Playing) return std::nullopt;
    const int64_t t = now();
    // Paused during the start lead, the song has not moved yet.
    const int64_t pos = cur.PosMs + std::max<int64_t>(0, t - cur.AnchorMs);
    return moved(cur, false, pos, t, n);
  });
}

void Host::DjSeek(int64_t posMs) {
  liveUnlock();
  commitNext([&](const wire::PlaybackState& cur, int64_t n) -> std::optional<wire::PlaybackState> {
    if (!cur.HasMedia()) return std::nullopt;
    endedFlag.store(false);
    const int64_t t = now();
    return moved(cur, cur.Playing, std::max<int64_t>(0, posMs), cur.Playing ? t + kResumeLeadMs : t,
                 n);
  });
}

int64_t Host::fileStartMs(const std::string& fileId) const {
  std::shared_ptr<const FileStartFn> hook = fileStart.Load();
  if (!hook) return 0;
  const int64_t at = (*hook)(fileId);
  return at >= 1 && at <= kFileStartMaxMs ? at : 0;
}

int64_t Host::fileLeadMs(int64_t fileSize) const {
  // The lead that lets a phone copy the file would be that much silence for a room of PCs.
  if (!phoneInParty()) return kPcFileLeadMs;
  // A bigger file takes longer to reach every phone before it can start.
  return std::clamp<int64_t>(kFileLeadMinMs + std::max<int64_t>(fileSize, 0) / kFileBytesPerMs,
                             kFileLeadMinMs, kFileLeadMaxMs);
}

bool Host::phoneInParty() const {
  const std::vector<std::shared_ptr<remote>> members = remotes();
  return std::any_of(members.begin(), members.end(),
                     [](const std::shared_ptr<remote>& m) { return !m->IsPc(); });
}

int64_t Host::leadAtLeast(int64_t n, int64_t floor) {
  std::lock_guard lock(leadMu);
  const int64_t lead = std::max(nextLeadMs, floor);
  leadSeqB = leadSeqA;
  leadMsB = leadMsA;
  leadSeqA = n;
  leadMsA = lead;
  if (floor > 0) {
    floored.push_back(n);
    if (floored.size() > kFlooredKept) floored.erase(floored.begin());
  }
  return lead;
}

int64_t Host::NextLeadMs() {
  std::lock_guard lock(leadMu);
  return nextLeadMs;
}

void Host::SetFileStart(FileStartFn fn) {
  fileStart.Store(fn ? std::make_shared<const FileStartFn>(std::move(fn)) : nullptr);
}

void Host::noteSongStart(const std::string& id, const engine::SongStart& report) {
  if (id.empty() || report.seq < 0) return;
  const int64_t curSeq = State().Seq;
  int64_t used = 0;
  {
    std::lock_guard lock(leadMu);
    if (report.seq == leadSeqA) {
      used = leadMsA;
    } else if (report.seq == leadSeqB) {
      used = leadMsB;
    } else if (report.seq == curSeq) {
      used = kLeadMinMs;
    } else {
      return;  // a report of a song long gone
    }
  }
  {
    std::lock_guard lock(netMu);
    health.Start(id, report.seq, report.late, report.started, report.reactive);
  }

  std::string name = id;
  if (id == hostId) {
    name = HostName();
  } else if (std::shared_ptr<remote> member = lineFor(id).second) {
    name = member->Name();
  }
  name = wire::Text(name, 40);
  listener->OnSongStartLine("🎵 " + name + ": " + report.Describe());

  // A device that joined mid-song or was given a far shorter lead says nothing about this one.
  if (report.reactive) return;
  if (report.lead != engine::kUnknown && report.lead < used - 1000) return;

  std::string note;
  {
    std::lock_guard lock(leadMu);
    if (std::find(floored.begin(), floored.end(), report.seq) != floored.end()) return;
    if (reportSeq != report.seq) {
      reportSeq = report.seq;
      reportMinSlack = kNoValue;
      reportAnyLate = false;
      reportSlowest.clear();
    }
    if (report.late > 0 || (!report.started && report.prime == engine::kUnknown))
      reportAnyLate = true;
    int64_t slack = report.slack;
    if (slack == engine::kUnknown && report.late > 0) slack = -report.late;
    if (slack != engine::kUnknown && (reportMinSlack == kNoValue || slack < reportMinSlack)) {
      reportMinSlack = slack;
      reportSlowest = name;
    }
    const int64_t was = nextLeadMs;
    nextLeadMs = engine::NextLeadMs(used, reportMinSlack, reportAnyLate);
    if (nextLeadMs != was) {
      note = "🎵 lead for the next song: " + std::to_string(nextLeadMs) + " ms (was " +
             std::to_string(was) + ")";
      if (reportMinSlack != kNoValue && reportMinSlack < 0) {
        note +=
            " — slowest " + reportSlowest + " was " + std::to_string(-reportMinSlack) + " ms late";
      } else if (reportMinSlack != kNoValue) {
        note += " — slowest " + reportSlowest + " had " + std::to_string(reportMinSlack) +
                " ms to spare";
      }
      if (reportAnyLate && (reportMinSlack == kNoValue || reportMinSlack >= 0))
        note += " — a phone was late with no figure";
    }
  }
  if (!note.empty()) listener->OnSongStartLine(note);
}

void Host::songEndFrom(remote& member, const wire::Object& msg) {
  const std::string vid = wire::OptString(&msg, "vid", "");
  const int64_t n = wire::OptInt64(&msg, "seq", -1);
  const int64_t len = wire::OptInt64(&msg, "len", 0);
  const wire::PlaybackState cur = State();
  if (!wire::OkVideoId(vid) || !cur.HasMedia() || cur.IsFile() || cur.VideoId != vid) return;
  if (n != cur.Seq || len <= 0 || len > kMaxSongMs) return;
  // Once per member and song.
  if (member.endedSeq.exchange(n) == n) return;
  if (auto* ends = companion<MemberEndListener>())
    ends->OnMemberEnded(member.id, member.Name(), n, vid, len);
}

void Host::unplayableFrom(LineConn& line, remote& member, const wire::Object& msg) {
  const std::string vid = wire::OptString(&msg, "vid", "");
  const int32_t code = wire::OptInt(&msg, "code", 0);
  const int64_t n = wire::OptInt64(&msg, "seq", -1);
  const wire::PlaybackState cur = State();
  if (!wire::OkVideoId(vid) || !cur.HasMedia() || cur.VideoId != vid || n != cur.Seq) return;
  // The video site refusing the song and the player not starting it are told apart: both may
  // come for one song.
  const bool refused = code == 100 || code == 101 || code == 150;
  std::atomic<int64_t>& slot = refused ? member.unplayableSeq : member.unstartedSeq;
  if (slot.exchange(n) == n) return;
  const std::string& peer = line.PeerIp();
  listener->OnUnplayable(member.id, peer.empty() ? member.id : peer, vid, code, n);
}

wire::PlaybackState Host::State() const {
  std::lock_guard lock(stateMu);
  return state;
}

}  // namespace palimbrosa::party
