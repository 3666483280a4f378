// Debian's stockfish as an independent chess engine, spoken to over UCI through a pipe and never
// linked: one process for each object, ended by its pid. The tests and the benchmarks that hold
// the chess engine against the outside share it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace palimbrosa::games::testing {

// One engine process; ok() says whether it answered.
class Reference {
 public:
  Reference() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("stockfish", "stockfish", nullptr);
      execl("/usr/games/stockfish", "stockfish", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    say("uci");
    if (!until("uciok")) return;
    say("setoption name Threads value 1");
    say("setoption name Hash value 32");
    say("isready");
    ok_ = until("readyok").has_value();
  }
  ~Reference() {
    if (to_ != nullptr) fclose(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ != nullptr) fclose(from_);
  }
  bool ok() const { return ok_; }
  void say(const std::string& line) {
    fputs((line + "\n").c_str(), to_);
    fflush(to_);
  }
  // Every line up to and with the first that begins with the word; none at the end of output.
  std::optional<std::string> until(const std::string& word,
                                   std::vector<std::string>* lines = nullptr) {
    char buf[4096];
    while (fgets(buf, sizeof buf, from_) != nullptr) {
      std::string line(buf);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
      if (lines != nullptr) lines->push_back(line);
      if (line.rfind(word, 0) == 0) return line;
    }
    return std::nullopt;
  }
  void option(const std::string& name, const std::string& value) {
    say("setoption name " + name + " value " + value);
    say("isready");
    until("readyok");
  }
  // The best move and the last score ("cp N" or "mate N") at that depth.
  std::pair<std::string, std::string> search(const std::string& fen, int depth) {
    return search(fen, "depth " + std::to_string(depth));
  }
  // The same for a search the words after "go" bound ("movetime 100", "nodes 5000").
  std::pair<std::string, std::string> search(const std::string& fen, const std::string& limit) {
    say("ucinewgame");
    say("position fen " + fen);
    say("go " + limit);
    std::vector<std::string> lines;
    const std::optional<std::string> best = until("bestmove", &lines);
    std::string score;
    for (const std::string& l : lines) {
      const size_t at = l.find(" score ");
      if (at == std::string::npos) continue;
      std::istringstream in(l.substr(at + 7));
      std::string kind, value;
      in >> kind >> value;
      score = kind + " " + value;
    }
    std::string move;
    if (best) std::istringstream(best->substr(9)) >> move;
    return {move, score};
  }
  // The legal moves of the position in UCI, as the reference counts them.
  std::vector<std::string> moves(const std::string& fen) {
    say("position fen " + fen);
    say("go perft 1");
    std::vector<std::string> lines;
    until("Nodes searched", &lines);
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      const size_t colon = l.find(':');
      if (colon != std::string::npos && colon >= 4 && colon <= 5 && l.rfind("Nodes", 0) != 0)
        out.push_back(l.substr(0, colon));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ok_ = false;
};

}  // namespace palimbrosa::games::testing
