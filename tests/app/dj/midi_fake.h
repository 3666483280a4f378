// A MIDI system that the tests set up by hand: the devices it lists, the list's failure, the
// devices that will not open and why, and the ring each open input was given, which the test
// then fills itself in the place of the controller's callback.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "midi/midi.h"

namespace palimbrosa::app::djtest {

class FakeMidi : public midi::midiSystem, public std::enable_shared_from_this<FakeMidi> {
 public:
  // An open input: closing it counts once.
  class Input : public midi::Closer {
   public:
    explicit Input(std::shared_ptr<FakeMidi> sys) : sys_(std::move(sys)) {}
    base::Status Close() override {
      std::lock_guard lock(sys_->mu_);
      if (!closed_) sys_->closes_++;
      closed_ = true;
      return {};
    }

   private:
    std::shared_ptr<FakeMidi> sys_;
    bool closed_ = false;
  };

  base::Result<std::vector<midi::Device>> List() override {
    std::lock_guard lock(mu_);
    if (listFails_) return base::Fail(*listFails_);
    return devs_;
  }
  base::Result<std::unique_ptr<midi::Closer>> Open(const midi::Device& dev,
                                                   std::shared_ptr<midi::Ring> ring) override {
    std::lock_guard lock(mu_);
    opens_++;
    if (const auto no = openFails_.find(dev.Id); no != openFails_.end())
      return base::Fail(no->second);
    rings_[dev.Id] = std::move(ring);
    return std::unique_ptr<midi::Closer>(std::make_unique<Input>(shared_from_this()));
  }
  bool Supported() override {
    std::lock_guard lock(mu_);
    return !listFails_;
  }

  // The devices listed from now on: names given ids 0, 1, ... in order.
  void plug(const std::vector<std::string>& names) {
    std::lock_guard lock(mu_);
    devs_.clear();
    for (size_t i = 0; i < names.size(); i++)
      devs_.push_back({static_cast<int>(i), names[i]});
  }
  void failList(std::optional<std::string> why) {
    std::lock_guard lock(mu_);
    listFails_ = std::move(why);
  }
  // The device will not open for that reason; none: it opens again.
  void failOpen(int id, std::optional<std::string> why) {
    std::lock_guard lock(mu_);
    if (why) {
      openFails_[id] = *why;
    } else {
      openFails_.erase(id);
    }
  }
  // The ring the last open of the device was given.
  std::shared_ptr<midi::Ring> ring(int id) {
    std::lock_guard lock(mu_);
    const auto r = rings_.find(id);
    return r == rings_.end() ? nullptr : r->second;
  }
  int opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::vector<midi::Device> devs_;
  std::optional<std::string> listFails_;
  std::map<int, std::string> openFails_;
  std::map<int, std::shared_ptr<midi::Ring>> rings_;
  int opens_ = 0;
  int closes_ = 0;
};

}  // namespace palimbrosa::app::djtest
