// The notch bank: up to eight narrow cuts that the howl guard puts at howling frequencies of the
// singer's voice. Each cut is a peaking-equaliser biquad with a negative gain; it eases in and out
// by at most 6 dB per voiced frame, so a new cut never clicks in at full depth and a released one
// fades before its slot is freed.
//
// Threads: one capture chain owns a bank and touches it only under the voice sender's lock. All
// state is fixed arrays, so an ordinary frame allocates nothing.
#pragma once

#include <array>
#include <cstdint>

namespace palimbrosa::voice {

class NotchBank {
 public:
  static constexpr int kSlots = 8;

  explicit NotchBank(int rate = 16000);

  // A cut at hz of depth dB (positive depths count as 0) with quality q, starting from no cut
  // and moving to its depth in the next frames; its slot, or -1 when all eight are used (then
  // nothing changes).
  int Add(double hz, double depthDb, double q);
  // A used slot becomes kept at depth dB (at most 0) and stops releasing.
  void Keep(int slot, double depthDb);
  // A used slot moves back to no cut and is freed once it gets there.
  void Release(int slot);

  // The used and kept slot that was added first, or -1.
  int OldestKept() const;
  int KeptCount() const;
  bool IsUsed(int slot) const;
  // A kept cut lies within withinHz of hz: the howl guard leaves such a tone to it.
  bool KeptWithin(double hzNear, double withinHz) const {
    for (int s = 0; s < kSlots; ++s)
      if (used[s] && kept[s] && hz[s] - hzNear <= withinHz && hzNear - hz[s] <= withinHz)
        return true;
    return false;
  }

  // Runs one voiced frame of n samples through the cuts in place: every slot first moves one
  // step toward its depth, and a released slot that has reached no cut is freed. With no slot in
  // use the samples are left exactly as they are.
  // audio thread (the capture chain's, under the sender's lock): no allocation, no lock.
  void Apply(int16_t* samples, int n);

 private:
  using Slots = std::array<double, kSlots>;

  // The slot's coefficients for its current depth.
  void design(int slot);
  bool valid(int slot) const { return slot >= 0 && slot < kSlots; }

  int rate;
  Slots hz{};
  Slots q{};
  Slots depth{};   // the cut in force, dB, at most 0
  Slots target{};  // the cut it moves to, dB, at most 0
  std::array<bool, kSlots> used{};
  std::array<bool, kSlots> releasing{};
  std::array<bool, kSlots> kept{};
  std::array<int64_t, kSlots> addedAt{};  // the order in which slots were filled
  Slots b0{}, b1{}, b2{}, a1{}, a2{};
  Slots x1{}, x2{}, y1{}, y2{};
  int64_t counter = 0;  // the next addedAt
};

}  // namespace palimbrosa::voice
