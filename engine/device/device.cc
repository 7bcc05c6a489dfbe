#include "engine/device/device.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/cpus.h"
#include "base/thread_name.h"
#include "engine/device/peer.h"
#include "engine/device/turn.h"
#include "engine/tls/pipe/pipe_bind.h"
#include "engine/tun/tun.h"

namespace tervane::device {

std::string String(deviceState s) {
  switch (s) {
    case deviceStateDown:
      return "down";
    case deviceStateUp:
      return "up";
    case deviceStateClosed:
      return "closed";
  }
  return fmt::format("deviceState({})", static_cast<uint32_t>(s));
}

PeerHost::PeerHost(Logger logger, std::unique_ptr<::tervane::tun::Device> tun_device)
    : log_(std::move(logger)) {
  tun_.device = std::move(tun_device);
}

PeerHost::~PeerHost() = default;

Device::Device(std::unique_ptr<::tervane::tun::Device> tun_device, std::unique_ptr<conn::Bind> bind,
               Logger logger, bool udp)
    : PeerHost(std::move(logger), std::move(tun_device)) {
  // The bind carries UDP or, in pipe mode, the pipe (chosen at each bind
  // update).
  if (bind) {
    auto modes = std::make_unique<pipe::ModeBind>(std::move(bind));
    net_.modes = modes.get();
    net_.bind = std::move(modes);
  }
  bind_ = net_.bind.get();
  UdpMode_.store(udp, std::memory_order_relaxed);
}

std::unique_ptr<Device> NewDevice(std::unique_ptr<::tervane::tun::Device> tun_device,
                                  std::unique_ptr<conn::Bind> bind, Logger logger, bool udp) {
  auto device = std::make_unique<Device>(std::move(tun_device), std::move(bind), std::move(logger), udp);
  Device* d = device.get();

  auto mtu = d->tun_.device->MTU();
  if (mtu.err) {
    d->log_.Errorf("Trouble determining MTU, assuming default: {}", mtu.err);
    mtu.mtu = DefaultMTU;
  }
  d->tun_.mtu.store(mtu.mtu, std::memory_order_relaxed);

  d->rate_.limiter.Init();
  d->indexTable_.Init();
  d->pool_.PopulatePools(static_cast<size_t>(d->BatchSize()));
  // The three device queues were made with the device's own writer
  // registration; Close releases it.

  d->pool_.SetMTU(mtu.mtu);

  // Sized by the processors this process may use (affinity, cgroup quota),
  // not the machine's: confined to two, it starts workers for two.
  const int cpus = UsableCpus();
  d->state_.stopping.Wait();
  // Handshake workers write to the encryption queue (responses stage
  // packets), so each registers as a writer. A worker that cannot be started
  // is logged and left out (fewer workers, same behaviour: the lanes seal and
  // open on the producing thread when no worker takes a batch); the queue
  // registration follows the workers that run.
  for (int i = 1; i <= cpus; i++) {
    d->queue_.encryption.AddWriters(1);
    if (d->StartWorker("handshake worker", fmt::format("tv-hs{}", i), [d, i] { d->RoutineHandshake(i); })) {
      d->rate_.handshake_workers.fetch_add(1, std::memory_order_relaxed);
    } else {
      d->queue_.encryption.RemoveWriter();
    }
    (void)d->StartWorker("encryption worker", fmt::format("tv-seal{}", i), [d, i] { d->RoutineEncryption(i); });
    (void)d->StartWorker("decryption worker", fmt::format("tv-open{}", i), [d, i] { d->RoutineDecryption(i); });
  }

  // One TUN reader per lane: each counted in state_.stopping and a writer of
  // encryption.
  const int lanes = std::max(1, d->tun_.device->Lanes());
  for (int lane = 0; lane < lanes; lane++) {
    d->state_.stopping.Add(1);
    d->queue_.encryption.AddWriters(1);
    if (!d->StartWorker("TUN reader", fmt::format("tv-tun{}", lane), [d, lane] { d->RoutineReadFromTUN(lane); })) {
      d->queue_.encryption.RemoveWriter();
      d->state_.stopping.Done();
    }
  }
  (void)d->StartWorker("event worker", "tv-events", [d] { d->RoutineTUNEventReader(); });
  return device;
}

Device::~Device() {
  Close();
  for (auto& t : workers_) t.join();
}

bool Device::StartWorker(const char* what, std::string name, std::function<void()> fn) {
  try {
    workers_.emplace_back([this, what, name = std::move(name), fn = std::move(fn)] {
      SetThreadName(name);
      try {
        fn();
      } catch (const std::exception& e) {
        // A task must not end the process; what it served stops working.
        log_.Errorf("Routine: {} ended by an exception: {}", what, e.what());
      }
    });
    return true;
  } catch (const std::system_error& e) {
    log_.Errorf("Unable to start {}: {}", what, e.what());
  } catch (const std::bad_alloc&) {
    log_.Errorf("Unable to start {}: out of memory", what);
  }
  return false;
}

// ---- State machine ----

int DefaultCryptoHelpers(int usable_cpus) { return usable_cpus >= 4 ? 1 : 0; }

int DefaultSocketReaders(int usable_cpus) { return usable_cpus >= 4 ? 2 : 1; }

void Device::SetSocketReaders(int n) { socketReaders_.store(std::clamp(n, 0, 4), std::memory_order_relaxed); }

void Device::SetCryptoHelpers(int n) {
  if (n < 0) n = DefaultCryptoHelpers(UsableCpus());
  crew_.encryption.SetMaxSpinners(n);
  crew_.decryption.SetMaxSpinners(n);
}

Error Device::Up() {
  MutexLock l(state_.mu);
  return changeState(deviceStateUp);
}

Error Device::Down() {
  MutexLock l(state_.mu);
  return changeState(deviceStateDown);
}

Error Device::changeState(deviceState want) {
  deviceState old = CurrentState();
  if (old == deviceStateClosed) {
    log_.Verbosef("Interface closed, ignored requested state {}", want);
    return Error();
  }
  if (want == old) return Error();
  Error err;
  switch (want) {
    case deviceStateUp:
      // Stored first, so that the bind update sees the device up.
      state_.state.store(deviceStateUp, std::memory_order_release);
      err = upLocked();
      if (err) {
        state_.state.store(deviceStateDown, std::memory_order_release);
        (void)downLocked();  // logged inside; the up error is the one to report
      }
      break;
    case deviceStateDown:
      state_.state.store(deviceStateDown, std::memory_order_release);
      err = downLocked();
      break;
    default:
      break;
  }
  log_.Verbosef("Interface state was {}, requested {}, now {}", old, want, CurrentState());
  return err;
}

Error Device::upLocked() {
  if (Error err = BindUpdate()) {
    log_.Errorf("Unable to update bind: {}", err);
    return err;
  }
  // A configuration set in progress finishes first, so its new peers are
  // complete when they start.
  WriterLock ipc(ipcMutex_);
  // Peers are added and removed only under ipcMutex, so this snapshot is the
  // table. They are started outside the table lock: holding it around a
  // peer's state lock would order the table before Stop's wait for timer
  // handlers, which read the static identity (taken before the table).
  for (auto& peer : PeerSnapshot()) {
    peer->Start();
    if (peer->persistentKeepaliveInterval() > 0) peer->SendKeepalive();
  }
  return Error();
}

Error Device::downLocked() {
  Error err = BindClose();
  if (err) log_.Errorf("Bind close failed: {}", err);
  // Stopped outside the table lock (see RemovePeer). The state is down
  // already, so no peer of the snapshot is started again meanwhile.
  for (auto& peer : PeerSnapshot()) peer->Stop();
  return err;
}

std::vector<std::shared_ptr<Peer>> Device::PeerSnapshot() {
  ReaderLock pl(peers_.mu);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers_.keyMap.size());
  for (auto& [key, peer] : peers_.keyMap) out.push_back(peer);
  return out;
}

