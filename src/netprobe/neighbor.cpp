/*
 * Looks up what the kernel's IPv4 neighbour table says about an address, over rtnetlink.
 * NeighborOf first asks the kernel which interface it would use and then takes the row on that
 * interface; NeighborTableOf gathers matching rows from all interfaces. Both walk the table
 * through dumpNeighbors, which has readRow decode each message. Failures, exceptions included,
 * come back as text in Err with Read unset, and the Describe methods turn either result into one
 * line.
 */
#include "netprobe/neighbor.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "netprobe/rtnl.h"

namespace palimbrosa::netprobe {

namespace {

// Limits how many rows are compared, and with that how many can be kept, not how many are walked
// or counted.
constexpr int kSearchedRows = 4096;

// Neighbour ages come in clock ticks: at 100 ticks per second one tick is 10 ms, which is also the
// fallback when the rate cannot be learnt.
int64_t msPerTick() {
  const long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? 1000 / hz : 10;
}

// One row of a neighbour dump, when it is IPv4.
struct rawRow {
  bool v4 = false;
  uint32_t ifIndex = 0;
  uint8_t dst[4] = {0, 0, 0, 0};
  bool hasDst = false;
  Neighbor entry;
};

// A message that is not an IPv4 neighbour, or is too short for its header, comes back with v4
// false, and dumpNeighbors drops it. The destination is optional in a row, so callers check hasDst
// before comparing dst.
rawRow readRow(const nlmsghdr* nlh) {
  rawRow r;
  if (nlh->nlmsg_type != RTM_NEWNEIGH) return r;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ndmsg)) return r;
  const auto* nd = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(nlh));
  if (nd->ndm_family != AF_INET) return r;
  r.v4 = true;
  r.ifIndex = static_cast<uint32_t>(nd->ndm_ifindex);
  Neighbor& e = r.entry;
  e.Read = true;
  e.Found = true;
  e.State = detail::stateOfNud(nd->ndm_state);
  e.Router = (nd->ndm_flags & NTF_ROUTER) != 0;
  e.Unreachable = (nd->ndm_state & NUD_FAILED) != 0;
  detail::forEachAttr(nlh, sizeof(ndmsg), [&](const nlattr* attr) {
    const uint16_t type = mnl_attr_get_type(attr);
    const uint16_t len = mnl_attr_get_payload_len(attr);
    const auto* data = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
    if (type == NDA_DST && len == 4) {
      std::memcpy(r.dst, data, 4);
      r.hasDst = true;
    } else if (type == NDA_LLADDR) {
      // Six bytes give a form like 02-00-5E-10-00-01. Longer hardware addresses are cut at 32
      // bytes.
      for (uint16_t i = 0; i < len && i < 32; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", data[i]);
        if (i) e.MAC += "-";
        e.MAC += hex;
      }
    } else if (type == NDA_CACHEINFO && len >= sizeof(nda_cacheinfo)) {
      nda_cacheinfo ci;
      std::memcpy(&ci, data, sizeof ci);
      // A failed neighbour reports the time since its entry last changed, others the time since
      // they were last confirmed reachable. Describe words the number to match.
      const int64_t ticks = e.Unreachable ? ci.ndm_updated : ci.ndm_confirmed;
      const int64_t ms = ticks * msPerTick();
      // The product is formed in 64 bits and capped: a full 32-bit tick count times 10 would not
      // fit the field.
      e.ReachabilityMs = static_cast<uint32_t>(ms > UINT32_MAX ? UINT32_MAX : ms);
    }
  });
  return r;
}

// Walks the whole IPv4 neighbour table; empty on success, else what failed.
std::string dumpNeighbors(const std::function<void(const rawRow&)>& each) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETNEIGH;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* nd = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
  nd->ndm_family = AF_INET;
  return detail::rtnlAsk(buf, [&](const nlmsghdr* m) {
    rawRow r = readRow(m);
    if (r.v4) each(r);
  });
}

// An interface that resolves no neighbours (loopback, point-to-point) reaches every address on
// it without an entry.
bool resolvesNothing(uint32_t ifIndex) {
  // If the name, the socket or the flags cannot be had, the answer is false, so NeighborOf keeps
  // reporting that there is no entry.
  char name[IF_NAMESIZE] = {};
  if (!if_indextoname(ifIndex, name)) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  // Copies all but the last byte, which stays zero from the initialisation and ends the name.
  std::memcpy(req.ifr_name, name, sizeof req.ifr_name - 1);
  const bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  ::close(fd);
  return ok && (req.ifr_flags & (IFF_LOOPBACK | IFF_NOARP)) != 0;
}

Neighbor unreadable(std::string err) {
  Neighbor n;
  n.Err = std::move(err);
  return n;
}

NeighborTable unreadableTable(std::string err) {
  NeighborTable t;
  t.Err = std::move(err);
  return t;
}

// f must hold exactly one %lld and no other conversion. The result is cut at 95 characters, so
// longer texts are joined outside.
std::string fmtInt(const char* f, long long v) {
  char b[96];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

}  // namespace

namespace detail {

// Gives the four bytes in network order, ready to be compared with a row or sent as RTA_DST. An
// IPv4-mapped IPv6 address carries them in its last four bytes, 12 to 15. out is left untouched on
// false.
bool parseV4(const std::string& text, uint8_t out[4]) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) == 1) {
    std::memcpy(out, &a.s_addr, 4);
    return true;
  }
  in6_addr six{};
  if (inet_pton(AF_INET6, text.c_str(), &six) != 1 || !IN6_IS_ADDR_V4MAPPED(&six)) return false;
  std::memcpy(out, &six.s6_addr[12], 4);
  return true;
}

