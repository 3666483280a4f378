/*
 * Checks name cleaning, message filtering, time stamps, ring overflow and slot reuse of the MIDI
 * input code without any hardware. The fixture puts a fake platform in place before each test and
 * the earlier one back after it. Opening a port makes the fake remember the instance number it was
 * given; a test then passes bytes to Deliver with that number and reads the result from the port's
 * ring. Slots are shared by the whole process, so a port left open would shift the slot numbers
 * later tests expect.
 */
#include "midi/midi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "midi/platform.h"

namespace palimbrosa::midi {
namespace midi_test {

// A platform whose inputs call back only when the test calls Deliver with the instance each
// open was given.
class FakePlatform : public detail::Platform {
 public:
  struct FakeHandle : detail::Handle {
    // Not owned: a handle must be gone before the platform is. Ports are locals of the test
    // bodies, so they are destroyed before the fixture and its fake.
    FakePlatform* owner;
    int id;
    explicit FakeHandle(FakePlatform* o, int i) : owner(o), id(i) {}
    base::Status Close() override {
      // Counted before the outcome is chosen, so refused closes count too.
      ++owner->closes;
      if (owner->closeFails) return base::Fail("close refused");
      return base::Status::Ok();
    }
  };

  base::Result<std::vector<Device>> List() override {
    if (!listError.empty()) return base::Fail(listError);
    return devices;
  }
  base::Result<std::unique_ptr<detail::Handle>> Open(const Device& dev,
                                                     uint64_t instance) override {
    if (openFails.count(dev.Id)) return base::Fail(openFails[dev.Id]);
    // Reached only when the open succeeds; reopening the same id overwrites the earlier number, so
    // a test that needs the old one copies it first.
    instances[dev.Id] = instance;
    return std::unique_ptr<detail::Handle>(std::make_unique<FakeHandle>(this, dev.Id));
  }
  bool Supported() override { return true; }

  std::vector<Device> devices;
  std::string listError;
  std::map<int, std::string> openFails;
  bool closeFails = false;
  int closes = 0;
  std::map<int, uint64_t> instances;  // device id -> the instance its last open was given
};

class MidiPackage : public ::testing::Test {
 protected:
  void SetUp() override { old_ = detail::SetPlatform(&fake); }
  // The fake is a member of the fixture, so it has to be taken out of use here, before it is
  // destroyed.
  void TearDown() override { detail::SetPlatform(old_); }

  // Opens device id into a fresh ring.
  std::unique_ptr<Port> open(int id, std::shared_ptr<Ring>& ring) {
    ring = std::make_shared<Ring>();
    auto p = Open(Device{id, "dev" + std::to_string(id)}, ring);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
    return p.ok() ? std::move(*p) : nullptr;
  }
  void send(int id, std::vector<unsigned char> bytes) {
    // at() throws for a device that was never opened, so a wrong id fails the test instead of
    // delivering to instance 0.
    Deliver(fake.instances.at(id), bytes.data(), bytes.size());
  }

  FakePlatform fake;

 private:
  detail::Platform* old_ = nullptr;
};

TEST(CleanName, PrintableKeptCutAndTrimmed) {
  const struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {std::string(40, 'K'), std::string(32, 'K')},
      {"\x01\x02\t\n\x7f", "MIDI input"},
      {"", "MIDI input"},
      {"  DDJ-400  ", "DDJ-400"},
      {"Pad\tBox\r\n", "PadBox"},
      {"Contr\u00F4le \uFFFDA", "Contr\u00F4le A"},  // U+FFFD left out
      {"Bad\377\376Bytes", "BadBytes"},
      {"\u200BZero\u00A0Width", "ZeroWidth"},  // format and no-break space dropped
      // 32 characters, not 32 bytes: a two-byte letter counts once.
      {std::string(20, 'a') + "\u00E9" + std::string(15, 'b'),
       std::string(20, 'a') + "\u00E9" + std::string(11, 'b')},
      // the blanks kept among the 32 are trimmed after the cut
      {std::string(31, 'x') + "  tail", std::string(31, 'x')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CleanName(c.raw), c.want) << c.raw;
}

TEST_F(MidiPackage, ListCleansNamesAndKeepsThirtyTwo) {
  // Device 31 arrives as a blank, "Pad", the byte 0x01, a blank and "31"; trimming and dropping
  // the control byte leave "Pad 31". Devices 32 to 39 are cut off.
  for (int i = 0; i < 40; ++i)
    fake.devices.push_back(Device{i, " Pad\x01 " + std::to_string(i)});
  auto list = List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 32u);
  EXPECT_EQ((*list)[31], (Device{31, "Pad 31"}));

