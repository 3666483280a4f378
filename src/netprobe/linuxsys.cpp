// The probe's five queries on Linux, for the caller's network namespace: links, addresses and
// default routes over rtnetlink, Wi-Fi over nl80211 (generic netlink), speeds and drivers by
// ethtool, and the metered mark from NetworkManager over the system bus. /sys is not read: it
// shows the namespace that mounted it, not the caller's.
#include "netprobe/linuxsys.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/ethtool.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "netprobe/neighbor.h"
#include "netprobe/rtnl.h"

namespace palimbrosa::netprobe {

namespace detail {

bool wlanIface::hotspot() const {
  return iftype == NL80211_IFTYPE_AP || iftype == NL80211_IFTYPE_P2P_GO;
}

// One length check covers the three attributes read here, which are all four bytes wide; the
// others fall through the switch. The index must come from this very message, so a number already
// in out does not count as a name. On false, out may still have been partly filled, which is why
// adapters() hands in a fresh wlanIface for each message.
bool wlanIfaceFrom(const nlmsghdr* nlh, wlanIface& out) {
  bool named = false;
  forEachAttr(nlh, sizeof(genlmsghdr), [&](const nlattr* a) {
    if (mnl_attr_validate(a, MNL_TYPE_U32) < 0) return;
    switch (mnl_attr_get_type(a)) {
      case NL80211_ATTR_IFINDEX:
        out.index = mnl_attr_get_u32(a);
        named = true;
        break;
      case NL80211_ATTR_IFTYPE:
        out.iftype = mnl_attr_get_u32(a);
        break;
      case NL80211_ATTR_WIPHY_FREQ:
        out.freqMhz = mnl_attr_get_u32(a);
        break;
    }
  });
  return named && out.index != 0;
}

// The facts sit one level down, inside the station-info attribute, and the bit rate one level
// further. A fact the answer lacks leaves its field as it was, so out has to start from its
// defaults for hasRssi to mean anything.
void stationInto(const nlmsghdr* nlh, wlanAnswer& out) {
  forEachAttr(nlh, sizeof(genlmsghdr), [&](const nlattr* a) {
    if (mnl_attr_get_type(a) != NL80211_ATTR_STA_INFO || mnl_attr_validate(a, MNL_TYPE_NESTED) < 0)
      return;
    forEachNested(a, [&](const nlattr* i) {
      if (mnl_attr_get_type(i) == NL80211_STA_INFO_SIGNAL &&
          mnl_attr_validate(i, MNL_TYPE_U8) >= 0) {
        // The signal is a signed dBm value carried in an unsigned byte, so it has to go through
        // int8_t: a raw 196 becomes -60.
        out.rssi = static_cast<int8_t>(mnl_attr_get_u8(i));
        out.hasRssi = true;
      } else if (mnl_attr_get_type(i) == NL80211_STA_INFO_RX_BITRATE &&
                 mnl_attr_validate(i, MNL_TYPE_NESTED) >= 0) {
        uint32_t r32 = 0, r16 = 0;
        forEachNested(i, [&](const nlattr* r) {
          if (mnl_attr_get_type(r) == NL80211_RATE_INFO_BITRATE32 &&
              mnl_attr_validate(r, MNL_TYPE_U32) >= 0)
            r32 = mnl_attr_get_u32(r);
          else if (mnl_attr_get_type(r) == NL80211_RATE_INFO_BITRATE &&
                   mnl_attr_validate(r, MNL_TYPE_U16) >= 0)
            r16 = mnl_attr_get_u16(r);
        });
        // Both forms count in 100 kbit/s. The 16-bit one ends at 65535, about 6.5 Gbit/s, so the
        // 32-bit one wins when the kernel sends it. With neither present the result is 0, which
        // wlanAnswer defines as unknown.
        out.rxRate100k = r32 != 0 ? r32 : r16;
      }
    });
  });
}

}  // namespace detail

namespace {

using detail::forEachAttr;

// Operational states as rtnetlink numbers them (RFC 2863).
constexpr uint8_t kOperUnknown = 0;
constexpr uint8_t kOperUp = 6;

// Closes its descriptor at the end of the scope, on early returns too; a negative value is a
// failed open and is left alone. It must not be copied, or two owners would close the same number.
struct fd {
  int v;
  explicit fd(int x) : v(x) {}
  ~fd() {
    if (v >= 0) ::close(v);
  }
};

// One ethtool request on the named interface; false when the driver does not answer it.
bool ethtool(const std::string& name, void* data) {
  // IFNAMSIZ includes the terminating NUL, so 15 characters is the longest name that fits. The
  // copy below brings no NUL of its own and relies on this limit and on ifr being zeroed.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  // The socket carries no traffic. It only gives the ioctl a network namespace to look the name up
  // in, the one the calling thread is in.
  fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.v < 0) return false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_data = static_cast<char*>(data);
  return ::ioctl(s.v, SIOCETHTOOL, &ifr) == 0;
}

// Empty when the driver gives no answer. The name is a fixed-size field, so its length is bounded
// by the field and not by trust in a NUL.
std::string driverOf(const std::string& name) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  if (!ethtool(name, &info)) return "";
  return std::string(info.driver, strnlen(info.driver, sizeof info.driver));
}

