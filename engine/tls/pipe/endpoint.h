// PipeEndpoint: how the engine sees a client that reached a server-side pipe
// in engine mode. It reads as the client's TCP address (so cookies and the
// handshake rate limit work per client) and carries its connection, so that
// a reply goes back on the connection the datagram came in on.
//
// Thread-safety: immutable after construction; the connection reference is
// weak, so an endpoint kept by a peer does not keep a closed connection.
#pragma once

#include <memory>
#include <string>

#include "engine/conn/conn.h"

namespace tervane::pipe {

class Connection;

class PipeEndpoint final : public conn::Endpoint {
 public:
  PipeEndpoint(conn::AddrPort remote, std::weak_ptr<Connection> c) : addr_(remote), conn_(std::move(c)) {}

  void ClearSrc() override {}
  conn::Addr DstIP() const override { return addr_.DstIP(); }
  conn::DstBytes DstToBytes() const override { return addr_.DstToBytes(); }
  std::string DstToString() const override { return addr_.DstToString(); }
  conn::Addr SrcIP() const override { return conn::Addr(); }
  std::string SrcToString() const override { return ""; }

  // The connection, or null once it has closed.
  std::shared_ptr<Connection> connection() const { return conn_.lock(); }

 private:
  const conn::StdNetEndpoint addr_;
  const std::weak_ptr<Connection> conn_;
};

}  // namespace tervane::pipe
