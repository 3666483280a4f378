// One copy of the program per person: an abstract Unix socket named for the user. A second
// start finds it taken, tells the first copy to come forward, and ends.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace palimbrosa::win {

class SingleInstance {
 public:
  // name: the socket's name; by default "Palimbrosa.SingleInstance." + the user id.
  explicit SingleInstance(std::string name = "");
  ~SingleInstance();  // releases the name
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // False when another copy of this user already holds the name. Any other failure (or a name
  // held by another user) lets the program run without holding it.
  bool Claim();
  // Tells the copy that holds the name to bring its window forward.
  void WakeExisting();
  // Called (on the listener's thread) when a second start asks us to come forward.
  void OnWake(std::function<void()> fn);

 private:
  void listen();

  std::string name_;
  int fd_ = -1;
  int stopFd_ = -1;
  std::mutex mu_;
  std::function<void()> onWake_;
  std::thread listener_;
};

}  // namespace palimbrosa::win