// The link speed in bit/s; all bits when the driver does not know it.
uint64_t speedBps(const std::string& name) {
  // The settings are followed by the link-mode masks, whose length the first call tells.
  struct alignas(ethtool_link_settings) request {
    // Three masks follow the header, each of link_mode_masks_nwords words. That count is a signed
    // byte, so 127 words per mask is the most that can ever be asked for.
    char bytes[sizeof(ethtool_link_settings) + 3 * 127 * sizeof(uint32_t)];
  } req{};
  auto* s = reinterpret_cast<ethtool_link_settings*>(req.bytes);
  s->cmd = ETHTOOL_GLINKSETTINGS;
  // With a count of 0 the kernel returns no settings, only the count it wants, negated. Any answer
  // that is not negative means this exchange did not take place, and the speed stays unknown.
  if (!ethtool(name, s) || s->link_mode_masks_nwords >= 0 || s->cmd != ETHTOOL_GLINKSETTINGS)
    return ~uint64_t{0};
  // Negating gives the count to ask with: an answer of -3 becomes 3 words per mask.
  const int8_t words = static_cast<int8_t>(-s->link_mode_masks_nwords);
  // The first answer was written over the request, so the buffer is cleared before it is filled
  // again. s still points into it.
  req = {};
  s->cmd = ETHTOOL_GLINKSETTINGS;
  s->link_mode_masks_nwords = words;
  if (!ethtool(name, s) || s->speed == static_cast<uint32_t>(SPEED_UNKNOWN)) return ~uint64_t{0};
  // The driver speaks in Mbit/s: 1000 becomes 1000000000. Widening comes before the multiplication
  // because 32 bits would overflow from 4295 Mbit/s on.
  return uint64_t{s->speed} * 1000000;
}

std::string v4(const void* bytes) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, bytes, buf, sizeof buf);
  return buf;
}

// A dump (or with ifindex set, one interface) of rtnetlink links.
struct linkRow {
  uint32_t index = 0;
  std::string name, kind;
  uint32_t arphrd = 0;
  unsigned flags = 0;
  uint8_t operstate = kOperUnknown;
  uint64_t rxBytes = 0;
  bool hasStats = false;
};

// One rtnetlink request whose fixed header is Head (set up by fill); each answer of answerType
// that holds a whole Head is handed on.
template <typename Head>
std::string rtnlEach(uint16_t type, uint16_t flags, const std::function<void(Head&)>& fill,
                     uint16_t answerType,
                     const std::function<void(const Head*, const nlmsghdr*)>& each) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  fill(*static_cast<Head*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Head))));
  // Both pointers given to each lead into the received message, so a callback copies whatever it
  // wants to keep. The returned text is empty on success, and the callers build on that.
  return detail::rtnlAsk(buf, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != answerType || mnl_nlmsg_get_payload_len(m) < sizeof(Head)) return;
    each(static_cast<const Head*>(mnl_nlmsg_get_payload(m)), m);
  });
}

