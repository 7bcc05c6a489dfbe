// StdNetBind: the Bind over one IPv4 and one IPv6 UDP socket on a common
// port, moving up to IdealBatchSize datagrams per system call (recvmmsg /
// sendmmsg), or one per call when the batch size is 1.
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
  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Error SetMark(uint32_t mark) override;

 private:
  using Socket = rwcancel::CancellableFd;

  ReceiveFunc makeReceiveFunc(std::shared_ptr<Socket> sock, const char* name, bool rxOffload);
  // sendSegmented sends bufs as runs of equal-sized datagrams, one
  // segmented message per run; false when the kernel refused segmentation
  // before anything was sent (the caller then sends plainly).
  Error sendSegmented(int fd, Socket& sock, std::span<const std::span<const uint8_t>> bufs, sockaddr_storage* sa,
                      socklen_t salen, bool* refused);

  // Constant after construction.
  const int batch_size_;
  const decltype(StdNetBindOptions::listen) listen_;

  // Lock order: mu_ is a leaf (the engine's network lock is taken before).
  RWMutex mu_;
  std::shared_ptr<Socket> ipv4_ TV_GUARDED_BY(mu_);
  std::shared_ptr<Socket> ipv6_ TV_GUARDED_BY(mu_);
  // Offload state, set at Open, reported by GetOffloadInfo. Segmentation
  // is switched off for good if the kernel refuses it on a send (relaxed:
  // a stale true only costs one refused attempt).
  std::atomic<bool> ipv4TxOffload_{false};
  std::atomic<bool> ipv6TxOffload_{false};
  bool ipv4RxOffload_ TV_GUARDED_BY(mu_) = false;
  bool ipv6RxOffload_ TV_GUARDED_BY(mu_) = false;
};

}  // namespace tervane::conn
