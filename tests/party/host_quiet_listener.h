// A host listener that does nothing, for the host's tests and benchmark: a test's listener
// derives from it and overrides only the reports it records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "party/host_listener.h"

namespace palimbrosa::party::hosttest {

// Answers the host's two questions with neutral values and drops every report it overrides. It
// adds no fields and its bodies touch nothing, so these calls need no lock and leave no trace, on
// whatever thread they come. A derived listener that records something brings its own storage and
// its own guard for it.
class QuietListener : public HostListener {
 public:
  // The two overrides that return a value state the neutral case: no nudge, and a tune that is not
  // locked. A test about either has to override it.
  int64_t HostOwnNudgeMs() override { return 0; }
  bool HostOwnTuneLocked() override { return false; }
  // A derived override need not call this body or the ones below, since they do nothing.
  void OnAnnounce(const std::string&) override {}
  void OnBeep(bool, int64_t) override {}
  void OnCalAdj(const MsById&) override {}
  void OnCalStart(int64_t, int64_t, const std::string&, const std::vector<std::string>&) override {}
  void OnDesync(const std::string&) override {}
  void OnDjAsked(const std::string&, const std::string&) override {}
  void OnDjChanged(const std::string&) override {}
  void OnDriftAdj(const MsById&) override {}
  void OnFullscreenAsked(bool) override {}
  void OnHostError(const std::string&, const std::string&, const wire::Object&) override {}
  void OnKaraoke(const wire::KaraokeState&) override {}
  void OnListenWindow(int64_t, int32_t, const std::string&, bool) override {}
  void OnLiveReport(const std::string&) override {}
  void OnLockChanged(bool) override {}
  void OnMembersChanged(const std::vector<wire::Member>&) override {}
  void OnMergeAsk(const std::string&, const std::string&) override {}
  void OnMergeDim(const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t,
                  int32_t) override {}
  // Overrides must repeat such long parameter lists exactly. Marking them override turns a
  // mismatch into a compile error; without it, the new method would merely hide this one and never
  // be called by the host.
  void OnMergeSet(bool, const std::vector<std::string>&, const std::vector<int32_t>&,
                  const std::vector<int32_t>&, int32_t, const std::string&, bool,
                  int32_t) override {}
  void OnQueueChanged(const std::vector<wire::QueueItem>&) override {}
  void OnReact(const wire::ReactCounts&, const std::string&) override {}
  void OnSetOwnTune(int64_t, bool) override {}
  void OnSongStartLine(const std::string&) override {}
  void OnStageAll(bool, const std::string&) override {}
  void OnState(const wire::PlaybackState&) override {}
  void OnTunesChanged() override {}
  void OnUnplayable(const std::string&, const std::string&, const std::string&, int32_t,
                    int64_t) override {}
  void OnVolume(int32_t) override {}
  void OnWallCal(const std::string&, double, double, double) override {}
  void OnWallGuides(bool) override {}
  void OnWallPrep(const std::vector<std::string>&, const std::vector<int32_t>&,
                  const std::vector<int32_t>&, const std::vector<int32_t>&, int64_t) override {}
  void OnWallState(int32_t, const std::string&) override {}
  void OnWallVisuals(bool, const std::string&) override {}
};

}  // namespace palimbrosa::party::hosttest
