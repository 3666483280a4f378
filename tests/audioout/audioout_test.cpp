/*
 * Checks the default-output query end to end against a real PulseAudio daemon, and the form-factor
 * and bus mappings as plain functions. A server test starts a PulseServer, asserts ready(), then
 * builds a ClientEnv from the server's env() so that Default() in this process connects there. The
 * ClientEnv is declared after the server and so is destroyed first, restoring the environment
 * while the daemon still runs. Environment changes are process-wide, so they are made only while
 * no asking thread is running.
 */
#include "audioout/audioout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../app/tempdir.h"

// POSIX leaves it to the program to declare this; spawn() reads the inherited variables through
// it.
extern char** environ;

namespace palimbrosa::audioout {
namespace audioout_test {

namespace fs = std::filesystem;
using app::testing::TempDir;
using ::testing::StartsWith;

// Runs argv with env on top of this process's environment; the child's id, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Overrides go in first and inherited entries with the same key are left out, so no override
  // competes with an inherited value. Comparing with the "=" included keeps HOME from matching a
  // longer name such as HOMEDIR.
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const std::string& mine : env)
      overridden |= mine.rfind(key + "=", 0) == 0;
    if (!overridden) vars.push_back(kv);
  }
  // These arrays point into argv and vars, so neither may change before the spawn call. Both must
  // end in a null pointer.
  std::vector<char*> a, v;
  for (const std::string& s : argv)
    a.push_back(const_cast<char*>(s.c_str()));
  for (const std::string& s : vars)
    v.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  v.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. POSIX also lets a failed exec show up
  // as a child exiting with 127, so a valid id alone does not prove that the program ran.
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), v.data()) != 0) return -1;
  return pid;
}

// A real PulseAudio server on a private socket, with a private home, so nothing of the machine's
// own sound setup is read or touched. Stopped by its process id.
class PulseServer {
 public:
  explicit PulseServer(const std::vector<std::string>& loads) {
    for (const char* sub : {"home", "config", "runtime"}) {
      // The explicit chmod gives exactly 0700 whatever the umask is.
      fs::create_directory(dir_.path() + "/" + sub);
      ::chmod((dir_.path() + "/" + sub).c_str(), 0700);
    }
    // With -n no default script is loaded, so the only modules are the ones named here. Staying in
    // the foreground keeps the daemon our direct child, which makes pid_ the right process to wait
    // for and signal.
    std::vector<std::string> argv = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--system=false",
        "--exit-idle-time=-1",
        "--disallow-exit",
        "--use-pid-file=no",
        "--log-target=file:" + dir_.path() + "/pulse.log",
        "--load=module-native-protocol-unix socket=" + socket() + " auth-anonymous=1",
    };
    for (const std::string& l : loads)
      argv.push_back("--load=" + l);
    pid_ = spawn(argv, env());
    if (pid_ < 0) return;
    // Waits up to 1000 x 10 ms, about 10 s. Running out of time is not reported here, so each test
    // asserts ready() itself.
    for (int i = 0; i < 1000 && !ready(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PulseServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Allows about 5 s for a clean exit before SIGKILL. The final wait blocks, so the process is
    // gone before dir_ is destroyed.
    for (int i = 0; i < 500; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const {
    // With WNOHANG, 0 means that the child is still running. The socket file appears only once the
    // protocol module has loaded.
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0 && fs::exists(socket());
  }
  std::string address() const { return "unix:" + socket(); }
  std::string log() const {
    std::error_code ec;
    // Gives the log's path, not its text; empty when no log exists.
    return fs::exists(dir_.path() + "/pulse.log", ec) ? dir_.path() + "/pulse.log" : "";
  }
  // The variables that keep a client (pactl, this process) inside this server's folder.
  std::vector<std::string> env() const {
    return {"HOME=" + dir_.path() + "/home", "XDG_CONFIG_HOME=" + dir_.path() + "/config",
            "XDG_RUNTIME_DIR=" + dir_.path() + "/runtime", "PULSE_SERVER=" + address()};
  }
  bool pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Blocks until pactl ends. A failed spawn, death by signal or a nonzero exit all count as
    // false.
    pid_t p = spawn(argv, env());
    int status = 0;
    return p > 0 && ::waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // The module argument, the ready() check and address() must agree on this path.
  std::string socket() const { return dir_.path() + "/native"; }
  TempDir dir_;
  pid_t pid_ = -1;
};

// Points this process's sound client at one server (or at none) for one test.
class ClientEnv {
 public:
  explicit ClientEnv(const std::vector<std::string>& vars) {
    for (const std::string& kv : vars) {
      // Each entry must contain "=", or the substr for the value below would throw. Pass each key
      // once, since the destructor restores entries front to back.
      std::string key = kv.substr(0, kv.find('='));
      const char* old = std::getenv(key.c_str());
      // The old value is copied before setenv, which may invalidate the pointer from getenv.
      // nullopt records that the variable was unset, as distinct from set but empty.
      saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(key.c_str(), kv.substr(key.size() + 1).c_str(), 1);
    }
  }
  ~ClientEnv() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The inner double quotes keep the space inside the description; without them the property list
// would split at "Room".
const char* kHeadphones =
    "module-null-sink sink_name=devA rate=50000 sink_properties='device.description=\"Living "
    "Room\" "
    "device.form_factor=headphone device.bus=usb'";

TEST(Default, TheServersDefaultSink) {
  PulseServer server({kHeadphones});
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start; see " << server.log();
  ClientEnv client(server.env());

  base::Result<Output> out = Default();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->OK);
  EXPECT_EQ(out->Id, "devA");
  EXPECT_EQ(out->Name, "Living Room");
  EXPECT_EQ(out->FormFactor, 3);
  EXPECT_EQ(FormFactorName(out->FormFactor), "Headphones");
  EXPECT_EQ(out->Enumerator, "USB");
  EXPECT_EQ(out->Bus, "usb");

  // The answer follows the server when the default moves, and any thread may ask at once.
  ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=devB",
                            "sink_properties='device.description=Speaker "
                            "device.form_factor=speaker device.bus=bluetooth'"}));
  // The default is set explicitly, so the test does not depend on whether the server moves it when
  // a sink is added.
  ASSERT_TRUE(server.pactl({"set-default-sink", "devB"}));
  // Sized up front so that the references held by the threads stay valid; each thread writes only
  // its own element.
  std::vector<std::optional<Output>> answers(4);
  {
    // Leaving this scope joins the jthreads, so the answers are complete before they are read. A
    // failed query leaves its slot empty.
    std::vector<std::jthread> askers;
    for (auto& a : answers) {
      askers.emplace_back([&a] {
        if (base::Result<Output> r = Default(); r.ok()) a = *r;
      });
    }
  }
  for (const auto& a : answers) {
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Id, "devB");
    EXPECT_EQ(a->FormFactor, 1);
    EXPECT_EQ(a->Enumerator, "BTHENUM");
    EXPECT_EQ(a->Bus, "bluetooth");
  }
}

