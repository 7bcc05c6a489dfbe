// StdNetBind: the Bind over IPv4 and IPv6 UDP sockets on a common port, one
// of each per lane (several lanes share the port through SO_REUSEPORT, and
// the kernel spreads senders over them by address), moving up to
// IdealBatchSize datagrams per system call (recvmmsg / sendmmsg), or one per
// call when the batch size is 1.
//
// In batch mode it also uses the kernel's UDP offloads where the kernel has
// them: a run of equal-sized datagrams to one endpoint leaves as one
// segmented send (UDP_SEGMENT), and datagrams the kernel glued together on
// receipt (UDP_GRO) are cut apart again. Neither changes what is on the
// wire; both save a trip through the network stack per datagram.
//
// Thread safety: as Bind (conn.h). mu_ guards the socket slots; Send holds
// it shared only to pick a socket, so sends run in parallel with each other
// and with the receive functions. Open and Close hold it exclusively. A
// socket stays open while a call uses it (CancellableFd), so Close waits for
// running sends and receives, which it wakes first.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "engine/conn/conn.h"
#include "engine/rwcancel/cancellable_fd.h"

namespace tervane::conn {

class StdNetBind final : public Bind {
 public:
  explicit StdNetBind(StdNetBindOptions options);
  ~StdNetBind() override;

  int BatchSize() override { return batch_size_; }
  Error Close() override;
  std::string GetOffloadInfo() override;
  OpenResult Open(uint16_t port) override;
  EndpointResult ParseEndpoint(std::string_view text) override { return ParseStdNetEndpoint(text); }
  // Send goes out on the family's first socket still open.
  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Error SetMark(uint32_t mark) override;
  int Lanes() override { return lanes_; }

  // CloseLane closes lane `lane`'s sockets: their receive functions end
  // with ErrNetClosed, the kernel hands their senders to the other lanes,
  // and sends go out on the next open one. Close still closes everything.
  Error CloseLane(int lane);

 private:
  using Socket = rwcancel::CancellableFd;

  ReceiveFunc MakeReceiveFunc(std::shared_ptr<Socket> sock, std::string name, bool rx_offload);
  // SendSegmented sends bufs as runs of equal-sized datagrams, one
  // segmented message per run; false when the kernel refused segmentation
  // before anything was sent (the caller then sends plainly).
  Error SendSegmented(int fd, Socket& sock, std::span<const std::span<const uint8_t>> bufs, sockaddr_storage* sa,
                      socklen_t salen, bool* refused);

  // Constant after construction.
  const int batch_size_;
  const int lanes_;
  const decltype(StdNetBindOptions::listen) listen_;

  // Lock order: mu_ is a leaf (the engine's network lock is taken before).
  RWMutex mu_;
  // One socket per lane and family (lane i at index i), empty when closed.
  std::vector<std::shared_ptr<Socket>> ipv4_ TV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Socket>> ipv6_ TV_GUARDED_BY(mu_);
  // Offload state, set at Open, reported by GetOffloadInfo. Segmentation
  // is switched off for good if the kernel refuses it on a send (relaxed:
  // a stale true only costs one refused attempt).
  std::atomic<bool> ipv4TxOffload_{false};
  std::atomic<bool> ipv6TxOffload_{false};
  bool ipv4RxOffload_ TV_GUARDED_BY(mu_) = false;
  bool ipv6RxOffload_ TV_GUARDED_BY(mu_) = false;
};

}  // namespace tervane::conn
