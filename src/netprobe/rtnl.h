// One netlink request and its answers, over libmnl. Internal to netprobe.
#pragma once

#include <linux/netlink.h>

#include <functional>
#include <string>

namespace palimbrosa::netprobe::detail {

// Sends the request built in buf (a whole nlmsghdr) and calls each answer until the kernel ends
// the exchange. Empty on success, else the system's words for what failed.
std::string rtnlAsk(char* buf, const std::function<void(const nlmsghdr*)>& each);
// The same over another netlink protocol (NETLINK_GENERIC for nl80211).
std::string nlAsk(int protocol, char* buf, const std::function<void(const nlmsghdr*)>& each);

// Calls fn for each attribute after the message's fixed header of extra bytes.
void forEachAttr(const nlmsghdr* nlh, size_t extra, const std::function<void(const nlattr*)>& fn);
// Calls fn for each attribute nested in a.
void forEachNested(const nlattr* a, const std::function<void(const nlattr*)>& fn);

}  // namespace palimbrosa::netprobe::detail