// With only at 0 this lists every interface; otherwise it asks for that one index. Rows are
// appended, so a caller that wants just this answer passes an empty vector.
std::string links(uint32_t only, std::vector<linkRow>& out) {
  const auto fill = [&](ifinfomsg& h) {
    h.ifi_family = AF_UNSPEC;
    h.ifi_index = static_cast<int>(only);
  };
  // A dump is closed by an end message of its own. A request for a single link has none, so it
  // asks for an acknowledgement to mark the end.
  const uint16_t flags = NLM_F_REQUEST | (only ? NLM_F_ACK : NLM_F_DUMP);
  return rtnlEach<ifinfomsg>(
      RTM_GETLINK, flags, fill, RTM_NEWLINK, [&](const ifinfomsg* i, const nlmsghdr* m) {
        linkRow r;
        r.index = static_cast<uint32_t>(i->ifi_index);
        r.arphrd = i->ifi_type;
        r.flags = i->ifi_flags;
        forEachAttr(m, sizeof(ifinfomsg), [&](const nlattr* a) {
          switch (mnl_attr_get_type(a)) {
            case IFLA_IFNAME:
              if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0) r.name = mnl_attr_get_str(a);
              break;
            case IFLA_OPERSTATE:
              if (mnl_attr_validate(a, MNL_TYPE_U8) >= 0) r.operstate = mnl_attr_get_u8(a);
              break;
            case IFLA_STATS64:
              // rx_bytes is the third 64-bit counter, so 24 bytes are the least that hold it. A
              // kernel with a shorter or longer struct than these headers is still read: only the
              // common part is copied, and the rest stays zero.
              if (mnl_attr_get_payload_len(a) >= sizeof(uint64_t) * 3) {
                rtnl_link_stats64 st{};
                // Copied and not cast, because netlink aligns attributes to 4 bytes while the
                // struct wants 8.
                std::memcpy(&st, mnl_attr_get_payload(a),
                            std::min<size_t>(sizeof st, mnl_attr_get_payload_len(a)));
                r.rxBytes = st.rx_bytes;
                r.hasStats = true;
              }
              break;
            case IFLA_LINKINFO:
              detail::forEachNested(a, [&](const nlattr* n) {
                // The length of the kind is bounded by the attribute's payload, so a missing NUL
                // cannot run the read into the next attribute.
                if (mnl_attr_get_type(n) == IFLA_INFO_KIND)
                  r.kind = std::string(static_cast<const char*>(mnl_attr_get_payload(n)),
                                       strnlen(static_cast<const char*>(mnl_attr_get_payload(n)),
                                               mnl_attr_get_payload_len(n)));
              });
              break;
          }
        });
        // counters() takes the first row as its answer, so a row for another interface must not
        // get in.
        if (!only || r.index == only) out.push_back(std::move(r));
      });
}

std::string addresses(std::map<uint32_t, std::vector<std::string>>& out) {
  const auto fill = [](ifaddrmsg& h) { h.ifa_family = AF_INET; };
  return rtnlEach<ifaddrmsg>(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, fill, RTM_NEWADDR,
                             [&](const ifaddrmsg* a, const nlmsghdr* m) {
                               if (a->ifa_family != AF_INET) return;
                               std::string local, address;
                               forEachAttr(m, sizeof(ifaddrmsg), [&](const nlattr* at) {
                                 // Only payloads of an IPv4 address's size are converted, since
                                 // v4() reads four bytes whatever it is given.
                                 if (mnl_attr_get_payload_len(at) != 4) return;
                                 if (mnl_attr_get_type(at) == IFA_LOCAL)
                                   local = v4(mnl_attr_get_payload(at));
                                 if (mnl_attr_get_type(at) == IFA_ADDRESS)
                                   address = v4(mnl_attr_get_payload(at));
                               });
                               // On a point-to-point link IFA_ADDRESS is the peer's address and
                               // IFA_LOCAL is this PC's own, so the local one wins whenever it is
                               // there.
                               const std::string text = local.empty() ? address : local;
                               if (!text.empty()) out[a->ifa_index].push_back(text);
                             });
}

