// The user behind a connection made on this computer, and whether that user may administer the
// gateway: the kernel's socket diagnostics tell which user owns the peer's socket, the user
// database which groups that user belongs to.
#pragma once

#include <cstdint>
#include <string>

#include "platform/asyncsocket/AsyncSocket.h"

// The user owning the TCP socket at the other end of a connection whose peer is on this computer:
// `peer` is its address and port, `local` ours. False when the kernel knows no such socket (the
// peer is another computer, or it has gone).
bool FindLocalPeerUser(const SocketAddress& peer, const SocketAddress& local, std::uint32_t& uid);

// Root, `serviceUser` (the user the gateway runs as), or a member of the group that owns `folder`
// (the registry folder), by the user database.
bool IsAdministratorUser(std::uint32_t uid, std::uint32_t serviceUser, const std::string& folder);

// The user this process runs as (effective).
std::uint32_t ThisProcessUser();
// The user owning `folder`; false when it cannot be read.
bool FolderOwner(const std::string& folder, std::uint32_t& uid);
// The user's name, or "uid N" for an id without an account.
std::string UserNameOf(std::uint32_t uid);
// The name of the group owning `folder` ("gid N" without a name); empty when it cannot be read.
std::string FolderGroupName(const std::string& folder);
