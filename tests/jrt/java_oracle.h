// The Java platform as a test oracle: java/JrtOracle.java run once per test binary in
// single-file source mode, fed batches of requests on its stdin. Requests and answers are one
// line each (see JrtOracle.java for their forms).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace palimbrosa::jrt::testing {

class JavaOracle {
 public:
  // The one oracle of this test binary, started on first use.
  static JavaOracle& Get() {
    static JavaOracle oracle;
    return oracle;
  }

  // Another oracle program, run by the given java launcher.
  JavaOracle(std::string java, std::string source) { start(java, source); }

  // Empty when the oracle runs; otherwise what went wrong and what to do about it.
  const std::string& error() const { return error_; }

  // One answer per request, in order; empty (with error() set) when the oracle failed.
  std::vector<std::string> Ask(const std::vector<std::string>& requests) {
    std::vector<std::string> answers;
    if (!error_.empty()) return answers;
    // The oracle reads the whole batch before it answers, so writing it all first cannot
    // block against a full answer pipe.
    for (const std::string& r : requests) {
      std::fputs(r.c_str(), to_);
      std::fputc('\n', to_);
    }
    std::fputs("go\n", to_);
    if (std::fflush(to_) != 0) return fail("could not write to the Java oracle");
    answers.reserve(requests.size());
    char* line = nullptr;
    size_t cap = 0;
    for (;;) {
      ssize_t n = getline(&line, &cap, from_);
      if (n < 0) {
        std::free(line);
        return fail("the Java oracle ended before answering (its messages are above)");
      }
      std::string_view text(line, static_cast<size_t>(n));
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      if (text == "done") break;
      answers.emplace_back(text);
    }
    std::free(line);
    if (answers.size() != requests.size()) return fail("the Java oracle gave a wrong answer count");
    return answers;
  }

  JavaOracle(const JavaOracle&) = delete;
  JavaOracle& operator=(const JavaOracle&) = delete;

  ~JavaOracle() {
    if (to_ != nullptr) std::fclose(to_);  // end of input: the oracle exits
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  JavaOracle() { start("java", std::string(REPO_ROOT) + "/tests/jrt/java/JrtOracle.java"); }

  void start(const std::string& java, const std::string& source) {
    // A dead oracle must show as a failed test, not kill the binary on its next write.
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      error_ = std::string("could not make pipes for the Java oracle: ") + std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]})
      posix_spawn_file_actions_addclose(&actions, fd);
    // The oracle's work is small; a simple collector and the quick compiler start it fastest.
    std::vector<char*> argv = {const_cast<char*>(java.c_str()),
                               const_cast<char*>("-XX:+UseSerialGC"),
                               const_cast<char*>("-XX:TieredStopAtLevel=1"),
                               const_cast<char*>(source.c_str()), nullptr};
    int rc = posix_spawnp(&pid_, java.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      pid_ = -1;
      error_ = "could not start " + java + " (" + std::strerror(rc) +
               "): the differential tests need the Java platform on PATH; scripts/setup.sh "
               "installs it (openjdk-17-jdk-headless)";
      return;
    }
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }

  std::vector<std::string> fail(std::string what) {
    error_ = std::move(what);
    return {};
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string error_;
};

// Hexadecimal of bytes, the way texts travel to the oracle.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Hexadecimal of UTF-16 units, four digits each.
inline std::string Hex(std::u16string_view units) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(units.size() * 4);
  for (char16_t u : units) {
    for (int shift = 12; shift >= 0; shift -= 4)
      out += kDigits[(u >> shift) & 15];
  }
  return out;
}

}  // namespace palimbrosa::jrt::testing