// The IPv4 default routes' gateways, per interface (each hop of a multipath route too).
std::string gateways(std::map<uint32_t, std::vector<std::string>>& out) {
  const auto fill = [](rtmsg& h) { h.rtm_family = AF_INET; };
  return rtnlEach<rtmsg>(
      RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, fill, RTM_NEWROUTE,
      [&](const rtmsg* r, const nlmsghdr* m) {
        // A destination length of 0 is what makes a route a default route. Blackhole, unreachable
        // and similar types are dropped because they lead to no gateway.
        if (r->rtm_family != AF_INET || r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
        // rtm_table has only 8 bits, so a table number given in RTA_TABLE replaces it. The test
        // against the main table therefore waits until all attributes have been seen.
        uint32_t table = r->rtm_table, oif = 0;
        std::string gw;
        std::vector<std::pair<uint32_t, std::string>> hops;
        forEachAttr(m, sizeof(rtmsg), [&](const nlattr* a) {
          switch (mnl_attr_get_type(a)) {
            case RTA_TABLE:
              if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) table = mnl_attr_get_u32(a);
              break;
            case RTA_OIF:
              if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) oif = mnl_attr_get_u32(a);
              break;
            case RTA_GATEWAY:
              if (mnl_attr_get_payload_len(a) == 4) gw = v4(mnl_attr_get_payload(a));
              break;
            case RTA_MULTIPATH: {
              const char* p = static_cast<const char*>(mnl_attr_get_payload(a));
              size_t left = mnl_attr_get_payload_len(a);
              // The payload is a row of rtnexthop records, each followed by its own attributes.
              // rtnh_len covers both, so a record shorter than its header or longer than what is
              // left ends the walk before anything is read from it.
              while (left >= sizeof(rtnexthop)) {
                rtnexthop nh;
                std::memcpy(&nh, p, sizeof nh);
                if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) break;
                std::string hopGw;
                const char* q = p + RTNH_LENGTH(0);
                size_t qLeft = nh.rtnh_len - RTNH_LENGTH(0);
                // The attributes of this hop end where the hop does: the room left is worked out
                // anew from the distance between at and q.
                for (auto* at = reinterpret_cast<const nlattr*>(q); mnl_attr_ok(
                         at, static_cast<int>(qLeft - (reinterpret_cast<const char*>(at) - q)));
                     at = mnl_attr_next(at))
                  if (mnl_attr_get_type(at) == RTA_GATEWAY && mnl_attr_get_payload_len(at) == 4)
                    hopGw = v4(mnl_attr_get_payload(at));
                if (!hopGw.empty())
                  hops.emplace_back(static_cast<uint32_t>(nh.rtnh_ifindex), hopGw);
                const size_t step = RTNH_ALIGN(nh.rtnh_len);
                // Leaving here on the last hop keeps the unsigned left from wrapping. With two
                // hops of 16 bytes, left goes from 32 to 16, and then step equals left and the
                // walk ends.
                if (step >= left) break;
                p += step;
                left -= step;
              }
              break;
            }
          }
        });
        if (table != RT_TABLE_MAIN) return;
        // A route through an interface without a gateway address adds nothing, so such an
        // interface ends up with an empty gateway list.
        if (oif != 0 && !gw.empty()) out[oif].push_back(gw);
        for (auto& [index, hopGw] : hops)
          out[index].push_back(hopGw);
      });
}

// The generic netlink family id of nl80211; 0 when the kernel has none (no cfg80211 here).
uint16_t nl80211Family() {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = GENL_ID_CTRL;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = CTRL_CMD_GETFAMILY;
  g->version = 1;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
  uint16_t id = 0;
  // The error text is dropped on purpose of the result: on any failure id stays 0, and both
  // callers then go on without Wi-Fi facts.
  detail::nlAsk(NETLINK_GENERIC, buf, [&](const nlmsghdr* m) {
    forEachAttr(m, sizeof(genlmsghdr), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID && mnl_attr_validate(a, MNL_TYPE_U16) >= 0)
        id = mnl_attr_get_u16(a);
    });
  });
  return id;
}

// One nl80211 request: a dump, or (index not 0) for one interface.
std::string nl80211Ask(uint16_t family, uint8_t cmd, uint32_t index, bool dump,
                       const std::function<void(const nlmsghdr*)>& each) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = family;
  // dump and index are independent. The station query sets both, which gives a dump limited to one
  // interface; the interface list is a dump with index 0, so no index attribute is sent.
  nlh->nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : NLM_F_ACK);
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = 0;
  if (index != 0) mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, index);
  return detail::nlAsk(NETLINK_GENERIC, buf, each);
}

// Holds no fields, so concurrent queries share nothing through the object. Each query asks the
// system afresh.
class linuxSys final : public system {
 public:
  // The three rtnetlink dumps are joined by interface index. If one of them fails the whole list
  // is given up, since an adapter without its addresses or gateways would look like a real answer.
  // A failing nl80211 is tolerated: its interfaces are then not marked as Wi-Fi and not as
  // hotspots.
  std::vector<adapter> adapters(std::string& err) override {
    std::vector<linkRow> rows;
    std::map<uint32_t, std::vector<std::string>> addrs, gws;
    err = links(0, rows);
    if (err.empty()) err = addresses(addrs);
    if (err.empty()) err = gateways(gws);
    if (!err.empty()) {
      err = "netprobe: the adapter table: " + err;
      return {};
    }
    std::map<uint32_t, detail::wlanIface> wifi;
    if (const uint16_t family = nl80211Family())
      nl80211Ask(family, NL80211_CMD_GET_INTERFACE, 0, true, [&](const nlmsghdr* m) {
        detail::wlanIface w;
        if (detail::wlanIfaceFrom(m, w)) wifi[w.index] = w;
      });
    std::vector<adapter> out;
    for (const linkRow& r : rows) {
      adapter a;
      a.index = r.index;
      a.luid = r.index;
      a.name = r.name;
      const auto w = wifi.find(r.index);
      const bool isWifi = w != wifi.end();
      std::string driver;
      // The driver is asked only for plain Ethernet-type links (ARPHRD 1) that are neither Wi-Fi
      // nor of a named virtual kind; for the others the kind serves as the description.
      if (!isWifi && r.arphrd == 1 && r.kind.empty()) driver = driverOf(r.name);
      a.desc = !driver.empty() ? driver : r.kind;
      a.ifType = ifTypeOf(isWifi, r.kind, r.arphrd, driver);
      // Some drivers, loopback and tunnels among them, never set an operational state and stay at
      // unknown. For those the running flag decides; any other state than up counts as down.
      a.up =
          r.operstate == kOperUp || (r.operstate == kOperUnknown && (r.flags & IFF_RUNNING) != 0);
      a.hotspot = isWifi && w->second.hotspot();
      // An interface missing from the maps gets an empty list here, as operator[] creates it.
      a.addrs = addrs[r.index];
      a.gateways = gws[r.index];
      out.push_back(std::move(a));
    }
    return out;
  }