void Device::Close() {
  MutexLock s(state_.mu);
  WriterLock ipc(ipcMutex_);
  if (isClosed()) return;
  state_.state.store(deviceStateClosed, std::memory_order_release);
  log_.Verbosef("Device closing");

  // Close errors are logged where they happen; closing goes on regardless.
  (void)tun_.device->Close();  // wakes the TUN reader and ends the event queue
  (void)downLocked();
  RemoveAllPeers();

  // Without the device's own registration the queues close once their other
  // writers (TUN reader, handshake workers, receive tasks) have gone.
  queue_.encryption.RemoveWriter();
  queue_.decryption.RemoveWriter();
  queue_.handshake.RemoveWriter();

  state_.stopping.Wait();

  rate_.limiter.Close();
  resetProtocol();
  log_.Verbosef("Device closed");
  closed_.Notify();
}

// ---- Load indicator ----

bool Device::IsUnderLoad() {
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  if (queue_.handshake.Len(HandshakeLane::kNormal) >= HandshakeLoadMark) {
    rate_.underLoadUntil.store(now_ns + UnderLoadAfterTime.count(), std::memory_order_relaxed);
    return true;
  }
  return rate_.underLoadUntil.load(std::memory_order_relaxed) > now_ns;
}

size_t Device::RefusalsForLoad() const {
  const int64_t cost = rate_.handshake_cost_ns.load(std::memory_order_relaxed);
  const int64_t workers = rate_.handshake_workers.load(std::memory_order_relaxed);
  if (cost <= 0 || workers <= 0) return HandshakeLoadMark;
  const int64_t can = workers * std::chrono::nanoseconds(UnderLoadAfterTime).count() / cost;
  return std::max<size_t>(HandshakeLoadMark, static_cast<size_t>(can));
}

