// The member list every device shows: the host's own entry first, then every admitted line's
// member, numbered and queued on the lines under one hold; and the host's own entry's changes.
#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {

std::vector<wire::Member> Host::buildMembers() const {
  std::vector<wire::Member> list;
  const std::string holder = djId.Load();
  wire::Member self;
  self.Id = hostId;
  self.Name = hostName.Load();
  self.IsHost = true;
  self.IsDj = holder == hostId;
  self.Ip = hostIp;
  self.Device = hostDevice;
  self.Wall = wire::WallCap::Can;
  self.Out = hostOut.load();
  self.AppVer = hostAppVer.Load();
  self.CanRest = true;
  list.push_back(std::move(self));
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    std::shared_ptr<remote> r = line->Tag<remote>();
    if (!r) continue;
    wire::Member m;
    m.Id = r->id;
    m.Name = r->Name();
    m.IsDj = r->id == holder;
    m.Ip = r->ip;
    m.Device = r->device;
    m.Wall = r->wall;
    m.Out = r->out.load();
    m.Rest = r->rest.load();
    m.AppVer = r->appVer;
    m.CanRest = r->canRest;
    list.push_back(std::move(m));
  }
  return list;
}

void Host::broadcastMembers() {
  int64_t gen = 0;
  std::vector<wire::Member> list;
  {
    // Numbered and built in one hold, so a higher number is never an older list; queued in the
    // same hold, so two changes racing on two threads reach every line in the order built.
    std::lock_guard lock(membersMu);
    gen = ++membersGen;
    list = buildMembers();
    broadcast(wire::Object{{"type", "members"}, {"list", wire::MembersToJSON(list)}});
  }
  // Told with no lock held: the listener may call back into the host.
  membersTeller.Tell(gen, std::move(list),
                     [&](const std::vector<wire::Member>& l) { listener->OnMembersChanged(l); });
  // It builds its own list under its own lock, so it needs no place in that order.
  stage3dAssign();
}

bool Host::IsOut(std::string_view id) const {
  if (id.empty()) return false;
  if (id == hostId) return hostOut.load();
  const std::shared_ptr<remote> member = lineFor(id).second;
  return member && (member->out.load() || member->rest.load());
}

void Host::SetHostOut(bool out) {
  if (hostOut.exchange(out) == out) return;
  netStepped(hostId, out);
  broadcastMembers();
}

void Host::HostRename(std::string_view name) {
  std::string guarded = wire::Name(name, 24);
  if (guarded.empty()) return;
  hostName.Store(std::move(guarded));
  broadcastMembers();
}

void Host::SetHostAppVersion(std::string_view version) {
  // Anything else is no version this PC can show: the old one is no truer.
  hostAppVer.Store(wire::AppVersion(version));
}

}  // namespace palimbrosa::party
