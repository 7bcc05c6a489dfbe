// Peer credentials of a loopback TCP connection: which local user owns the
// socket at the other end. The kernel's socket diagnostics (netlink
// NETLINK_SOCK_DIAG, inet_diag) look a socket up by its exact four-tuple and
// report its owner's uid, so a service can tell local users apart without
// asking them anything.
//
// Thread-safety: the function is thread-safe (one netlink socket per call,
// nothing shared). It blocks only for the kernel's answer.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "base/error.h"

namespace tervane::peercred {

// TcpPeerUid finds the owner of the TCP socket whose own address is `peer`
// and whose remote address is `self`, i.e. the client end of a connection
// this process accepted (`self` is the accepted socket's local address,
// `peer` its remote one). IPv4-mapped IPv6 addresses are looked up as IPv4.
// Fails when no such socket exists in this network namespace (a client on
// another host) or when the kernel cannot be asked.
Error TcpPeerUid(const sockaddr_storage& self, const sockaddr_storage& peer, uid_t* uid);

}  // namespace tervane::peercred
