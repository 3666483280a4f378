#include "app/advertiser.h"

namespace palimbrosa::app {

void Advertiser::SetDialMe(std::string hostId,
                           std::function<void(const std::string& ip, int port)> handler) {
  std::lock_guard lock(mu_);
  dialMeId_ = std::move(hostId);
  dialMe_ = std::move(handler);
}

std::pair<bool, bool> Advertiser::Start() {
  std::lock_guard lock(mu_);
  running_ = !stop_.stop_requested();
  return {false, false};
}

void Advertiser::Stop() {
  std::lock_guard lock(mu_);
  running_ = false;
  dialMe_ = nullptr;
}

bool Advertiser::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace palimbrosa::app
