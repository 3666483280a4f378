#include "midi/midi.h"

#include <time.h>
#include <utf8proc.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "midi/platform.h"

namespace palimbrosa::midi {

namespace {

// One claimed slot. The callback reads it without the lock, so an entry is only freed once the
// platform has promised that no callback of its handle runs any more.
struct SlotEntry {
  std::atomic<Ring*> ring;
  std::shared_ptr<Ring> keep;
  uint64_t instance;
  int64_t startNs;
};

std::mutex slotMu;
std::array<std::atomic<SlotEntry*>, kSlots> slotTable{};
uint64_t claims = 0;  // under slotMu
// Where a slot's messages go after its close failed: written, never read.
std::array<Ring, kSlots> spareRings;

std::atomic<detail::Platform*> platformInUse{nullptr};

// The handles whose close failed, never destroyed since they may still call back; under slotMu.
std::vector<std::unique_ptr<detail::Handle>>& unclosedHandles() {
  static auto* kept = new std::vector<std::unique_ptr<detail::Handle>>();
  return *kept;
}

int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool printableRune(int32_t c) {
  if (c == ' ') return true;
  if (c == 0xFFFD) return false;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

class OsSystem : public midiSystem {
 public:
  base::Result<std::vector<Device>> List() override { return midi::List(); }
  base::Result<std::unique_ptr<Closer>> Open(const Device& dev,
                                             std::shared_ptr<Ring> ring) override {
    auto p = midi::Open(dev, std::move(ring));
    if (!p) return base::Fail(p.error());
    return std::unique_ptr<Closer>(std::move(*p));
  }
  bool Supported() override { return midi::Supported(); }
};

}  // namespace

namespace detail {

Platform& CurrentPlatform() {
  Platform* p = platformInUse.load(std::memory_order_acquire);
  return p ? *p : AlsaPlatform();
}

Platform* SetPlatform(Platform* p) {
  return platformInUse.exchange(p);
}

}  // namespace detail

std::string CleanName(std::string_view raw) {
  std::string kept;
  int n = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(raw.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(raw.size());
  while (left > 0 && n < kMaxName) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p, left, &c);
    if (len <= 0) {  // a broken byte reads as U+FFFD, which is left out
      ++p;
      --left;
      continue;
    }
    if (printableRune(c)) {
      kept.append(reinterpret_cast<const char*>(p), size_t(len));
      ++n;
    }
    p += len;
    left -= len;
  }
  // Only U+0020 of the white space is printable, so trimming blanks is trimming white space.
  const size_t b = kept.find_first_not_of(' ');
  if (b == std::string::npos) return "MIDI input";
  const size_t e = kept.find_last_not_of(' ');
  return kept.substr(b, e - b + 1);
}

base::Result<std::vector<Device>> List() {
  auto r = detail::CurrentPlatform().List();
  if (!r) return base::Fail(r.error());
  std::vector<Device> out;
  for (Device& d : *r) {
    if (int(out.size()) >= kMaxDevices) break;
    out.push_back(Device{d.Id, CleanName(d.Name)});
  }
  return out;
}

bool Supported() {
  return detail::CurrentPlatform().Supported();
}

std::shared_ptr<midiSystem> midiOS() {
  static const std::shared_ptr<midiSystem> os = std::make_shared<OsSystem>();
  return os;
}

base::Result<std::unique_ptr<Port>> Open(const Device& dev, std::shared_ptr<Ring> ring) {
  if (!ring) return base::Fail("midi: no ring");
  std::lock_guard lock(slotMu);
  int slot = -1;
  for (int s = 0; s < kSlots; ++s) {
    if (slotTable[s].load(std::memory_order_relaxed) == nullptr) {
      slot = s;
      break;
    }
  }
  if (slot < 0) return base::Fail("too many MIDI inputs open");
  const uint64_t instance = uint64_t(slot) | (++claims << 4);
  auto* entry = new SlotEntry{{ring.get()}, ring, instance, monoNs()};
  // In the table before the platform opens, so that the first message finds its ring.
  slotTable[slot].store(entry, std::memory_order_release);
  auto h = detail::CurrentPlatform().Open(dev, instance);
  if (!h) {
    slotTable[slot].store(nullptr, std::memory_order_release);
    delete entry;
    return base::Fail(h.error());
  }
  return std::make_unique<Port>(dev, std::move(*h), slot);
}

Port::Port(Device dev, std::unique_ptr<detail::Handle> handle, int slot)
    : dev_(std::move(dev)), handle_(std::move(handle)), slot_(slot) {}

Port::~Port() {
  (void)Close();
}

bool Port::open() const {
  std::lock_guard lock(slotMu);
  return handle_ != nullptr;
}

base::Status Port::Close() {
  std::lock_guard lock(slotMu);
  if (!handle_) return base::Status::Ok();
  std::unique_ptr<detail::Handle> h = std::move(handle_);
  base::Status st = h->Close();
  SlotEntry* entry = slotTable[slot_].load(std::memory_order_relaxed);
  if (st.ok()) {
    slotTable[slot_].store(nullptr, std::memory_order_release);
    h.reset();
    delete entry;
    return st;
  }
  // The handle may still call back: it and its entry live on, the entry now filling the spare.
  entry->ring.store(&spareRings[slot_], std::memory_order_release);
  unclosedHandles().push_back(std::move(h));
  return st;
}

void Deliver(uint64_t instance, const unsigned char* bytes, size_t n) noexcept {
  if (bytes == nullptr || n == 0) return;
  const uint64_t slot = instance & 0xF;
  if (slot >= uint64_t(kSlots)) return;
  SlotEntry* e = slotTable[slot].load(std::memory_order_acquire);
  if (e == nullptr || e->instance != instance) return;
  const uint8_t status = bytes[0];
  if (!IsChannelStatus(status)) return;
  const uint32_t d1 = n > 1 ? bytes[1] & 0x7Fu : 0u;
  const uint32_t d2 = (n > 2 && !OneDataByte(status)) ? bytes[2] & 0x7Fu : 0u;
  const int64_t ms = (monoNs() - e->startNs) / 1000000;
  e->ring.load(std::memory_order_acquire)
      ->Put(MakeEntry(uint32_t(ms < 0 ? 0 : ms), status | (d1 << 8) | (d2 << 16)));
}

}  // namespace palimbrosa::midi
