#include "voice/ceiling.h"

#include <algorithm>
#include <cmath>

#include "jrt/voicemath.h"

namespace palimbrosa::voice {

namespace {
// A lift is 0..6 dB; NaN and negatives ask for none.
double liftWithin(double db) {
  return std::isnan(db) ? 0 : std::clamp(db, 0.0, 6.0);
}

double gainInDb(double gain) {
  return 20 * jrt::jlog10(std::max(1e-6, gain));
}
}  // namespace

void StartCeilings(CeilingState& c, Level& level, double rememberedDb) {
  c.ceilingDb = std::isnan(rememberedDb) ? 0 : std::clamp(rememberedDb, -20.0, 0.0);
  // The stage starts under the remembered ceiling even where that is too slight to count as a
  // proof (above -0.01 dB): the applied ceiling may then be higher, but the gain starts as the
  // phone's does.
  level.SetCeiling(std::pow(10.0, c.ceilingDb / 20));
  ApplyCeilings(c, level);
}

void ApplyCeilings(CeilingState& c, Level& level) {
  level.SetTrim(c.trimDb);
  double db = ProvenRoom(c) ? c.ceilingDb : c.startDb + c.liftDb;
  level.SetCeiling(std::pow(10.0, db / 20));
  c.inForceDb = gainInDb(level.Ceiling());
}

void SetTrimDb(CeilingState& c, Level& level, int db) {
  c.trimDb = 3 * std::lround(std::clamp(db, -12, 6) / 3.0);
  ApplyCeilings(c, level);
}

void SetStartDb(CeilingState& c, Level& level, double db) {
  c.startDb = std::isnan(db) ? 0 : std::clamp(db, -6.0, 0.0);
  ApplyCeilings(c, level);
}

void SetLiftDb(CeilingState& c, Level& level, double db) {
  c.liftDb = liftWithin(db);
  ApplyCeilings(c, level);
}

void SetRoomProven(CeilingState& c, Level& level, bool proven) {
  c.roomProven = proven;
  ApplyCeilings(c, level);
}

bool NoteProofs(CeilingState& c, const Level& level, int64_t proven) {
  if (proven == c.proofs.load()) return false;
  c.proofs.store(proven);
  c.ceilingDb = c.inForceDb = gainInDb(level.Ceiling());
  return true;
}

bool ProvenRoom(const CeilingState& c) {
  return c.proofs.load() > 0 || c.roomProven || c.ceilingDb < -0.01;
}

bool LouderBlocked(const CeilingState& c) {
  return ProvenRoom(c) && c.levelLimitedNow;
}

double CeilingMemory::Db() const {
  std::lock_guard lock(mu);
  return learned ? db : 0;
}

void CeilingMemory::Learn(double dB) {
  std::lock_guard lock(mu);
  // std::min keeps the first when the second is NaN: a NaN teaches nothing.
  db = std::min(learned ? db : 0.0, dB);
  learned = true;
}

void CeilingMemory::NoteProven() {
  std::lock_guard lock(mu);
  proven = true;
}

bool CeilingMemory::Proven() const {
  std::lock_guard lock(mu);
  return proven;
}

double CeilingMemory::LiftDb() const {
  std::lock_guard lock(mu);
  return liftDb;
}

void CeilingMemory::SetLiftDb(double dB) {
  std::lock_guard lock(mu);
  liftDb = liftWithin(dB);
}

uint64_t CeilingMemory::Turn() const {
  std::lock_guard lock(mu);
  return turn;
}

void CeilingMemory::SingerChanged() {
  std::lock_guard lock(mu);
  learned = false;
  proven = false;
  liftDb = 0;
  ++turn;
}

}  // namespace palimbrosa::voice
