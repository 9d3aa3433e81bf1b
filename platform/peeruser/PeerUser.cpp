/*
 * Asks the kernel, over a netlink socket, which uid owns the TCP socket at a connection's other
 * end, and weighs a uid against the group that owns a folder. FindLocalPeerUser supplies the kind
 * of uid that IsAdministratorUser and UserNameOf take, and FolderGroupName names the group that
 * IsAdministratorUser tests for. No state is kept here between calls: each function goes back to
 * the system.
 */
#include "platform/peeruser/PeerUser.h"

#include "platform/Descriptor.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// The kernel expects the request directly behind the netlink header. The 16-byte header leaves no
// gap before the 56-byte request, so the struct is sent as it lies.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The strings in `entry` point into `buffer`, so the caller must keep the buffer alive while it
// uses the entry. getpwuid_r also returns 0 when the uid has no account, and only a null `found`
// tells that.
bool ReadPasswd(std::uint32_t uid, passwd& entry, std::vector<char>& buffer) {
  passwd* found = nullptr;
  buffer.resize(16384);
  return getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

}  // namespace

bool FindLocalPeerUser(const SocketAddress& peer, const SocketAddress& local, std::uint32_t& uid) {
  if (peer.ipv6 || local.ipv6) return false;
  const Descriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (socket.get() < 0) return false;
  // The kernel answers at once; the bound only keeps a lost answer from stopping the caller.
  const timeval wait{1, 0};
  setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  // One socket looked up exactly: the peer's, whose own end is `peer` and whose other end is ours.
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The ends are named as the peer's socket sees them. Swapped, the lookup would find our own end
  // and report this process's user.
  message.request.id.idiag_sport = htons(static_cast<std::uint16_t>(peer.port));
  message.request.id.idiag_dport = htons(static_cast<std::uint16_t>(local.port));
  std::memcpy(&message.request.id.idiag_src[0], peer.octets, 4);
  std::memcpy(&message.request.id.idiag_dst[0], local.octets, 4);
  // Matches the socket whatever its cookie is; zeros would be compared with the real cookie and
  // refused.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(socket.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return false;
  }

  alignas(nlmsghdr) std::array<char, 8192> reply{};
  const ssize_t got = recv(socket.get(), reply.data(), reply.size(), 0);
  if (got <= 0) return false;
  int left = static_cast<int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;  // NLMSG_ERROR: no such socket
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The kernel's lookup can fall back to a listening socket on the same port, which may belong
    // to another user, so only an exact match of both ends counts.
    const bool same = found->id.idiag_sport == message.request.id.idiag_sport &&
                      found->id.idiag_dport == message.request.id.idiag_dport &&
                      std::memcmp(&found->id.idiag_src[0], peer.octets, 4) == 0 &&
                      std::memcmp(&found->id.idiag_dst[0], local.octets, 4) == 0;
    if (!same) continue;
    uid = found->idiag_uid;
    return true;
  }
  return false;
}

bool IsAdministratorUser(std::uint32_t uid, std::uint32_t serviceUser, const std::string& folder) {
  if (uid == 0 || uid == serviceUser) return true;
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return false;
  passwd entry{};
  std::vector<char> buffer;
  if (!ReadPasswd(uid, entry, buffer)) return false;  // no account: a member of no group
  if (entry.pw_gid == st.st_gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the list is too short, getgrouplist returns -1 and sets `count` to the number needed: for
  // 70 groups the first call fails at 64, and the second has room for 70.
  if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
  }
  // Cuts the unused slots. They hold 0, which is root's group, and would make everyone a member
  // when that group owns the folder.
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
}

std::uint32_t ThisProcessUser() { return geteuid(); }

// `uid` is left untouched on failure.
bool FolderOwner(const std::string& folder, std::uint32_t& uid) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return false;
  uid = st.st_uid;
  return true;
}

std::string UserNameOf(std::uint32_t uid) {
  passwd entry{};
  std::vector<char> buffer;
  if (ReadPasswd(uid, entry, buffer)) return entry.pw_name;
  return "uid " + std::to_string(uid);
}

std::string FolderGroupName(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return {};
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return entry.gr_name;
  return "gid " + std::to_string(st.st_gid);
}
