/*
 * Keeps the host's announcing state under one mutex and passes invitations to a replaceable seam
 * whose default answers false. Invite works only between Start and Stop.
 */
#include "app/advertiser.h"

#include "wire/guard.h"

namespace palimbrosa::app {

seam<std::function<std::vector<IdlePhone>()>> idlePhonesSeam{
    [] { return std::vector<IdlePhone>{}; }};
seam<std::function<bool(const InviteSend&)>> inviteSendSeam{[](const InviteSend&) { return false; }};

void Advertiser::SetDialMe(std::string hostId,
                           std::function<void(const std::string& ip, int port)> handler) {
  std::lock_guard lock(mu_);
  dialMeId_ = std::move(hostId);
  dialMe_ = std::move(handler);
}

std::pair<bool, bool> Advertiser::Start() {
  std::lock_guard lock(mu_);
  // If stop was requested before this call, running_ stays false and Invite refuses.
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

bool Advertiser::Invite(const std::string& ip, int port, const std::string& nonce,
                        const std::string& partyName, int partyPort, const std::string& hostName) {
  // Running() has let go of mu_ by the time the seam is called, so a Stop in between does not hold
  // back that invitation.
  if (!Running() || !wire::LanIp(ip) || port < 1 || port > 65535) return false;
  return inviteSendSeam(InviteSend{ip, port, nonce, partyName, partyPort, hostName});
}

}  // namespace palimbrosa::app
