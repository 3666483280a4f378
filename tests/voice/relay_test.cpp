// The voice relay on loopback with a hand clock: listeners and singers are UDP sockets on
// addresses of 127/8, so every hello, forward, refusal and need shows exactly. The receive task
// handles datagrams in order: a frame of singer 0 sent after the others marks when they are done.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "udppeer.h"
#include "voice/frame.h"
#include "voice/hash.h"
#include "voice/relay.h"

namespace palimbrosa::voice {
namespace relay_test {

using udptest::UdpPeer;
using udptest::WaitUntil;

// SetSinger takes this id as text, while frames and hellos carry only its hash, so the scenes wrap
// it in HashID wherever it goes on the wire.
const std::string kSingerId = "pc-singer";

// One frame of a constant sample value, coded from a fresh AdpcmState, so no frame depends on the
// one before it. The scenes check only who sings, the stamp and whether the frame gets through. A
// later frame of the same singer is given its own seq by the caller.
std::vector<uint8_t> frameBy(int32_t singer, int64_t stamp, int64_t seq = 0) {
  std::vector<int16_t> pcm(kFrameSamples, 500);
  AdpcmState st;
  return PackFrame(seq, stamp, singer, true, pcm, st);
}

// The need sits behind the first 7 bytes, so cutting the hello there leaves one that still names
// its listener but states no need.
std::vector<uint8_t> helloOf(const std::string& id, int64_t need, bool withNeed = true) {
  std::vector<uint8_t> h = Hello(HashID(id), need);
  if (!withNeed) h.resize(7);
  return h;
}

// A running relay with everything its callbacks touch. The callbacks hold this, so a Scene must
// stay where it was built; its atomic and mutex already rule out copying and moving. r is declared
// after the clock, the mutex and the two vectors, so its reference is released before they are
// destroyed.
struct Scene {
  // Atomic because the test moves the clock while the relay may be reading it through Mono on
  // another thread.
  std::atomic<int64_t> now{100000};
  std::mutex mu;
  std::vector<std::string> lines;         // under mu
  std::vector<PartyDelayChange> changes;  // under mu
  std::shared_ptr<Relay> r;
  // The marks come from an address that no scene gives to a listener or a singer, so they cannot
  // be taken for a peer under test.
  UdpPeer marker{"127.0.0.99"};
  int64_t marks = 0;

