// DeviceTestPeer gives the device's tests the inside state they check or
// steer (pools, queues, counters, the crew, the load indicator, the TUN MTU,
// the handshake tables, the obfuscation generator and the pipe), which the
// rest of the engine reaches only through Device's methods.
//
// Thread-safety: each accessor is as safe as the state it returns; the
// annotated ones say which lock they need or take.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/thread_annotations.h"
#include "engine/device/device.h"

namespace tervane::device {

class DeviceTestPeer {
 public:
  static auto& pool(Device& d) { return d.pool_; }
  static auto& queue(Device& d) { return d.queue_; }
  static auto& crew(Device& d) { return d.crew_; }
  static auto& forceTurns(Device& d) { return d.forceTurns_; }
  static auto& metrics(Device& d) { return d.metrics_; }
  static auto& rate(Device& d) { return d.rate_; }
  static auto& tun(Device& d) { return d.tun_; }
  static auto& indexTable(Device& d) { return d.indexTable_; }
  // Configuration state (uapi.cc keeps it through Device's methods).
  static auto& net(Device& d) { return d.net_; }
  static auto& staticIdentity(Device& d) { return d.staticIdentity_; }
  static auto& peers(Device& d) { return d.peers_; }
  static RWMutex& ipcMutex(Device& d) TV_RETURN_CAPABILITY(d.ipcMutex_) { return d.ipcMutex_; }
  static RWMutex& aSecMux(Device& d) TV_RETURN_CAPABILITY(d.aSecMux_) { return d.aSecMux_; }
  static const aSecCfgType& aSecCfg(Device& d) TV_REQUIRES_SHARED(d.aSecMux_) { return d.aSecCfg_; }
  static std::atomic<bool>& UdpMode(Device& d) { return d.UdpMode_; }
  static std::atomic<bool>& ServerMode(Device& d) { return d.ServerMode_; }
  // One handshake worker step (receive_handshake.cc).
  static void HandleHandshakeMessage(Device& d, const QueueHandshakeElement& elem) TV_EXCLUDES(d.aSecMux_) {
    (void)d.HandleHandshakeMessage(elem);
  }
  static auto& cookieChecker(Device& d) { return d.cookieChecker_; }
  // Test hooks: replace before the device's first peer, handshake or
  // receive error.
  static void SetTimerScheduler(Device& d, TimerScheduler* s) { d.timer_scheduler_ = s; }
  static void SetNow(Device& d, std::function<std::chrono::system_clock::time_point()> now) {
    d.now_ = std::move(now);
  }
  static NoiseEnv& noise_env(Device& d) { return d.noise_env_; }
  static void SetReceiveRetryDelay(Device& d, std::chrono::nanoseconds delay) { d.receive_retry_delay_ = delay; }
  // The obfuscation generator in force (null when obfuscation is off).
  static const junkCreator* junk(Device& d) TV_REQUIRES_SHARED(d.aSecMux_) { return d.junkCreator.get(); }
  // The current pipe (may be null), read under the device's pipe lock.
  static std::shared_ptr<pipe::Server> tls_pipe(Device& d) TV_EXCLUDES(d.tls_pipe_mu_) {
    MutexLock l(d.tls_pipe_mu_);
    return d.TLSPipe_;
  }
};

}  // namespace tervane::device