// A reachable server without sinks is a successful Result holding an Output whose OK is false.
TEST(Default, NoSinkIsNoOutputAndNoError) {
  PulseServer server({});
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start; see " << server.log();
  ClientEnv client(server.env());
  base::Result<Output> out = Default();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->OK);
  EXPECT_EQ(out->Id, "");
}

TEST(Default, NoServerIsAnError) {
  TempDir dir;
  ClientEnv client({"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.path(),
                    "XDG_RUNTIME_DIR=" + dir.path(), "PULSE_SERVER=unix:" + dir.path() + "/none"});
  base::Result<Output> out = Default();
  ASSERT_FALSE(out.ok());
  // Only the prefix is checked, as the rest of the message depends on how the connection failed.
  EXPECT_THAT(out.error(), StartsWith("audioout: "));
}

TEST(FormFactors, NamesAndTheServersWords) {
  for (auto [f, name] : std::vector<std::pair<int, std::string>>{
           {-1, "none"},
           {0, "RemoteNetworkDevice"},
           {1, "Speakers"},
           {3, "Headphones"},
           {9, "DigitalAudioDisplayDevice"},
           {10, "UnknownFormFactor"},
           {11, "form factor 11"},
           {42, "form factor 42"},
           {-2, "form factor -2"},
       }) {
    EXPECT_EQ(FormFactorName(f), name) << f;
  }

  struct Case {
    const char* property;
    const char* port;
    int want;
  };
  // The port counts only when the property is empty. An unknown property gives 10, while an
  // unrecognised port gives -1. Both HDMI spellings must match, whatever their case or position in
  // the name.
  for (const Case& c : {
           Case{"headphone", "", 3},
           Case{"headset", "", 5},
           Case{"hands-free", "", 5},
           Case{"speaker", "analog-output-headphones", 1},  // the property wins
           Case{"internal", "", 1},
           Case{"tv", "", 9},
           Case{"something-new", "", 10},
           Case{"", "hdmi-output-0", 9},
           Case{"", "[Out] HDMI1", 9},
           Case{"", "iec958-stereo-output", 8},
           Case{"", "analog-output-headphones", 3},
           Case{"", "analog-output-speaker", 1},
           Case{"", "analog-output-lineout", 2},
           Case{"", "analog-output", -1},
           Case{"", "", -1},
       }) {
    EXPECT_EQ(detail::formFactorOf(c.property, c.port), c.want) << c.property << "/" << c.port;
  }

  EXPECT_EQ(detail::enumeratorOf("usb"), "USB");
  EXPECT_EQ(detail::enumeratorOf("bluetooth"), "BTHENUM");
  EXPECT_EQ(detail::enumeratorOf("pci"), "HDAUDIO");
  EXPECT_EQ(detail::enumeratorOf(""), "");
  // A bus name without a mapping is capped: 100 characters in, 64 out.
  EXPECT_EQ(detail::enumeratorOf(std::string(100, 'x')).size(), 64u);
}

}  // namespace audioout_test
}  // namespace palimbrosa::audioout
