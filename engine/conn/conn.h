// The engine's UDP transport: the Bind and Endpoint interfaces and their
// standard implementation (StdNetBind, StdNetEndpoint) over one port per
// bind, with one IPv4 and one IPv6 socket for each receive lane sharing it
// (SO_REUSEPORT; Bind::Lanes).
//
// Thread safety: a Bind is safe for concurrent use. Send may run from many
// threads at once and in parallel with the receive functions; Open and Close
// are serialised internally. Each ReceiveFunc must be called from one thread
// at a time (the engine runs one task per function). An Endpoint is not
// synchronised: whoever shares one guards it (the peer does).
//
// Ownership: endpoints are shared (std::shared_ptr<Endpoint>). A receive
// function stores a new StdNetEndpoint in eps[i] for each datagram it
// returns (the one allocation of the receive path); the caller may keep or
// move the pointer.
//
// Packet path: Send and the receive functions do not allocate (apart from
// the endpoint rule above and errors) and never throw. Buffers are spans
// owned by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lanes.h"
#include "engine/conn/netip.h"

namespace tervane::conn {

// Messages per pooled batch; the most datagrams one receive call returns and
// the most buffers Send takes in one system call.
inline constexpr int IdealBatchSize = 128;
// Send and receive buffer size of each socket (7 MiB).
inline constexpr int kSocketBufferSize = 7 << 20;

// ErrBindAlreadyOpen: "bind is already open".
const Error& ErrBindAlreadyOpen();
// ErrNetClosed: the process-wide closed-connection sentinel (base/error.h). A receive function or
// Send on a socket that Close has closed returns an error that Is() this;
// the receive tasks treat it as the end of receiving.
const Error& ErrNetClosed();
// ErrWrongEndpointType: Send was given an endpoint this bind did not make.
const Error& ErrWrongEndpointType();

// ErrUDPGSODisabled: "disabled UDP GSO on %s, NIC(s) may not support checksum
// offload", with RetryErr as its cause, for a bind that turns GSO off after
// a failed send. StdNetBind never does, so the send path has no case for
// it; IsUDPGSODisabled recognises it.
Error NewErrUDPGSODisabled(std::string_view onLaddr, Error RetryErr);
// True when `err` is an ErrUDPGSODisabled; sets *retry_err to its cause.
bool IsUDPGSODisabled(const Error& err, Error* retry_err = nullptr);

// IsTemporary: true for errors a receive loop should retry (EINTR, EAGAIN,
// ETIMEDOUT, ENOBUFS, ENOMEM, and ICMP-reported ECONNREFUSED/EHOSTUNREACH/
// ENETUNREACH on UDP sockets).
bool IsTemporary(const Error& err);

// DstBytes: an endpoint's byte form, held inline so that making it never
// allocates (IPv6 with the longest zone: 16 + 63 + 2 bytes).
struct DstBytes {
  std::array<uint8_t, 16 + Addr::kMaxZoneLen + 2> data{};
  size_t len = 0;

  std::span<const uint8_t> span() const { return std::span<const uint8_t>(data.data(), len); }
  const uint8_t* begin() const { return data.data(); }
  const uint8_t* end() const { return data.data() + len; }
  size_t size() const { return len; }
};

// Endpoint: the address of a peer as the bind knows it.
class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // ClearSrc forgets the cached local source address.
  virtual void ClearSrc() = 0;
  // DstIP: the destination (peer) address.
  virtual Addr DstIP() const = 0;
  // DstToBytes: the byte form used for cookie MACs: 4 address bytes (IPv4)
  // or 16 bytes plus the zone's bytes (IPv6), then the port little-endian.
  virtual DstBytes DstToBytes() const = 0;
  // DstToString: "1.2.3.4:51820" or "[2001:db8::1%zone]:443".
  virtual std::string DstToString() const = 0;
  // SrcIP: the cached local source address (invalid when none).
  virtual Addr SrcIP() const = 0;
  // SrcToString: the source address as text ("" when none).
  virtual std::string SrcToString() const = 0;
};

// StdNetEndpoint: an address and port; the source cache is always empty.
class StdNetEndpoint final : public Endpoint {
 public:
  StdNetEndpoint() = default;
  explicit StdNetEndpoint(AddrPort ap) : addr_port_(ap) {}

  void ClearSrc() override { src_len_ = 0; }
  Addr DstIP() const override { return addr_port_.addr(); }
  DstBytes DstToBytes() const override;
  std::string DstToString() const override { return addr_port_.ToString(); }
  Addr SrcIP() const override { return Addr(); }
  std::string SrcToString() const override { return ""; }
  int SrcIfidx() const { return 0; }

  const AddrPort& addr_port() const { return addr_port_; }
  void set_addr_port(const AddrPort& ap) { addr_port_ = ap; }

 private:
  AddrPort addr_port_;
  size_t src_len_ = 0;  // cached source: never filled by StdNetBind
};