  // tune runs after the defaults are filled in and before the relay is built, so a scene can
  // replace any setting.
  explicit Scene(std::function<void(RelayConfig&)> tune = nullptr) {
    RelayConfig c;
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The real port
    // is known only after Start.
    c.Addr = "127.0.0.1:0";
    c.Mono = [this] { return now.load(); };
    // The scenes that watch the party delay call PollPartyDelay themselves, at a clock value they
    // have just set.
    c.PollMs = -1;
    c.OnLine = [this](const std::string& s) {
      std::lock_guard lock(mu);
      lines.push_back(s);
    };
    c.OnPartyDelay = [this](const PartyDelayChange& ch) {
      std::lock_guard lock(mu);
      changes.push_back(ch);
    };
    if (tune) tune(c);
    r = NewRelay(c);
    // A fatal ASSERT needs a function returning void and cannot stand in a constructor, so a
    // failed start is reported here and the scene still goes on.
    EXPECT_TRUE(r->Start().ok());
  }
  // Asked again for every datagram, never kept: after Stop and Start the relay binds port 0 anew
  // and may get another port.
  std::string Addr() const { return r->LocalAddr(); }
  // Sends a datagram and returns once the relay has handled it. A dropped frame follows it as
  // a mark: the relay reads in order, so the mark's drop tells the datagram was handled. The
  // count to wait for is taken before the datagram goes, and counts the datagram's own drop when
  // it is a frame to be dropped: taken after, a drop of the datagram read late could pass for
  // the mark's, and the mark's drop would then land after the test read the counts.
  void Send(const UdpPeer& from, const std::vector<uint8_t>& bytes) { send(from, bytes, 0); }
  // For a frame the relay must drop: its own drop comes before the mark's, so the wait is for two.
  // If the relay let such a frame through, the second drop would never come and the wait would
  // fail.
  void SendDropped(const UdpPeer& from, const std::vector<uint8_t>& bytes) {
    send(from, bytes, 1);
  }
  // With 4 drops counted so far, a plain datagram waits for 5 and a frame to be dropped waits for
  // 6. The ASSERT leaves only this function when the wait fails, so the calling scene runs on, and
  // that mark is not added to marks.
  void send(const UdpPeer& from, const std::vector<uint8_t>& bytes, int64_t drops) {
    const int64_t want = r->Counts().Dropped + drops + 1;
    from.SendTo(bytes, Addr());
    marker.SendTo(frameBy(0, now), Addr());
    ASSERT_TRUE(WaitUntil([&] { return r->Counts().Dropped >= want; }));
    marks++;
  }
  // The singer's voice flows to one listener that needs 100 ms: the party's delay is 110.
  void StartFlow(const UdpPeer& ear, const UdpPeer& singer) {
    r->SetSinger(kSingerId);
    Send(ear, helloOf("pc-ear", 100));
    Send(singer, frameBy(HashID(kSingerId), now));
    // The delay comes out 10 ms above the need: 100 gives 110 here, and a need of 300 gives 310 in
    // the scene with two flows.
    EXPECT_EQ(r->PollPartyDelay(), 110);
  }
  // Takes the marks out of the relay's count. After three sends, two of them frames to be dropped,
  // the relay has counted 5 drops and this returns 2.
  int64_t Dropped() const { return r->Counts().Dropped - marks; }
  std::string Lines() {
    std::lock_guard lock(mu);
    std::string all;
    for (const std::string& l : lines)
      all += l + "\n";
    return all;
  }
  // Returns a copy made under the lock, so a scene can go through it while the relay may still be
  // adding changes.
  std::vector<PartyDelayChange> Changes() {
    std::lock_guard lock(mu);
    return changes;
  }
};

// Whether the peer gets a datagram within a moment.
bool gets(UdpPeer& p) {
  // Takes the datagram off the socket, so a second call asks about the next one. A false answer
  // costs the whole wait. Where one peer must get a frame and another must not, asking the first
  // one first shows that the frame did go out.
  return !p.Next(300).empty();
}

struct Case {
  const char* name;
  std::function<void()> run;
};

TEST(VoiceRelay, TheRelaysRules) {
  const std::vector<Case> cases = {
      {"a 7-byte hello registers a listener with need 0",
       [] {
         Scene s;
         UdpPeer ear("127.0.0.2");
         s.r->SetSinger(kSingerId);
         s.Send(ear, helloOf("pc-ear", 0, false));
         EXPECT_EQ(s.r->ListenerCount(), 1);
         // A need of 0 is also what comes back when no listener is registered, so the count above
         // is what proves that the short hello was taken.
         EXPECT_EQ(s.r->PartyNeedsCapped({HashID("pc-ear")}, 10000, {}, 0).NeedMs, 0);
         // A temporary socket is enough for the singer: it lives until Send has returned, and by
         // then the relay has handled the frame.
         s.Send(UdpPeer("127.0.0.3"), frameBy(HashID(kSingerId), s.now));
         EXPECT_TRUE(gets(ear));
       }},
      {"an 8-byte BXL is no hello but a frame of another version, named in the stats line",
       [] {
         Scene s;
         UdpPeer ear("127.0.0.2");
         s.r->SetSinger(kSingerId);
         s.Send(ear, {'B', 'X', 'L', 1, 2, 3, 4, 5});
         EXPECT_EQ(s.r->ListenerCount(), 0);
         EXPECT_EQ(s.r->Counts().OtherVersion, 1);
         // The stats line below already counts this frame but not yet its mark, so its 1 dropped
         // is the mark that followed the 8 bytes; those bytes count under OtherVersion. The stamp
         // equals the clock, which gives 0 ms both on average and at worst.
         s.Send(UdpPeer("127.0.0.3"), frameBy(HashID(kSingerId), s.now));
         // The marks that keep the test in step count as dropped.
         EXPECT_NE(s.Lines().find("🎤 relay: 1 frames to 0 listener(s), 1 dropped, frames reach "
                                  "the relay 0 ms after capture on average, 0 ms at worst (the "
                                  "singer's phone and its hop), 1 frames from a phone on an older "
                                  "Palimbrosa version (update it)"),
                   std::string::npos)
             << s.Lines();
       }},
      {"the singer listening gets none of its own frames",
       [] {
         Scene s;
         UdpPeer singerEar("127.0.0.2"), ear("127.0.0.3");
         s.r->SetSinger(kSingerId);
         s.Send(singerEar, helloOf(kSingerId, 0));
         s.Send(ear, helloOf("pc-ear", 0));
         // Sent from a third address, so what keeps the frame from singerEar is the hash in its
         // hello and not the address the frame came from.
         s.Send(UdpPeer("127.0.0.4"), frameBy(HashID(kSingerId), s.now));
         EXPECT_TRUE(gets(ear));
         EXPECT_FALSE(gets(singerEar));
       }},
      {"a listener silent for 6501 ms gets no frames and is not counted before the sweep",
       [] {
         Scene s;
         UdpPeer ear("127.0.0.2"), other("127.0.0.3");
         s.r->SetSinger(kSingerId);
         s.Send(ear, helloOf("pc-ear", 80));
         s.now += 3000;
         s.Send(other, helloOf("pc-other", 0));  // a datagram: the sweep has run at 100000
         // The clock is now 106501: pc-ear was last heard 6501 ms ago and pc-other 3501 ms ago.
         // The count and the need are read before any further datagram, so the old record must be
         // left out by its age alone.
         s.now += 3501;
         EXPECT_EQ(s.r->ListenerCount(), 1);
         EXPECT_EQ(s.r->PartyNeedsCapped({HashID("pc-ear")}, 10000, {}, 0).NeedMs, 0);
         s.Send(UdpPeer("127.0.0.4"), frameBy(HashID(kSingerId), s.now));
         EXPECT_FALSE(gets(ear));
         EXPECT_TRUE(gets(other));
       }},
      {"at 64 records a new listener is ignored until an old record ages out",
       [] {
         Scene s;
         s.r->SetSinger(kSingerId);
         std::vector<std::unique_ptr<UdpPeer>> ears;
         for (int i = 0; i < 64; ++i) {
           // Each listener has its own address, since the records one address may hold are limited
           // and 64 ports of one address would not fill the table. These hellos go without marks;
           // the marked hello of pc-late comes after them and covers them all.
           ears.push_back(std::make_unique<UdpPeer>("127.0.1." + std::to_string(i + 1)));
           ears.back()->SendTo(helloOf("pc-ear" + std::to_string(i), 0), s.Addr());
         }
         UdpPeer late("127.0.2.1");
         s.Send(late, helloOf("pc-late", 0));
         EXPECT_EQ(s.r->ListenerCount(), 64);
         s.Send(UdpPeer("127.0.0.4"), frameBy(HashID(kSingerId), s.now));
         EXPECT_FALSE(gets(late));
         s.now += 3000;
         // Starts at 1, so only the first listener keeps its old time and is the one to age out,
         // leaving 63 records and room for one more.
         for (int i = 1; i < 64; ++i)
           ears[i]->SendTo(helloOf("pc-ear" + std::to_string(i), 0), s.Addr());
         s.now += 3600;  // the first record is 6600 ms old: this hello is ignored, then it goes
         s.Send(late, helloOf("pc-late", 0));
         s.Send(late, helloOf("pc-late", 0));
         EXPECT_EQ(s.r->ListenerCount(), 64);
         s.Send(UdpPeer("127.0.0.4"), frameBy(HashID(kSingerId), s.now, 1));
         EXPECT_TRUE(gets(late));
       }},
      {"a frame of singer 0 is dropped, with or without a singer",
       [] {
         Scene s;
         UdpPeer ear("127.0.0.2");
         s.Send(ear, helloOf("pc-ear", 0));
         // Sent once before a singer is set and once after, so hash 0 is shown to pass in neither
         // state.
         s.SendDropped(UdpPeer("127.0.0.3"), frameBy(0, s.now));
         s.r->SetSinger(kSingerId);
         s.SendDropped(UdpPeer("127.0.0.3"), frameBy(0, s.now));
         EXPECT_EQ(s.Dropped(), 2);
         EXPECT_EQ(s.r->Counts().Relayed, 0);
         EXPECT_FALSE(gets(ear));
       }},
      {"a legacy need over the cap counts as the cap, or its floor + 20",
       [] {
         Scene s;
         UdpPeer legacy("127.0.0.2"), proven("127.0.0.3"), exempt("127.0.0.4");
         s.Send(legacy, helloOf("pc-legacy", 300));
         s.Send(exempt, helloOf("pc-exempt", 300));
         // The lowest of these five needs is 250, so pc-proven counts as 250 + 20 = 270 and not as
         // its latest 300. The single hello of pc-legacy leaves it at the cap of 240, and
         // pc-exempt, being in the set, keeps its full 300.
         for (int64_t need : {250, 260, 250, 280, 300})
           s.Send(proven, helloOf("pc-proven", need));
         const std::unordered_set<int32_t> exemptSet{HashID("pc-exempt")};
         auto needOf = [&](const std::string& id) {
           return s.r->PartyNeedsCapped({HashID(id)}, 0, exemptSet, 240).NeedMs;
         };
         EXPECT_EQ(needOf("pc-legacy"), 240);
         EXPECT_EQ(needOf("pc-proven"), 270);
         EXPECT_EQ(needOf("pc-exempt"), 300);
       }},
      {"of equal needs the smaller address is named, then the smaller port",
       [] {
         Scene s;
         UdpPeer high("127.0.0.3"), low("127.0.0.2"), low2("127.0.0.2");
         s.Send(high, helloOf("pc-high", 100));
         s.Send(low, helloOf("pc-low", 100));
         s.Send(low2, helloOf("pc-low2", 100));
         // The system chooses both ports, so the test has to look up which is lower before it can
         // tell the winner. pc-high says hello first and still loses, so the order of arrival does
         // not decide.
         const bool firstLower = low.Addr().port < low2.Addr().port;
         const CappedNeeds n = s.r->PartyNeedsCapped({}, 10000, {}, 0);
         EXPECT_EQ(n.NeedMs, 100);
         EXPECT_EQ(n.Hash, HashID(firstLower ? "pc-low" : "pc-low2"));
       }},
      {"after 3000 ms without frames the needs are 0, and the next flow is fresh for 10 s",
       [] {
         Scene s;
         UdpPeer ear("127.0.0.2"), singer("127.0.0.3");
         s.StartFlow(ear, singer);
         s.now += 3000;
         s.Send(ear, helloOf("pc-ear", 300));
         EXPECT_EQ(s.r->PollPartyDelay(), 110) << "no flow: the need is not offered";
         // The clock is now 120000, 20 s after the first flow's only frame, and the listener's
         // last hello is 17 s old. It has to say hello again before the frame that starts the
         // second flow.
         s.now += 17000;
         s.Send(ear, helloOf("pc-ear", 300));
         s.Send(singer, frameBy(HashID(kSingerId), s.now, 1));
         EXPECT_EQ(s.r->PollPartyDelay(), 310) << "a fresh flow counts every need at once";
         const std::vector<PartyDelayChange> ch = s.Changes();
         // The poll in between left the delay at 110 and reported nothing, so the two changes are
         // the one to 110 and the one to 310.
         ASSERT_EQ(ch.size(), 2u);
         EXPECT_EQ(ch[0].AtMs, 0);
         EXPECT_TRUE(ch[1].Fresh);
         EXPECT_EQ(ch[1].WasMs, 110);
         EXPECT_EQ(ch[1].NeedHash, HashID("pc-ear"));
         EXPECT_EQ(ch[1].Listeners, 1);
       }},
      {"Stop and Start forget the listeners and the delay, not the counts",
       [] {
         Scene s;
         UdpPeer ear("127.0.0.2"), singer("127.0.0.3");
         s.StartFlow(ear, singer);
         // Also takes the first flow's frame off the socket; left there, it would make the last
         // check of this scene see a datagram.
         EXPECT_TRUE(gets(ear));
         s.r->Stop();
         // The second Stop finds the relay already stopped and must change nothing.
         s.r->Stop();
         EXPECT_EQ(s.r->PollPartyDelay(), 0);
         // Fatal, because without a running relay the marks would never be counted and the next
         // Send would wait in vain.
         ASSERT_TRUE(s.r->Start().ok());
         EXPECT_EQ(s.r->ListenerCount(), 0);
         EXPECT_EQ(s.r->PartyDelayMs(), 0);
         s.Send(singer, frameBy(HashID(kSingerId), s.now, 1));
         // One frame before the stop and one after: the count carries over, and a frame counts as
         // relayed even when nobody is listening.
         EXPECT_EQ(s.r->Counts().Relayed, 2);
         EXPECT_FALSE(gets(ear));
       }},
      {"a port taken: the relay says it cannot bind",
       [] {
         Scene s;
         std::string line;
         RelayConfig c;
         c.Addr = s.Addr();
         c.OnLine = [&](const std::string& l) { line = l; };
         std::shared_ptr<Relay> second = NewRelay(c);
         EXPECT_FALSE(second->Start().ok());
         // rfind with position 0 tests only the start of the line, since the reason in the
         // brackets comes from the system and differs between platforms.
         EXPECT_EQ(line.rfind("🎤 relay: cannot bind " + s.Addr() + " (", 0), 0u) << line;
         EXPECT_FALSE(second->IsRunning());
       }},
      {"the singer's frames pass only from the singer's address, any port",
       [] {
         Scene s;
         UdpPeer ear("127.0.0.2"), singer("127.0.0.5"), singerAgain("127.0.0.5"),
             forger("127.0.0.6");
         s.r->SetSinger(kSingerId, "127.0.0.5");
         s.Send(ear, helloOf("pc-ear", 0));
         s.SendDropped(forger, frameBy(HashID(kSingerId), s.now));
         EXPECT_FALSE(gets(ear));
         s.Send(singer, frameBy(HashID(kSingerId), s.now, 1));
         EXPECT_TRUE(gets(ear));
         s.Send(singerAgain, frameBy(HashID(kSingerId), s.now, 2));
         EXPECT_TRUE(gets(ear));
         // The forger's one frame shows up in both counts, as refused and as dropped.
         EXPECT_EQ(s.r->Counts().Refused, 1);
         EXPECT_EQ(s.Dropped(), 1);
         EXPECT_NE(s.Lines().find(", 1 frames from another address refused"), std::string::npos)
             << s.Lines();
       }},
      {"the host's own singer sings only in-process",
       [] {
         Scene s;
         UdpPeer ear("127.0.0.2"), forger("127.0.0.6");
         s.r->SetSinger(kSingerId, "");
         s.Send(ear, helloOf("pc-ear", 0));
         s.SendDropped(forger, frameBy(HashID(kSingerId), s.now));
         EXPECT_FALSE(gets(ear));
         // No mark follows, as this frame does not come through the socket; gets waits for the
         // listener's copy instead.
         s.r->OfferFromSinger(frameBy(HashID(kSingerId), s.now, 1));
         EXPECT_TRUE(gets(ear));
         EXPECT_EQ(s.r->Counts().Refused, 1);
       }},
      {"a hello counts only from a member's address",
       [] {
         Scene s([](RelayConfig& c) {
           c.Member = [](const std::string& ip, int32_t) { return ip == "127.0.0.7"; };
         });
         UdpPeer member("127.0.0.7"), stranger("127.0.0.8");
         s.r->SetSinger(kSingerId);
         s.Send(stranger, helloOf("pc-stranger", 0));
         EXPECT_EQ(s.r->ListenerCount(), 0);
         s.Send(member, helloOf("pc-member", 0));
         EXPECT_EQ(s.r->ListenerCount(), 1);
         s.Send(UdpPeer("127.0.0.4"), frameBy(HashID(kSingerId), s.now));
         EXPECT_TRUE(gets(member));
         EXPECT_FALSE(gets(stranger));
       }},
      {"a hello carrying another device's hash is ignored, so it borrows no trust nor cap",
       [] {
         Scene s([](RelayConfig& c) {
           // Ties each hash to one address. pc-host is in neither pair, so no datagram can
           // register under that id.
           c.Member = [](const std::string& ip, int32_t hash) {
             return (ip == "127.0.0.7" && hash == HashID("pc-member")) ||
                    (ip == "127.0.0.9" && hash == HashID("pc-trusted"));
           };
           c.Trusted = [] { return std::vector<std::string>{"pc-trusted"}; };
           c.Capped = [] { return std::vector<std::string>{"pc-host", "pc-trusted"}; };
           c.LegacyCapMs = 240;
         });
         UdpPeer member("127.0.0.7");
         s.r->SetSinger(kSingerId);
         for (const char* claimed : {"pc-host", "pc-trusted"})
           s.Send(member, helloOf(claimed, 65535));
         EXPECT_EQ(s.r->ListenerCount(), 0);
         s.Send(UdpPeer("127.0.0.4"), frameBy(HashID(kSingerId), s.now));
         EXPECT_FALSE(gets(member));
         // Both claimed ids are in the set that lifts the cap, so had either hello been taken, its
         // 65535 would have counted in full instead of 0.
         EXPECT_EQ(s.r->PartyNeedsCapped({HashID("pc-trusted")}, 10000,
                                         {HashID("pc-host"), HashID("pc-trusted")}, 240)
                       .NeedMs,
                   0);
         // The same socket under its own id is accepted, but pc-member is not in the set that
         // lifts the cap, so its 65535 counts as 240.
         s.Send(member, helloOf("pc-member", 65535));
         EXPECT_EQ(s.r->ListenerCount(), 1);
         const CappedNeeds n = s.r->PartyNeedsCapped({HashID("pc-trusted")}, 10000,
                                                     {HashID("pc-host"), HashID("pc-trusted")}, 240);
         EXPECT_EQ(n.NeedMs, 240);
         EXPECT_EQ(n.Hash, HashID("pc-member"));
       }},
      {"64 ports of one address hold a few records: the room still gets in, one address a few copies",
       [] {
         Scene s;
         std::vector<std::unique_ptr<UdpPeer>> ports;
         for (int i = 0; i < Relay::kMaxListeners; ++i)
           ports.push_back(std::make_unique<UdpPeer>("127.0.0.7"));
         s.r->SetSinger(kSingerId);
         // Every port gives a different id, so no hello replaces an earlier record as a rebuilt
         // listener's would; only the limit per address holds the count down.
         for (size_t i = 0; i < ports.size(); ++i)
           s.Send(*ports[i], helloOf("pc-mask-" + std::to_string(i), 0));
         UdpPeer other("127.0.0.8");
         s.Send(other, helloOf("pc-other", 0));
         EXPECT_EQ(s.r->ListenerCount(), Relay::kMaxPerAddress + 1);
         s.Send(UdpPeer("127.0.0.4"), frameBy(HashID(kSingerId), s.now));
         EXPECT_TRUE(gets(other));
         int copies = 0;
         // The wait is 20 and not the 300 of gets, because most of these ports get nothing: 64
         // waits add up to 1280 at most instead of 19200.
         for (const std::unique_ptr<UdpPeer>& p : ports)
           copies += !p->Next(20).empty();
         EXPECT_EQ(copies, Relay::kMaxPerAddress);
       }},
      {"a rebuilt listener's old record is dropped, on a new port or a port taken by another",
       [] {
         Scene s;
         UdpPeer before("127.0.0.2"), rebuilt("127.0.0.2"), shared("127.0.0.2");
         s.r->SetSinger(kSingerId);
         s.Send(before, helloOf("pc-ear", 0));
         s.Send(shared, helloOf("pc-other", 0));
         // pc-ear moves from before to rebuilt, which leaves rebuilt and shared. The next hello
         // from shared then names pc-ear too: it replaces pc-other on that port and removes the
         // record of rebuilt, so one listener is left.
         s.Send(rebuilt, helloOf("pc-ear", 0));
         EXPECT_EQ(s.r->ListenerCount(), 2);
         s.Send(shared, helloOf("pc-ear", 0));
         EXPECT_EQ(s.r->ListenerCount(), 1);
         s.Send(UdpPeer("127.0.0.4"), frameBy(HashID(kSingerId), s.now));
         EXPECT_TRUE(gets(shared));
         EXPECT_FALSE(gets(before));
         EXPECT_FALSE(gets(rebuilt));
       }},
  };
  // The cases can reuse the same addresses because each builds its own Scene and closes its
  // sockets on return. A fatal check leaves only its own lambda, so the cases after it still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace relay_test
}  // namespace palimbrosa::voice