// The kernel's states are bits, so they are tested in turn and the first match wins. No known bit
// set, as for a fresh entry, gives -1, which StateName prints as "state -1".
int stateOfNud(uint16_t nud) {
  if (nud & NUD_PERMANENT) return kNudPermanent;
  // A neighbour that needs no resolution (a point-to-point link) is known as firmly as a
  // permanent one.
  if (nud & NUD_NOARP) return kNudPermanent;
  if (nud & NUD_REACHABLE) return kNudReachable;
  if (nud & NUD_STALE) return kNudStale;
  if (nud & NUD_DELAY) return kNudDelay;
  if (nud & NUD_PROBE) return kNudProbe;
  if (nud & NUD_INCOMPLETE) return kNudIncomplete;
  if (nud & NUD_FAILED) return kNudFailed;
  return -1;
}

// Without the dump flag the kernel does a real route lookup for this one host (prefix length 32)
// and names the interface it would use. A return of 0 comes with a text in err, also when the
// kernel answered but named no interface.
uint32_t routeIfIndex(const uint8_t dst[4], std::string& err) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = 32;
  mnl_attr_put(nlh, RTA_DST, 4, dst);
  uint32_t oif = 0;
  err = rtnlAsk(buf, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    forEachAttr(m, sizeof(rtmsg), [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_get_payload_len(attr) >= 4)
        oif = mnl_attr_get_u32(attr);
    });
  });
  if (err.empty() && oif == 0) err = "the kernel named no interface";
  return err.empty() ? oif : 0;
}

}  // namespace detail

std::string StateName(int state) {
  static const char* const kNames[] = {"FAILED", "INCOMPLETE", "PROBE",    "DELAY",
                                       "STALE",  "REACHABLE",  "PERMANENT"};
  if (state >= 0 && state <= 6) return kNames[state];
  return "state " + std::to_string(state);
}

std::string Neighbor::Describe() const {
  if (!Read) return "not readable (" + Err + ")";
  if (!Found) return "no entry (ENOENT: this PC holds no address for it)";
  std::string s = StateName(State);
  s += MAC.empty() ? ", no link-layer address" : ", " + MAC;
  if (Router) s += ", IsRouter";
  s += Unreachable ? fmtInt(", IsUnreachable, LastUnreachable %lld ms", ReachabilityMs)
                   : fmtInt(", LastReachable %lld ms", ReachabilityMs);
  return s;
}

std::string NeighborTable::Describe(const std::string& ip) const {
  if (!Read) return "the neighbour table (RTM_GETNEIGH) not readable (" + Err + ")";
  const std::string head = fmtInt("the neighbour table (RTM_GETNEIGH, %lld rows): ", Rows);
  if (For.empty())
    return head + "no row for " + ip + " — this PC holds no address for it on any interface";
  std::string rows;
  for (const NeighborRow& r : For) {
    if (!rows.empty()) rows += " · ";
    rows += fmtInt("if %lld ", r.IfIndex) + r.Entry.Describe();
  }
  return head + std::to_string(For.size()) + " for " + ip + " — " + rows;
}

Neighbor NeighborOf(const std::string& ip) {
  Neighbor n;
  try {
    uint8_t dst[4];
    if (!detail::parseV4(ip, dst)) return unreadable("not an IPv4 address");
    std::string err;
    const uint32_t oif = detail::routeIfIndex(dst, err);
    if (oif == 0) return unreadable("no route to it (RTM_GETROUTE: " + err + ")");
    bool found = false;
    err = dumpNeighbors([&](const rawRow& r) {
      // The same address can have rows on several interfaces, so only the one the route uses
      // counts. The walk cannot be stopped early; found makes the remaining rows pass by.
      if (found || r.ifIndex != oif || !r.hasDst || std::memcmp(r.dst, dst, 4) != 0) return;
      n = r.entry;
      found = true;
    });
    if (!err.empty()) return unreadable("RTM_GETNEIGH: " + err);
    // Read has to be set here as well: when no row matched, n is still the default, and a table
    // read without a match is a valid answer.
    n.Read = true;
    n.Found = found;
    // Loopback and point-to-point links keep no entries, so a missing row there does not mean an
    // absent neighbour. It is reported as permanent, with no link-layer address.
    if (!found && resolvesNothing(oif)) {
      n.Found = true;
      n.State = kNudPermanent;
    }
  } catch (const std::exception& e) {
    return unreadable(e.what());
  }
  return n;
}

NeighborTable NeighborTableOf(const std::string& ip) {
  NeighborTable t;
  uint8_t dst[4];
  if (!detail::parseV4(ip, dst)) return unreadableTable("not an IPv4 address");
  try {
    const std::string err = dumpNeighbors([&](const rawRow& r) {
      // Every IPv4 row is counted, but only the first 4096 are compared: the 4097th finds Rows at
      // 4096 and just adds to the count.
      if (t.Rows++ >= kSearchedRows) return;
      if (r.hasDst && std::memcmp(r.dst, dst, 4) == 0) t.For.push_back({r.ifIndex, r.entry});
    });
    if (!err.empty()) return unreadableTable("RTM_GETNEIGH: " + err);
    t.Read = true;
  } catch (const std::exception& e) {
    return unreadableTable(e.what());
  }
  return t;
}

}  // namespace palimbrosa::netprobe