void Device::NoteHandshakeLoad() {
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  const int64_t until = now_ns + UnderLoadAfterTime.count();
  // Never shortens a longer load window; a lost race only costs the later
  // of two nearly equal ends.
  if (rate_.underLoadUntil.load(std::memory_order_relaxed) < until) {
    rate_.underLoadUntil.store(until, std::memory_order_relaxed);
  }
}

// ---- Static identity ----

Error Device::SetPrivateKey(const NoisePrivateKey& sk) {
  NoisePublicKey publicKey = sk.publicKey();

  // A peer with our own public key would be a handshake with ourselves, so
  // it goes. It is removed before the static identity is locked: stopping a
  // peer waits for its timer handlers, and a handler sending an initiation
  // reads the static identity, so holding that lock here could deadlock.
  // Peers are only added under ipcMutex, which our caller holds, so none
  // with this key can appear in between.
  {
    ReaderLock id(staticIdentity_.mu);
    if (sk.Equals(staticIdentity_.privateKey)) return Error();
  }
  if (LookupPeer(publicKey)) RemovePeer(publicKey);

  WriterLock id(staticIdentity_.mu);
  if (sk.Equals(staticIdentity_.privateKey)) return Error();
  WriterLock pl(peers_.mu);

  staticIdentity_.privateKey = sk;
  staticIdentity_.publicKey = publicKey;
  cookieChecker_.Init(publicKey);

  // Every remaining peer gets the static-static secret of the new key,
  // derived by an idle handshake worker or at its next handshake, whichever
  // comes first (EnsureStaticStatic). Each handshake is locked
  // exclusively while it changes; handshake code also reads the static
  // identity, which we hold exclusively, so no handshake sees a half-changed
  // identity.
  std::vector<Peer*> expired;
  std::vector<std::weak_ptr<Peer>> pending;
  expired.reserve(peers_.keyMap.size());
  pending.reserve(peers_.keyMap.size());
  for (auto& [key, peer] : peers_.keyMap) {
    WriterLock h(peer->handshake().mutex);
    peer->handshake().static_static_pending = true;
    expired.push_back(peer.get());
    pending.push_back(peer);
  }
  QueueStaticStatic(std::move(pending), /*replace=*/true);
  // The next keypairs must be derived with the new key.
  for (Peer* peer : expired) peer->ExpireCurrentKeypairs();
  return Error();
}

// ---- Peer table ----

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) {
  ReaderLock l(peers_.mu);
  auto it = peers_.keyMap.find(pk);
  return it == peers_.keyMap.end() ? nullptr : it->second;
}

void Device::removePeerLocked(const std::shared_ptr<Peer>& peer, const NoisePublicKey& key) {
  allowedips_.RemoveByPeer(peer.get());
  peers_.keyMap.erase(key);  // may drop the table's reference; callers keep their own
}

// Peers are stopped only after the table lock is released. Stop waits for
// the peer's timer handlers; a handler that sends an initiation reads the
// static identity, and a key change holds that lock while it waits for the
// table, so stopping under the table lock could close a cycle.

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::shared_ptr<Peer> peer;
  {
    WriterLock l(peers_.mu);
    auto it = peers_.keyMap.find(pk);
    if (it == peers_.keyMap.end()) return;
    peer = it->second;
    removePeerLocked(peer, pk);
  }
  peer->Stop();
}

void Device::RemoveAllPeers() {
  std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>> removed;
  {
    WriterLock l(peers_.mu);
    for (auto& [key, peer] : peers_.keyMap) allowedips_.RemoveByPeer(peer.get());
    removed.swap(peers_.keyMap);
  }
  for (auto& [key, peer] : removed) peer->Stop();
}

int Device::BatchSize() {
  int size = net_.bind->BatchSize();
  return std::max(size, tun_.device->BatchSize());
}

// ---- Bind ----

conn::Bind* Device::Bind() {
  ReaderLock l(net_.mu);
  return net_.bind.get();
}