  // Turns NetworkManager's Metered property into cost bits. A guess counts like a firm answer: 3
  // gives 4 (variable) just as 1 does. bits is written only when true is returned, and an unknown
  // state is reported as false, the same as an unreachable bus.
  bool cost(uint32_t& bits) override {
    sd_bus* bus = nullptr;
    // DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus.
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    uint32_t metered = 0;
    // The chain stops at the first failure, so m or reply may still be null below; the unref calls
    // accept that. The call itself may take up to 2 seconds (2000000 microseconds), longer than
    // the probe's default wait.
    bool ok = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.NetworkManager",
                                             "/org/freedesktop/NetworkManager",
                                             "org.freedesktop.DBus.Properties", "Get") >= 0 &&
              sd_bus_message_append(m, "ss", "org.freedesktop.NetworkManager", "Metered") >= 0 &&
              sd_bus_call(bus, m, 2000000, &err, &reply) >= 0 &&
              sd_bus_message_read(reply, "v", "u", &metered) >= 0;
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
    if (!ok) return false;
    // NetworkManager: 1 yes, 3 guessed yes; 2 no, 4 guessed no; 0 unknown.
    if (metered == 1 || metered == 3)
      bits = 4;
    else if (metered == 2 || metered == 4)
      bits = 1;
    else
      return false;
    return true;
  }

  bool counters(uint64_t luid, struct counters& out) override {
    // Interface indexes are positive 32-bit signed numbers. Letting 0 through would turn the
    // request into a dump of all links, and the first of them would be taken for the answer.
    if (luid == 0 || luid > 0x7fffffff) return false;
    std::vector<linkRow> rows;
    if (!links(static_cast<uint32_t>(luid), rows).empty() || rows.empty() || !rows[0].hasStats)
      return false;
    // The byte count decides whether the query succeeds; the speed may still come back as all bits
    // set, meaning unknown.
    out.inOctets = rows[0].rxBytes;
    out.rxBps = speedBps(rows[0].name);
    return true;
  }

  bool route(uint32_t& index) override {
    // An address from a block reserved for documentation, which normally matches no route but the
    // default one. The kernel is only asked which way it would go; no packet is sent there.
    const uint8_t far[4] = {192, 0, 2, 1};
    std::string err;
    index = detail::routeIfIndex(far, err);
    return index != 0;
  }

  wlanAnswer wlan(const std::string& name) override {
    wlanAnswer out;
    const uint32_t index = if_nametoindex(name.c_str());
    // An interface name that does not exist gives index 0, and the family lookup is then skipped.
    // Either way a default answer goes back, with every has flag false.
    const uint16_t family = index ? nl80211Family() : 0;
    if (!family) return out;
    detail::wlanIface w;
    nl80211Ask(family, NL80211_CMD_GET_INTERFACE, index, false,
               [&](const nlmsghdr* m) { detail::wlanIfaceFrom(m, w); });
    // As a client, an interface lists its access point as the station. With several stations, the
    // first that reports a signal ends the reading, so a later one cannot replace its values.
    nl80211Ask(family, NL80211_CMD_GET_STATION, index, true, [&](const nlmsghdr* m) {
      if (!out.hasRssi) detail::stationInto(m, out);
    });
    // The frequency comes from the interface and the signal from the station. A link entry is
    // therefore made even without a signal, and its rssi of 0 has to be read together with
    // hasRssi.
    if (w.freqMhz != 0) {
      out.hasQuality = true;
      out.phyType = 0;
      out.links.push_back({w.freqMhz, out.hasRssi ? out.rssi : 0});
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<system> linuxSystem() {
  return std::make_shared<linuxSys>();
}

}  // namespace palimbrosa::netprobe