// Results of the bind's calls (Go-style value pairs; use structured
// bindings: `auto [n, err] = recv(bufs, sizes, eps);`).
struct RecvResult {
  int count = 0;
  Error err;
};

// ReceiveFunc waits for datagrams and stores the i-th in bufs[i] (length in
// sizes[i], source in eps[i]), returning how many it stored (at least 1 on
// success). bufs, sizes and eps have the same length, at least 1. A
// zero-length datagram gives size 0 and leaves its endpoint slot unchanged.
struct ReceiveFunc {
  using Fn = std::function<RecvResult(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                                      std::span<std::shared_ptr<Endpoint>> eps)>;
  Fn fn;
  // PrettyName: "v4" or "v6"; empty for functions without a name.
  std::string name;

  RecvResult operator()(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                        std::span<std::shared_ptr<Endpoint>> eps) const {
    return fn(bufs, sizes, eps);
  }
};

// PrettyName: the function's name, or its address in hexadecimal ("0x...")
// when it has none.
std::string PrettyName(const ReceiveFunc& fn);

struct OpenResult {
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;
  Error err;
};

struct EndpointResult {
  std::shared_ptr<Endpoint> ep;
  Error err;
};

// Bind: the UDP transport behind the engine.
class Bind {
 public:
  virtual ~Bind() = default;

  // BatchSize: how many datagrams one receive call may return; receive
  // buffers come in lists of this length.
  virtual int BatchSize() = 0;
  // Close closes the sockets; blocked receive functions return ErrNetClosed.
  // Closing a closed bind succeeds.
  virtual Error Close() = 0;
  // GetOffloadInfo: "ipv4TxOffload: %v, ipv4RxOffload: %v\nipv6TxOffload:
  // %v, ipv6RxOffload: %v".
  virtual std::string GetOffloadInfo() = 0;
  // Open listens on `port` (0 = any free port, the same for both families)
  // and returns the receive functions and the bound port.
  virtual OpenResult Open(uint16_t port) = 0;
  // ParseEndpoint reads "a.b.c.d:port" or "[ipv6%zone]:port".
  virtual EndpointResult ParseEndpoint(std::string_view text) = 0;
  // Send writes each buffer as one datagram to `ep`, in order, stopping at
  // the first failure. Any number of buffers; they go out in system calls of
  // at most IdealBatchSize datagrams.
  virtual Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  // SetMark sets the firewall mark (SO_MARK) of the open sockets (success
  // when none is open). The engine calls it after each Open.
  virtual Error SetMark(uint32_t mark) = 0;

  // Lanes: how many sockets per family share the port. Each has its own
  // receive function (Open returns them all); a sender's datagrams all
  // arrive on one of them, so their order holds. Sending needs no lane:
  // every socket of a family sends the same datagrams from the same port.
  virtual int Lanes() { return 1; }
};

// Options of a StdNetBind (the daemon passes its settings; tests and
// benchmarks set them too).
struct StdNetBindOptions {
  // Datagrams per system call, 1..IdealBatchSize. 1 uses recvmsg/sendmsg,
  // more uses recvmmsg/sendmmsg. Larger values are clamped; 0 or less means
  // IdealBatchSize.
  int batch_size = IdealBatchSize;

  // Sockets per family on the port (SO_REUSEPORT), each with its own
  // receive function. 0 means DefaultLanes(); 1 gives plain sockets.
  int lanes = 0;

  // Listen hook: opens one UDP socket of `family` (AF_INET, AF_INET6) bound
  // to `port` on every local address, with the bind's socket options, and
  // stores its descriptor and bound port. Defaults to ListenNet; tests
  // replace it to simulate a missing family or a busy port.
  std::function<Error(int family, uint16_t port, int* fd, uint16_t* bound_port)> listen;
};

// ListenNet opens a close-on-exec, non-blocking UDP socket of `family` with
// 7 MiB buffers (failures ignored) and, for IPv6, IPV6_V6ONLY, binds it to
// the wildcard address at `port` and reports the bound port. Errors carry
// the errno (EAFNOSUPPORT when the family is missing).
Error ListenNet(int family, uint16_t port, int* fd, uint16_t* bound_port);
// ListenUDP is ListenNet, with SO_REUSEPORT set before the bind when
// `reuse_port` (every socket of a port-sharing group needs it).
Error ListenUDP(int family, uint16_t port, bool reuse_port, int* fd, uint16_t* bound_port);

// The most lanes a bind opens.
inline constexpr int kMaxLanes = 16;

// StdNetBind (std_net_bind.h) is the implementation NewStdNetBind returns.
class StdNetBind;

// NewStdNetBind: a closed StdNetBind.
std::unique_ptr<Bind> NewStdNetBind(StdNetBindOptions options = {});
// NewDefaultBind: NewStdNetBind() with default options.
std::unique_ptr<Bind> NewDefaultBind();

// ParseStdNetEndpoint: ParseEndpoint without a bind.
EndpointResult ParseStdNetEndpoint(std::string_view text);

}  // namespace tervane::conn