  fake.listError = "MIDI input is not available on this system (no sequencer)";
  auto failed = midiOS()->List();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), fake.listError);
}

TEST_F(MidiPackage, ChannelMessagesOnlyWithTheirBytes) {
  std::shared_ptr<Ring> ring;
  auto port = open(3, ring);
  const struct {
    std::vector<unsigned char> bytes;
    bool kept;
    uint32_t msg;
  } cases[] = {
      {{0x90, 60, 100}, true, 0x643C90},
      {{0xC3, 5}, true, 0x0005C3},
      {{0xC3, 5, 99}, true, 0x0005C3},  // one data byte: no second however it came
      {{0xD0, 77, 12}, true, 0x004DD0},
      {{0xEF, 0x7F, 0x7F}, true, 0x7F7FEF},
      {{0x80, 0xBC, 0xFF}, true, 0x7F3C80},  // data bytes keep their 7 bits
      {{0xFE}, false, 0},                    // active sensing
      {{0xF8}, false, 0},                    // clock
      {{0xF0, 0x7E, 0xF7}, false, 0},
      {{0x3C, 100}, false, 0},  // running status: a data byte first
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    send(3, c.bytes);
    uint64_t e = 0;
    // Taking after each send empties the ring again, so an entry found here can only come from the
    // current case.
    const bool got = ring->Take(e);
    EXPECT_EQ(got, c.kept) << std::hex << (c.bytes.empty() ? -1 : c.bytes[0]);
    if (got) {
      // The low 24 bits hold the message with the status lowest: 0x90, 60 (0x3C) and 100 (0x64)
      // give 0x643C90.
      EXPECT_EQ(uint32_t(e & 0xFFFFFF), c.msg) << std::hex << c.msg;
    }
  }
}

TEST_F(MidiPackage, StampsMsSinceTheInputOpened) {
  std::shared_ptr<Ring> ring;
  // Read before the open, so elapsed covers more than the stamp can and bounds it from above; the
  // 30 ms sleep after the open bounds it from below.
  const auto before = std::chrono::steady_clock::now();
  auto port = open(0, ring);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  send(0, {0xC3, 5});
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - before)
                           .count();
  uint64_t e = 0;
  ASSERT_TRUE(ring->Take(e));
  EXPECT_EQ(port->slot(), 0);
  EXPECT_EQ(EntryStatus(e), 0xC3);
  EXPECT_EQ(EntryData1(e), 5);
  EXPECT_EQ(EntryData2(e), 0);
  EXPECT_GE(EntryMs(e), 30u);
  EXPECT_LE(EntryMs(e), uint32_t(elapsed));
}

TEST_F(MidiPackage, AFullRingCountsDrops) {
  std::shared_ptr<Ring> ring;
  auto port = open(0, ring);
  // 1030 messages against 1024 places: the last 6 are dropped and the stored ones stay untouched.
  for (int i = 0; i < 1030; ++i)
    send(0, {0xB0, uint8_t(i & 0x7F), 1});
  EXPECT_EQ(ring->Len(), 1024u);
  EXPECT_EQ(ring->Dropped(), 6u);
  uint64_t e = 0;
  ASSERT_TRUE(ring->Take(e));
  EXPECT_EQ(EntryData1(e), 0);  // the oldest stays first
  send(0, {0xB0, 9, 1});
  EXPECT_EQ(ring->Len(), 1024u);
  EXPECT_EQ(ring->Dropped(), 6u);
  // Starts at 1 for the entry taken above; the 1024 still stored make 1025. The last, failing Take
  // must leave its argument alone, or the check for 9 would not see the newest entry.
  int n = 1;
  uint64_t last = 0;
  while (ring->Take(last))
    ++n;
  EXPECT_EQ(n, 1025);
  EXPECT_EQ(EntryData1(last), 9);
}

