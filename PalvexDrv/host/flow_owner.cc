#include "PalvexDrv/host/flow_owner.h"

#include <netinet/in.h>

#include "PalvexDrv/host/sock_diag.h"

std::optional<SFlowOwner> ResolveFlowOwner(const SFlowKey& flow, pid_t hint, CSocketOwnerFinder& finder) {
  auto socket = FindFlowSocket(flow);
  if (!socket) return std::nullopt;
  SFlowOwner owner;
  owner.socketInode = socket->inode;
  owner.uid = socket->uid;
  // Every descriptor is read only for a socket that is still there.
  auto stillOpen = [&] {
    auto again = FindFlowSocket(flow);
    return again && again->inode == socket->inode;
  };
  if (auto pid = finder.Find(socket->inode, hint, stillOpen)) owner.processId = static_cast<uint32_t>(*pid);
  return owner;
}

bool FlowSocketGone(const SFlowEntry& entry, const std::unordered_set<uint64_t>& live) {
  return entry.owner && entry.owner->socketInode != 0 && !live.count(entry.owner->socketInode);
}

bool FlowSocketOpen(const SFlowEntry& entry) {
  if (!entry.owner || entry.owner->socketInode == 0) return true;
  auto socket = FindFlowSocket(entry.key);
  return socket && socket->inode == entry.owner->socketInode;
}

std::vector<SFlowEntry> SweepFlows(CFlowTable& table, uint64_t now) {
  // Dumps first, outside the table's lock. A flow seen since they began may
  // have a socket made after them: it waits for the next sweep, or its
  // query would lose its flow while it waits for the answer.
  auto udp = LiveSocketInodes(IPPROTO_UDP);
  auto tcp = LiveSocketInodes(IPPROTO_TCP);
  return table.Sweep(now, [&](const SFlowEntry& entry) {
    const auto& live = entry.key.protocol == IPPROTO_TCP ? tcp : udp;
    return entry.lastSeen < now && live && FlowSocketGone(entry, *live);
  });
}
