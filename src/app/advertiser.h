// The host side of discovery. Until the discovery layer exists it announces nothing on the
// network: it keeps what it would announce (the name and the party port) so the rest of the
// party can be built, logged and tested around it.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/seams.h"

namespace palimbrosa::app {

struct IdlePhone {
  std::string Name;
  std::string Model;
  std::string IP;
  int Port = 0;
  std::string Nonce;
};

// One invitation datagram as the advertiser would send it.
struct InviteSend {
  std::string ip;
  int port = 0;
  std::string nonce;
  std::string partyName;
  int partyPort = 0;
  std::string hostName;
};

// Until discovery exists, these stand where it will be: the idle phones it heard (none) and the
// sending of an invitation datagram (never sent). Tests put phones and a recorder here.
extern seam<std::function<std::vector<IdlePhone>()>> idlePhonesSeam;
extern seam<std::function<bool(const InviteSend&)>> inviteSendSeam;

class Advertiser {
 public:
  Advertiser(std::string name, int port, std::stop_token stop)
      : name_(std::move(name)), port_(port), stop_(std::move(stop)) {}

  // Members' call-back requests for hostId would reach handler.
  void SetDialMe(std::string hostId, std::function<void(const std::string& ip, int port)> handler);
  // (hello ok, mDNS ok): neither answer runs yet.
  std::pair<bool, bool> Start();
  void Stop();
  // Phones in no party that discovery heard.
  std::vector<IdlePhone> IdlePhones() const { return idlePhonesSeam(); }
  // Sends an invitation to the phone at ip:port; false when this advertiser is not running, ip
  // is no IPv4 address on the local network, port is outside 1..65535, or it was not sent.
  bool Invite(const std::string& ip, int port, const std::string& nonce,
              const std::string& partyName, int partyPort, const std::string& hostName);

  const std::string& Name() const { return name_; }
  int Port() const { return port_; }
  bool Running() const;

 private:
  const std::string name_;
  const int port_;
  const std::stop_token stop_;
  mutable std::mutex mu_;
  std::string dialMeId_;                                         // under mu_
  std::function<void(const std::string& ip, int port)> dialMe_;  // under mu_
  bool running_ = false;                                         // under mu_
};

}  // namespace palimbrosa::app
