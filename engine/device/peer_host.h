// PeerHost is what a Peer needs of the device it belongs to, and all it
// reaches of it: the device's log, clock, lifecycle state, pools, queues,
// crypto crews, counters, index table and allowed-IPs trie, the TUN device
// and bind its packets go through, the timer scheduler, and two operations
// the device carries out for a peer (getting the transport ready for a
// start, making a handshake initiation).
//
// Device derives from it and holds these parts here, so the data path
// reaches them through inline accessors (no call per packet); only the two
// operations are virtual, and they run once per start or handshake.
//
// Thread-safety: every accessor is safe to call from any thread; the parts
// it returns are as safe as their own classes say.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "engine/allowedips/allowedips.h"
#include "engine/conn/conn.h"
#include "engine/device/channels.h"
#include "engine/device/crew.h"
#include "engine/device/logger.h"
#include "engine/device/metrics.h"
#include "engine/device/pools.h"
#include "engine/noise/indextable.h"
#include "engine/noise/noise_protocol.h"

namespace tervane::tun {
class Device;
}  // namespace tervane::tun

namespace tervane::device {

class Peer;

// deviceState is the lifecycle state of a Device.
enum deviceState : uint32_t {
  deviceStateDown = 0,
  deviceStateUp = 1,
  deviceStateClosed = 2,
};

// String is "down", "up", "closed", or "deviceState(N)" for other values.
std::string String(deviceState s);

// The crypto workers as producers see them (crew.h).
struct DeviceCrews {
  Crew encryption;
  Crew decryption;
};

class PeerHost {
 public:
  PeerHost(const PeerHost&) = delete;
  PeerHost& operator=(const PeerHost&) = delete;

  const Logger& log() const { return log_; }
  // Monotonic clock of the data path (keypair ages, handshake spacing).
  std::chrono::steady_clock::time_point MonoNow() const { return noise_env_.mono_now(); }

  deviceState CurrentState() const {
    // Acquire pairs with the release store in changeState/Close, so a task
    // that sees "up" also sees what was set up before it.
    return static_cast<deviceState>(state_.state.load(std::memory_order_acquire));
  }
  bool isUp() const { return CurrentState() == deviceStateUp; }
  bool isClosed() const { return CurrentState() == deviceStateClosed; }

  // Mtu is the TUN device's MTU as last seen (0 before the first reading).
  // Relaxed: a standalone value, changed only by MTU events.
  int32_t Mtu() const { return tun_.mtu.load(std::memory_order_relaxed); }

  DevicePools& pool() { return pool_; }
  DeviceQueues& queue() { return queue_; }
  DeviceCrews& crew() { return crew_; }
  DeviceCounters& metrics() { return metrics_; }
  IndexTable& indexTable() { return indexTable_; }
  AllowedIPs& allowedips() { return allowedips_; }
  TimerScheduler& timer_scheduler() { return *timer_scheduler_; }
  // The handshake's sources of randomness and time.
  const NoiseEnv& noise_env() const { return noise_env_; }
  // The TUN device received packets are written to (constant after
  // construction).
  ::tervane::tun::Device& tun_device() { return *tun_.device; }

  // SendTo sends the datagrams to ep in one bind call. No device lock is
  // held: the bind object is never replaced, and a send that races a bind
  // change fails on the closed socket like one a moment earlier.
  Error SendTo(std::span<const std::span<const uint8_t>> buffers, const conn::Endpoint& ep) {
    return bind_->Send(buffers, ep);
  }

  // PrepareTransport gets the bind, and in pipe-client mode the pipe, ready
  // for the peer that is starting; an error (logged) leaves it stopped.
  // Called by Peer::Start under the peer's state lock.
  virtual Error PrepareTransport(Peer& peer) = 0;
  // CreateHandshakeInitiation makes a new initiation for the peer: the junk
  // datagrams to send before it (obfuscation) and the initiation datagram
  // (junk prefix, MACs). Failures are logged.
  virtual Error CreateHandshakeInitiation(Peer& peer, std::vector<std::vector<uint8_t>>* junks,
                                          std::vector<uint8_t>* packet) = 0;

 protected:
  PeerHost(Logger logger, std::unique_ptr<::tervane::tun::Device> tun_device);
  // Defined where tun::Device is complete (device.cc).
  ~PeerHost();

  const Logger log_;

  struct {
    // Holds a deviceState; written only under mu (release), read anywhere.
    std::atomic<uint32_t> state{deviceStateDown};
    WaitGroup stopping;  // counts the TUN reader task
    Mutex mu;            // serialises state changes and Close
  } state_;

  IndexTable indexTable_;
  DevicePools pool_;
  DeviceQueues queue_;
  DeviceCrews crew_;
  DeviceCounters metrics_;  // event counts for monitoring (metrics.h)
  AllowedIPs allowedips_;

  struct {
    std::unique_ptr<::tervane::tun::Device> device;  // constant after construction
    // Relaxed: a standalone value read by the encryption workers.
    std::atomic<int32_t> mtu{0};
  } tun_;

  // Set by the device's constructor and never replaced.
  conn::Bind* bind_ = nullptr;

  // ---- Test hooks (set through DeviceTestPeer) ----
  // The scheduler of the peers' timers; replace before the first NewPeer.
  TimerScheduler* timer_scheduler_ = &TimerScheduler::Default();
  // Sources of randomness and time of the handshake; tests replace them
  // before the first handshake.
  NoiseEnv noise_env_;
};

}  // namespace tervane::device
