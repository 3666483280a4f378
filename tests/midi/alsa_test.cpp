// The real ALSA sequencer where the kernel offers one (snd-seq or snd-seq-dummy loaded).
#include <RtMidi.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "midi/midi.h"

namespace palimbrosa::midi {
namespace alsa_test {

// Empty when the sequencer's device opens, else why it does not.
std::string noSequencer() {
  // Opening is the probe itself: the node may exist without a driver behind it or without rights
  // for this user, and errno then tells which.
  const int fd = ::open("/dev/snd/seq", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  return std::string("/dev/snd/seq does not open (") + std::strerror(errno) +
         "): no ALSA sequencer on this machine (load snd-seq-dummy to run this)";
}

TEST(AlsaSequencer, AVirtualPortsNoteArrives) {
  if (const std::string why = noSequencer(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(Supported());
  RtMidiOut out(RtMidi::LINUX_ALSA, "Palimbrosa test");
  out.openVirtualPort("Test Keys");
  auto list = List();
  ASSERT_TRUE(list.ok()) << list.error();
  const Device* keys = nullptr;
  // keys points into the list's own storage, so list has to stay alive until Open has read the
  // device.
  for (const Device& d : *list) {
    if (d.Name.find("Test Keys") != std::string::npos) keys = &d;
  }
  ASSERT_NE(keys, nullptr) << "the virtual port is not listed";
  auto ring = std::make_shared<Ring>();
  auto port = Open(*keys, ring);
  ASSERT_TRUE(port.ok()) << port.error();

  // The two real-time bytes go out ahead of the note. If either passed the filter, it would be the
  // first entry taken and the 0x90 check would fail.
  const std::vector<unsigned char> clock = {0xF8}, sensing = {0xFE}, on = {0x90, 60, 100};
  out.sendMessage(&clock);
  out.sendMessage(&sensing);
  out.sendMessage(&on);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The note arrives asynchronously, so the ring is polled every 5 ms; the 2 s limit turns a lost
  // note into a failure instead of a hang.
  while (ring->Len() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  uint64_t e = 0;
  ASSERT_TRUE(ring->Take(e)) << "no message within 2 s";
  EXPECT_EQ((*port)->slot(), 0);
  EXPECT_EQ(EntryStatus(e), 0x90);
  EXPECT_EQ(EntryData1(e), 60);
  EXPECT_EQ(EntryData2(e), 100);
  EXPECT_LT(EntryMs(e), 2000u);
  EXPECT_FALSE(ring->Take(e)) << "clock or sensing reached the ring";
  EXPECT_TRUE((*port)->Close().ok());
}

TEST(AlsaSequencer, WithoutOneMidiIsUnavailable) {
  if (noSequencer().empty()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  EXPECT_FALSE(Supported());
  auto list = List();
  ASSERT_FALSE(list.ok());
  // rfind from position 0 matches only at the very start, so the fixed words are checked while the
  // reason in brackets may differ between machines.
  EXPECT_EQ(list.error().rfind("MIDI input is not available on this system (", 0), 0u)
      << list.error();
  EXPECT_EQ(List().error(), list.error());  // asked again while still missing, the same
  auto port = Open(Device{0, "MIDI input"}, std::make_shared<Ring>());
  EXPECT_FALSE(port.ok());
}

}  // namespace alsa_test
}  // namespace palimbrosa::midi