TEST_F(MidiPackage, AnOldClaimOfASlotLandsNowhere) {
  std::shared_ptr<Ring> first, second;
  auto a = open(1, first);
  const uint64_t old = fake.instances.at(1);
  ASSERT_TRUE(a->Close().ok());
  auto b = open(2, second);
  // Without this reuse the test would prove nothing: the old number has to point at a slot that
  // now belongs to another port.
  ASSERT_EQ(b->slot(), a->slot());
  const unsigned char on[] = {0x90, 60, 100};
  Deliver(old, on, 3);
  Deliver(old | 0xF, on, 3);  // no such slot
  EXPECT_EQ(first->Len(), 0u);
  EXPECT_EQ(second->Len(), 0u);
  send(2, {0x90, 60, 100});
  EXPECT_EQ(second->Len(), 1u);
  EXPECT_TRUE(a->Close().ok());  // closed already: nothing
  // Only the first close of a reached the platform, and b is still open.
  EXPECT_EQ(fake.closes, 1);
}

TEST_F(MidiPackage, FourSlotsAndFailuresFreeTheirs) {
  std::shared_ptr<Ring> r;
  EXPECT_EQ(Open(Device{0, "x"}, nullptr).error(), "midi: no ring");
  fake.openFails[9] = "no input 9 named x now (INVALID_DEVICE)";
  // The refused open must give its slot back, or the four opens below could not get slots 0 to 3.
  auto refused = Open(Device{9, "x"}, std::make_shared<Ring>());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), fake.openFails[9]);

  std::vector<std::unique_ptr<Port>> ports;
  std::vector<std::shared_ptr<Ring>> rings(4);
  for (int i = 0; i < 4; ++i)
    ports.push_back(open(i, rings[i]));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(ports[i]->slot(), i);
  auto fifth = Open(Device{4, "dev4"}, std::make_shared<Ring>());
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error(), "too many MIDI inputs open");
  ports[2].reset();  // closing frees the slot
  auto again = Open(Device{4, "dev4"}, std::make_shared<Ring>());
  ASSERT_TRUE(again.ok());
  // Slot 2 is the only free one, so the new port must land there.
  EXPECT_EQ((*again)->slot(), 2);
}

// A slot whose close failed stays claimed for the rest of the process, so this runs in a child
// of its own.
TEST_F(MidiPackage, AFailedCloseLeavesItsSlotOnTheSpareRing) {
  // The statement runs in a child process, so neither the stuck slot nor the changed fake reaches
  // the parent. There slot 0 stays claimed, three more opens take slots 1 to 3, and the next one
  // must be refused. The late note must not show up in the closed port's ring. Both the exit code
  // and the text on stderr have to match.
  EXPECT_EXIT(
      {
        std::shared_ptr<Ring> ring;
        auto port = open(0, ring);
        fake.closeFails = true;
        const base::Status st = port->Close();
        fake.closeFails = false;
        send(0, {0x90, 60, 100});  // a late message of the handle that would not close
        std::vector<std::unique_ptr<Port>> others;
        std::vector<std::shared_ptr<Ring>> rings(4);
        for (int i = 1; i < 4; ++i)
          others.push_back(open(i, rings[i]));
        const bool full = !Open(Device{7, "dev7"}, std::make_shared<Ring>()).ok();
        const bool ok = !st.ok() && st.error() == "close refused" && ring->Len() == 0 &&
                        !port->open() && others[0]->slot() == 1 && others[2]->slot() == 3 && full;
        std::fprintf(stderr, ok ? "slot kept\n" : "wrong\n");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "slot kept");
}

}  // namespace midi_test
}  // namespace palimbrosa::midi
