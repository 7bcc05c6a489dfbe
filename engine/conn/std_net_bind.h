// StdNetBind: the Bind over one IPv4 and one IPv6 UDP socket on a common
// port, moving up to IdealBatchSize datagrams per system call (recvmmsg /
// sendmmsg), or one per call when the batch size is 1.
//
// Thread safety: as Bind (conn.h). mu_ guards the socket slots; Send holds
// it shared only to pick a socket, so sends run in parallel with each other
// and with the receive functions. Open and Close hold it exclusively. A
// socket stays open while a call uses it (CancellableFd), so Close waits for
// running sends and receives, which it wakes first.
#pragma once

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

  ReceiveFunc makeReceiveFunc(std::shared_ptr<Socket> sock, const char* name);

  // Constant after construction.
  const int batch_size_;
  const decltype(StdNetBindOptions::listen) listen_;

  // Lock order: mu_ is a leaf (the engine's network lock is taken before).
  RWMutex mu_;
  std::shared_ptr<Socket> ipv4_ TV_GUARDED_BY(mu_);
  std::shared_ptr<Socket> ipv6_ TV_GUARDED_BY(mu_);
  // Offload state; never set by this bind, reported by GetOffloadInfo.
  bool ipv4TxOffload_ TV_GUARDED_BY(mu_) = false;
  bool ipv4RxOffload_ TV_GUARDED_BY(mu_) = false;
  bool ipv6TxOffload_ TV_GUARDED_BY(mu_) = false;
  bool ipv6RxOffload_ TV_GUARDED_BY(mu_) = false;
};

}  // namespace tervane::conn