Error Device::closeBindLocked() {
  Error err = ShutdownTLSPipeLocked();
  // netlinkCancel: nothing to cancel on this platform.
  if (net_.bind) err = net_.bind->Close();
  net_.stopping.Wait();
  for (auto& t : net_.receivers) t.join();
  net_.receivers.clear();
  return err;
}

Error Device::BindClose() {
  WriterLock l(net_.mu);
  return closeBindLocked();
}

Error Device::BindUpdate() {
  WriterLock l(net_.mu);
  if (Error err = closeBindLocked()) return err;
  // Down: the configured port is kept and used by the next up.
  if (!isUp()) return Error();
  if (!net_.bind) return Error::New("no bind");

  net_.modes->SetPipeMode(!UdpMode_.load(std::memory_order_relaxed));
  conn::OpenResult opened = net_.bind->Open(net_.port);
  if (opened.err) {
    // So that the next up binds whatever port the system assigns.
    net_.port = 0;
    return opened.err;
  }
  net_.port = opened.port;

  if (net_.fwmark != 0) {
    if (Error err = net_.bind->SetMark(net_.fwmark)) return err;
  }

  {
    ReaderLock pl(peers_.mu);
    for (auto& [key, peer] : peers_.keyMap) peer->markEndpointSrcForClearing();
  }

  const int batch = net_.bind->BatchSize();
  int readers = socketReaders_.load(std::memory_order_relaxed);
  if (readers < 1) readers = DefaultSocketReaders(UsableCpus());
  // The pipe's receive functions hand its event loop to and from the task
  // that calls them, which assumes one task per function.
  if (!UdpMode_.load(std::memory_order_relaxed)) readers = 1;
  for (auto& fn : opened.fns) {
    // A socket's readers take turns at its receive function, so it is
    // called by one thread at a time.
    auto turn = readers > 1 ? std::make_shared<Turn>() : nullptr;
    for (int r = 0; r < readers; r++) {
      net_.stopping.Add(1);
      queue_.decryption.AddWriters(1);
      queue_.handshake.AddWriters(1);
      try {
        net_.receivers.emplace_back([this, batch, fn, turn, i = net_.receivers.size()] {
          SetThreadName(fmt::format("tv-recv{}", i));
          RoutineReceiveIncoming(batch, fn, turn);
        });
      } catch (const std::system_error& e) {
        // Refuse the bind change rather than run with a socket nobody reads.
        log_.Errorf("Unable to start receive task: {}", e.what());
        net_.stopping.Done();
        queue_.decryption.RemoveWriter();
        queue_.handshake.RemoveWriter();
        if (Error cerr = closeBindLocked()) log_.Errorf("Bind close failed: {}", cerr);
        return Error::New(fmt::format("unable to start receive task: {}", e.what()));
      }
    }
  }
  log_.Verbosef("UDP bind has been updated");
  log_.Verbosef("{}", net_.bind->GetOffloadInfo());

  if (!UdpMode_.load(std::memory_order_relaxed) && ServerMode_.load(std::memory_order_relaxed)) {
    if (Error err = StartTLSPipeServerLocked()) {
      if (Error cerr = closeBindLocked()) log_.Errorf("Bind close failed: {}", cerr);
      return err;
    }
  }
  return Error();
}

Error Device::BindSetMark(uint32_t mark) {
  WriterLock l(net_.mu);
  if (mark == net_.fwmark) return Error();
  net_.fwmark = mark;
  if (isUp() && net_.bind) {
    if (Error err = net_.bind->SetMark(mark)) return err;
  }
  ReaderLock pl(peers_.mu);
  for (auto& [key, peer] : peers_.keyMap) peer->markEndpointSrcForClearing();
  return Error();
}

Error Device::SetListenPort(uint16_t port) {
  {
    WriterLock l(net_.mu);
    net_.port = port;
  }
  if (Error err = BindUpdate()) return err;
  if (!isUp()) return Error();
  return RestartTLSPipeClient();
}

uint16_t Device::ListenPort() {
  ReaderLock l(net_.mu);
  return net_.port;
}

uint32_t Device::Fwmark() {
  ReaderLock l(net_.mu);
  return net_.fwmark;
}

void Device::SendKeepalivesToPeersWithCurrentKeypair() {
  if (!isUp()) return;
  auto now_mono = MonoNow();
  ReaderLock pl(peers_.mu);
  for (auto& [key, peer] : peers_.keyMap) {
    bool send = false;
    {
      Keypairs& kp = peer->keypairs();
      ReaderLock k(kp.mu);
      send = kp.current && !(kp.current->created + RejectAfterTime < now_mono);
    }
    if (send) peer->SendKeepalive();
  }
}

}  // namespace tervane::device
