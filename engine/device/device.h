// Device is the engine object: one per tunnel interface. It owns the TUN
// device, the UDP bind, the static identity, the peer table, the shared
// queues, pools and worker tasks, the rate limiter, index table, cookie
// checker and allowed-IPs trie, the obfuscation settings and the TLS pipe
// fields.
//
// Lifecycle: NewDevice returns a device that is down, with its workers
// running and no socket open. Up/Down move it between down and up; Close
// makes it closed for good. The destructor closes the device if needed and
// joins every task it started.
//
// Thread-safety: all public methods are thread-safe.
//
// Lock order (a task holding a lock only takes locks further down):
//   state_.mu -> ipcMutex_ -> net_.mu -> staticIdentity_.mu -> peers_.mu
//     -> Peer::handshake.mutex -> Peer::keypairs.mu
// The index-table and allowed-IPs locks and staticStatic_.mu are leaves.
// aSecMux_ is never taken twice by one task, and no lock is held across a
// send that may wait for room in a socket buffer. upLocked releases net_.mu
// (BindUpdate) before it takes ipcMutex_. Lanes', pools' and the handshake
// queue's locks (channels.h, pools.h, handshake_queue.h) are leaves, as is
// a socket's turn (turn.h: a role its holder keeps while it receives and
// enters a batch, never taken while another lock is held).
//
// Threads: a fixed set, independent of peers: per usable CPU (base/cpus.h)
// one encryption, one decryption and one handshake worker
// (receive_handshake.cc); a TUN reader per TUN queue, the TUN event task
// and SetSocketReaders receive tasks per socket of the bind, taking turns at
// it (turn.h). With SetCryptoHelpers, a few
// of the crypto workers poll briefly before they sleep and take a peer's
// large batches whole (crew.h).
#pragma once

#include <atomic>
#include <deque>
#include <chrono>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/timer.h"
#include "engine/conn/conn.h"
#include "engine/allowedips/allowedips.h"
#include "engine/device/asec.h"
#include "engine/device/channels.h"
#include "engine/device/crew.h"
#include "engine/noise/constants.h"
#include "engine/noise/cookie.h"
#include "engine/noise/indextable.h"
#include "engine/device/junk_creator.h"
#include "engine/device/logger.h"
#include "engine/device/metrics.h"
#include "engine/device/peer_host.h"
#include "engine/noise/noise_types.h"
#include "engine/device/pools.h"
#include "engine/ratelimiter/ratelimiter.h"
#include "engine/ratelimiter/reply_limiter.h"

namespace tervane::tun {
class Device;
}  // namespace tervane::tun
namespace tervane::pipe {
class Server;
class ModeBind;
}  // namespace tervane::pipe

namespace tervane {
class Reader;
class Writer;
class BufferedReader;
}  // namespace tervane

namespace tervane::device {

class Peer;
class Turn;
class junkCreator;
struct Classified;
struct HandshakeOutcome;
struct ipcSetPeer;

// ClassifyLineBudget limits one receive task's per-datagram log lines.
// Not thread-safe: one per task.
class ClassifyLineBudget {
 public:
  static constexpr int kLinesPerSecond = 200;
  bool Take(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point window_start_{};
  int used_ = 0;
};

// DefaultCryptoHelpers: the polling workers per direction when none are
// set. One already lets a peer's batches overlap (the reader reads the next
// while a worker seals this one): with 15 CPUs it carried one flow 1.3-1.8
// times and four flows 1.6-1.8 times as fast for about 1.5 times the CPU
// per byte. Below 4 CPUs polling would take a core the flows need.
int DefaultCryptoHelpers(int usable_cpus);

// DefaultSocketReaders: the receive tasks per socket when none are set. The
// kernel puts one peer's datagrams on one socket; with two readers taking
// turns (turn.h) its opening runs on two cores, the receive of one batch
// beside the opening of the one before. Below 4 CPUs one reader keeps the
// thread count as it was.
int DefaultSocketReaders(int usable_cpus);

class Device final : public PeerHost {
 public:
  // Use NewDevice.
  Device(std::unique_ptr<::tervane::tun::Device> tun_device, std::unique_ptr<conn::Bind> bind,
         Logger logger, bool udp);
  // Closes the device (when not closed yet) and joins all of its tasks.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Up opens the bind and starts every peer; Down closes the bind and stops
  // every peer. Both are no-ops on a closed device and return success.
  Error Up();
  Error Down();
  // Close closes the TUN device, takes the device down, removes every peer,
  // releases the queues and waits for the TUN reader. Idempotent.
  void Close();
  // Wait returns the signal notified at the end of Close.
  Signal& Wait() { return closed_; }

  // SetCryptoHelpers: how many crypto workers per direction stay awake a
  // little after their work runs out, so that a peer's large batches are
  // handed to them whole while the reader reads on (crew.h); 0 runs each
  // batch to completion on the thread that read it; below 0,
  // DefaultCryptoHelpers.
  void SetCryptoHelpers(int n);
  // SetSocketReaders: receive tasks per socket from the next bind update
  // on, 1-4; below 1, DefaultSocketReaders.
  void SetSocketReaders(int n);

  // IsUnderLoad: true while the handshake queue's normal lane holds at
  // least HandshakeLoadMark messages, and for UnderLoadAfterTime after the
  // last time it did or the last NoteHandshakeLoad.
  bool IsUnderLoad();
  // NoteHandshakeLoad keeps the device under load for UnderLoadAfterTime:
  // a receive task refused, for want of a cookie, more initiations in that
  // time than the workers could have handled (RefusalsForLoad).
  void NoteHandshakeLoad();
  // RefusalsForLoad: how many refusals in UnderLoadAfterTime keep the device
  // under load: as many as the handshake workers could have handled in that
  // time (never fewer than HandshakeLoadMark). Fewer means the burst would
  // have fitted, so the cookies can stop.
  size_t RefusalsForLoad() const;
  // AllowCookieReply reports whether a cookie reply to ep fits the reply
  // limits (per source address and in total) now, and counts it if so.
  // mono_now_ns: the steady clock in nanoseconds, when the caller has it.
  bool AllowCookieReply(const conn::Endpoint& ep, int64_t mono_now_ns);
  bool AllowCookieReply(const conn::Endpoint& ep);

  // SetPrivateKey replaces the static identity. A peer whose key equals the
  // new public key is removed; every other peer gets a new static-static
  // secret and loses its current keypairs. Always succeeds.
  Error SetPrivateKey(const NoisePrivateKey& sk) TV_REQUIRES(ipcMutex_);

  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk);
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();

  // NewPeer creates and registers a stopped peer (peer.cc). Fails with
  // "device closed", "too many peers" or "adding existing peer".
  Error NewPeer(const NoisePublicKey& pk, std::shared_ptr<Peer>* out);
  // Sets net_.brokenRoaming and freezes the endpoint of every peer that has
  // one (peer.cc).
  void DisableSomeRoamingForBrokenMobileSemantics();

  // BatchSize is the larger of the bind's and the TUN device's batch sizes.
  int BatchSize();

  // Bind is the current bind (read under net_.mu); it stays owned by the
  // device.
  conn::Bind* Bind();
  Error BindSetMark(uint32_t mark);
  // SetListenPort records the port to listen on and updates the bind (see
  // BindUpdate); 0 picks any free port. The error is the bind update's. On
  // the client side of pipe mode the bind update stops the pipe with the
  // bind, so the pipe of the peer that last opened it is started again.
  // REQUIRES: ipcMutex_ held exclusively (as for StartTLSPipeClient).
  Error SetListenPort(uint16_t port) TV_EXCLUDES(net_.mu, tls_pipe_mu_);
  // ListenPort and Fwmark: the bound (or configured) port and the mark.
  uint16_t ListenPort() TV_EXCLUDES(net_.mu);
  uint32_t Fwmark() TV_EXCLUDES(net_.mu);

  // BindUpdate closes the bind and, when the device is up, opens it again on
  // net_.port and starts the receive tasks.
  Error BindUpdate();
  Error BindClose();

  void SendKeepalivesToPeersWithCurrentKeypair();

  // Task: applies the TUN device's up/down/MTU events until its event
  // queue closes (tun_events.cc).
  void RoutineTUNEventReader();


  // --- Handshake (noise_protocol.cc, keypair.cc, cookie.cc) ---
  // CreateMessageInitiation builds a new initiation for the peer (MACs
  // zero); it takes aSecMux_ just to read the type word, so no caller may
  // hold it.
  Error CreateMessageInitiation(Peer* peer, MessageInitiation* msg)
      TV_EXCLUDES(staticIdentity_.mu, aSecMux_);
  // ConsumeMessageInitiation returns the running peer the initiation came
  // from, or null.
  std::shared_ptr<Peer> ConsumeMessageInitiation(const MessageInitiation& msg)
      TV_EXCLUDES(staticIdentity_.mu) TV_REQUIRES_SHARED(aSecMux_);
  // CreateMessageResponse answers a consumed initiation (MACs zero).
  Error CreateMessageResponse(Peer* peer, MessageResponse* msg) TV_REQUIRES_SHARED(aSecMux_);
  // ConsumeMessageResponse returns the peer whose attempt the response
  // answers, or null.
  std::shared_ptr<Peer> ConsumeMessageResponse(const MessageResponse& msg)
      TV_EXCLUDES(staticIdentity_.mu) TV_REQUIRES_SHARED(aSecMux_);
  // DeleteKeypair removes the keypair's index from the index table.
  void DeleteKeypair(const std::shared_ptr<Keypair>& kp);

  // --- Configuration protocol and obfuscation (uapi.cc, asec.cc) ---
  // IpcGetOperation writes the get output (key lines, no status) to w in one
  // write. Holds ipcMutex_ shared.
  Error IpcGetOperation(Writer& w);
  // IpcSetOperation applies key=value lines from r up to an empty line or the
  // end of input. Holds ipcMutex_ exclusively. Errors are IPCErrors (uapi.h).
  Error IpcSetOperation(BufferedReader& r);
  Error IpcSetOperation(Reader& r);
  // The same; *ended tells whether it read its operation to the end (the
  // empty line, or the end of input).
  Error IpcSetOperation(BufferedReader& r, bool* ended);
  // IpcGet returns the get output as text; IpcSet runs a set over text.
  Error IpcGet(std::string* out);
  Error IpcSet(std::string_view text);
  // IpcHandle serves one control connection (a connected stream socket it
  // takes over) until it ends, then closes it.
  void IpcHandle(int fd);
  // isAdvancedSecurityOn: obfuscation is on.
  bool isAdvancedSecurityOn() const { return isASecOn_.load(std::memory_order_relaxed); }


  // --- TLS pipe integration (pipe.cc) ---
  // SetPipePassword sets the shared pipe secret used by every later pipe
  // start; both ends of a pipe must hold the same value, and an empty one
  // makes a server-side pipe accept any client. The value is kept in memory
  // only, never logged or reported by a get, and wiped when replaced.
  void SetPipePassword(std::string password) TV_EXCLUDES(pipe_password_.mu);
  // StartTLSPipe makes and starts one pipe: server mode listens for TLS on
  // TCP local_addr and forwards to UDP dest_addr; client mode listens for UDP
  // on local_addr and connects to the pipe server at dest_addr. Failures are
  // logged and returned; the caller keeps the result in TLSPipe_.
  std::pair<std::shared_ptr<pipe::Server>, Error> StartTLSPipe(bool is_server,
                                                                const std::string& local_addr,
                                                                const std::string& dest_addr);

 private:
  // ---- Configuration state, read and written by uapi.cc ----

  struct {
    WaitGroup stopping;  // counts the receive tasks
    RWMutex mu;          // read-held by every send, written by bind changes
    // Set at construction and never replaced (Open/Close change its state,
    // under mu written), so the pointer itself is read without mu.
    std::unique_ptr<conn::Bind> bind;
    // The same object as bind, by its type: each bind update tells it
    // whether to open UDP or the pipe (pipe/pipe_bind.h).
    pipe::ModeBind* modes = nullptr;
    // netlinkCancel: no route listener on this platform, so always empty and
    // not represented.
    uint16_t port TV_GUARDED_BY(mu) = 0;    // configured, then actually bound
    uint32_t fwmark TV_GUARDED_BY(mu) = 0;
    bool brokenRoaming TV_GUARDED_BY(mu) = false;
    // The receive tasks of the current bind; joined by closeBindLocked.
    std::vector<std::thread> receivers TV_GUARDED_BY(mu);
  } net_;

  struct {
    RWMutex mu;
    NoisePrivateKey privateKey TV_GUARDED_BY(mu);
    NoisePublicKey publicKey TV_GUARDED_BY(mu);
  } staticIdentity_;

  // Peers whose static-static secret is still to be derived
  // (Handshake::static_static_pending), for the handshake workers to derive
  // when no message waits (DeriveSomeStaticStatic). So configuration never
  // pays the X25519 (a set of 100,000 peers, a new private key), and a
  // peer's first handshake usually does not either: after a restart, when
  // every peer comes back at once, that is one X25519 of five saved per
  // handshake. A handshake that comes first derives it itself. Oldest
  // first: a set that is adding peers goes on with the newest ones
  // undisturbed.
  struct {
    Mutex mu;  // a leaf
    std::deque<std::weak_ptr<Peer>> todo TV_GUARDED_BY(mu);
  } staticStatic_;

  struct {
    RWMutex mu;
    // Peers are shared: the index table and in-flight work hold references.
    std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>> keyMap TV_GUARDED_BY(mu);
  } peers_;

  // Configuration: set operations hold it exclusively, get operations shared.
  RWMutex ipcMutex_;

  // Obfuscation settings.
  std::atomic<bool> isASecOn_{false};  // relaxed: a flag read per packet
  RWMutex aSecMux_;
  aSecCfgType aSecCfg_ TV_GUARDED_BY(aSecMux_);

  // Written by configuration sets; read by BindUpdate and Peer::Start.
  // Relaxed: independent flags.
  std::atomic<bool> ServerMode_{false};
  std::atomic<bool> UdpMode_{true};
  // Receive tasks per socket (SetSocketReaders); relaxed: a setting read
  // by BindUpdate.
  std::atomic<int> socketReaders_{0};  // 0: DefaultSocketReaders
  // Test hook: a receive task passes the turn after every batch, however
  // small. Relaxed: a standalone flag.
  std::atomic<bool> forceTurns_{false};
  // Written by configuration sets and read by Peer::Start, both with
  // ipcMutex_ held exclusively (not annotated: Start is also reached from up).
  std::string ServerIPPort_;

  // ---- Obfuscation (asec.cc) ----
  // handlePostConfig applies the obfuscation settings one set operation
  // collected (asec.cc). No-op when none of its keys appeared.
  Error handlePostConfig(const aSecCfgType& temp_a_sec_cfg);
  // resetProtocol puts the four message-type values back to 1, 2, 3, 4.
  void resetProtocol();

  // --- Send and receive paths (send.cc, receive.cc) ---
  // Tasks started by NewDevice (numbered from 1) and by BindUpdate.
  void RoutineEncryption(int id);
  void RoutineDecryption(int id);
  void RoutineHandshake(int id);
  // QueueStaticStatic adds peers to staticStatic_.todo (replacing what it
  // held when `replace`: a new private key makes every peer pending) and
  // signals the handshake workers.
  void QueueStaticStatic(std::vector<std::weak_ptr<Peer>> peers, bool replace) TV_EXCLUDES(staticStatic_.mu);
  // DeriveSomeStaticStatic derives the pending secrets of a few queued
  // peers; true when more are queued. Run by a handshake worker.
  bool DeriveSomeStaticStatic() TV_EXCLUDES(staticStatic_.mu, staticIdentity_.mu);
  void RoutineReadFromTUN(int lane);
  // One per receive function of the bind. The caller (BindUpdate) has added
  // one to net_.stopping and registered one writer on each of
  // queue.decryption and queue.handshake; the task releases all three.
  // turn: shared by the tasks that read the same socket (turn.h); null for
  // a socket's only reader.
  void RoutineReceiveIncoming(int max_batch_size, conn::ReceiveFunc recv, std::shared_ptr<Turn> turn);
  // Answers a handshake message refused under load with a cookie reply sent
  // straight to its source (no prefix, not counted in txBytes): the reply is
  // made under aSecMux_ (CreateHandshakeCookie), sent after its release.
  Error SendHandshakeCookie(const QueueHandshakeElement& elem) TV_EXCLUDES(aSecMux_);
  Error CreateHandshakeCookie(const QueueHandshakeElement& elem,
                              std::array<uint8_t, MessageCookieReplySize>* out) TV_REQUIRES_SHARED(aSecMux_);
  // PeerHost's operations: the bind update and pipe client a start needs
  // (MatchBindToMode, StartTLSPipeClient), and an initiation with its junk
  // (CreateMessageInitiation, then the junk generator under aSecMux_).
  Error PrepareTransport(Peer& peer) override TV_EXCLUDES(net_.mu, tls_pipe_mu_);
  Error CreateHandshakeInitiation(Peer& peer, std::vector<std::vector<uint8_t>>* junks,
                                  std::vector<uint8_t>* packet) override TV_EXCLUDES(staticIdentity_.mu, aSecMux_);
  // CreateHandshakeResponse is the response to the initiation the peer just
  // sent us, as the datagram to send (junk prefix, MACs), and begins the
  // session.
  Error CreateHandshakeResponse(Peer& peer, std::vector<uint8_t>* packet) TV_REQUIRES_SHARED(aSecMux_);
  // Sends a cookie reply to ep on the bind (nothing when closed; failures are
  // not reported, only not counted). Holds no lock across the send.
  void SendCookieReply(std::span<const uint8_t> packet, const conn::Endpoint& ep);
  // One handshake worker step: judges the message under aSecMux_, then sends
  // the answer with no lock held.
  // True when it answered an initiation with a response: a whole
  // handshake's work, the cost RefusalsForLoad counts in.
  bool HandleHandshakeMessage(const QueueHandshakeElement& elem) TV_EXCLUDES(aSecMux_);
  // The verbose lines of one received datagram's classification.
  void LogClassification(LineBatch& lines, const Classified& c);

  // --- TLS pipe steps (pipe.cc) ---
  // Server side: replaces the pipe with one on TCP 0.0.0.0:<bound port>
  // feeding UDP 127.0.0.1:<bound port>; the last step of BindUpdate.
  Error StartTLSPipeServerLocked() TV_REQUIRES(net_.mu) TV_EXCLUDES(tls_pipe_mu_);
  // Shuts down TLSPipe_ when present (first step of closing the bind). The
  // stopped server stays in TLSPipe_.
  Error ShutdownTLSPipeLocked() TV_REQUIRES(net_.mu) TV_EXCLUDES(tls_pipe_mu_);
  // Client side: points the peer at 127.0.0.1:<its endpoint's port> (a peer
  // without an endpoint gets 127.0.0.1:51820) and replaces the pipe with a
  // client listening there. Called by Peer::Start under the peer's state
  // lock; an error leaves the peer stopped.
  // REQUIRES: ipcMutex_ held exclusively (it reads ServerIPPort_).
  Error StartTLSPipeClient(Peer& peer) TV_EXCLUDES(tls_pipe_mu_);
  // After a bind update on the client side: StartTLSPipeClient for the
  // running peer that last opened the pipe, if any.
  // REQUIRES: ipcMutex_ held exclusively.
  Error RestartTLSPipeClient() TV_EXCLUDES(net_.mu, tls_pipe_mu_);
  Error ShutdownPipe(const std::shared_ptr<pipe::Server>& p);
  // A set may change is_tcp without a bind update (no listen_port line);
  // the peer start that follows then updates the bind, so that it carries
  // UDP or the pipe as the mode says. Called by Peer::Start under the
  // peer's state lock (nothing under net_.mu takes a peer's state lock).
  Error MatchBindToMode() TV_EXCLUDES(net_.mu, tls_pipe_mu_);

  // The peers in the table right now (references, taken under peers_.mu).
  std::vector<std::shared_ptr<Peer>> PeerSnapshot() TV_EXCLUDES(peers_.mu);
  // ---- Internal (device.cc) ----
  Error changeState(deviceState want) TV_REQUIRES(state_.mu);
  Error upLocked() TV_REQUIRES(state_.mu);
  Error downLocked() TV_REQUIRES(state_.mu);
  // Unlinks the peer from the trie and the table. The caller stops it after
  // releasing peers_.mu (Stop waits for timer handlers, which take locks
  // before peers_.mu in the lock order).
  void removePeerLocked(const std::shared_ptr<Peer>& peer, const NoisePublicKey& key)
      TV_REQUIRES(peers_.mu);
  Error closeBindLocked() TV_REQUIRES(net_.mu);

  // ---- Configuration protocol steps (uapi.cc) ----
  Error SetOperationLocked(BufferedReader& r, bool* ended) TV_REQUIRES(ipcMutex_);
  Error handleDeviceLine(std::string_view key, std::string_view value, aSecCfgType* temp)
      TV_REQUIRES(ipcMutex_);
  // Starts a peer section: finds or creates the peer (or a dummy section
  // for our own key).
  Error handlePublicKeyLine(ipcSetPeer* s, std::string_view value) TV_REQUIRES(ipcMutex_);
  Error handlePeerLine(ipcSetPeer* s, std::string_view key, std::string_view value) TV_REQUIRES(ipcMutex_);
  // End of a peer section: a peer this set configured starts when the
  // device is up.
  void PeerPostConfig(ipcSetPeer* s) TV_REQUIRES(ipcMutex_);
  Error GetOperationLocked(Writer& w) TV_REQUIRES_SHARED(ipcMutex_);

  // ---- The device's own state (data model) ----
  // Its peers reach what they need of it through PeerHost (peer_host.h,
  // which also holds the parts they share); the handshake admission and
  // worker step (receive_handshake.cc) and the metrics functions
  // (metrics.cc) reach it as friends, tests through DeviceTestPeer
  // (device_test_peer.h).
  friend class DeviceTestPeer;
  friend class HandshakeArrival;
  friend HandshakeOutcome DecideHandshake(Device& device, const QueueHandshakeElement& elem);
  friend DeviceSample SampleMetrics(Device& device, bool with_peers);

  struct {
    // Unix time in nanoseconds; relaxed: a standalone value, nothing else is
    // published through it.
    std::atomic<int64_t> underLoadUntil{0};
    // What the handshake workers can take: their number, and the worker
    // time an initiation they answer costs them (a running average, 0
    // until measured). Only answered initiations count: one that fails
    // early (a flood's) costs less and would make the workers look able to
    // take the flood. Relaxed: estimates.
    std::atomic<int> handshake_workers{0};
    std::atomic<int64_t> handshake_cost_ns{0};
    ratelimiter::Ratelimiter limiter;
    // Bounds the cookie replies we send, per source and in total.
    ratelimiter::ReplyLimiter cookie_replies;
  } rate_;

  CookieChecker cookieChecker_;
  Signal closed_;
  // ---- Test hooks (set through DeviceTestPeer), constant after
  // construction unless noted ----

  // Wall clock for the load indicator; replace before use.
  std::function<std::chrono::system_clock::time_point()> now_ = [] {
    return std::chrono::system_clock::now();
  };

  // Pause between temporary receive errors; tests shorten it.
  std::chrono::nanoseconds receive_retry_delay_{333333333};

  // Obfuscation: guarded by aSecMux_.
  std::unique_ptr<::tervane::device::junkCreator> junkCreator TV_GUARDED_BY(aSecMux_);

  // TLS pipe. TLSPipe_ is replaced by the server-side start (under net_.mu,
  // written) and the client-side start (under a peer's state lock); both,
  // and the stop, hold tls_pipe_mu_ while they read or replace it.
  std::shared_ptr<pipe::Server> TLSPipe_;
  // Client side: the peer whose start opened TLSPipe_ (the pipe serves every
  // peer), so that a bind update can open it again.
  std::weak_ptr<Peer> pipe_client_peer_ TV_GUARDED_BY(tls_pipe_mu_);
  // Serialises every start and stop of TLSPipe_, so one pipe's listener is
  // closed before the next opens on the same address. Lock order: net_.mu or
  // a peer's state lock, then tls_pipe_mu_, then pipe_password_.mu; the pipe's
  // own locks come after.
  Mutex tls_pipe_mu_;
  struct PipePassword {
    ~PipePassword();  // wipes value
    Mutex mu;
    std::string value TV_GUARDED_BY(mu);
  } pipe_password_;

  friend std::unique_ptr<Device> NewDevice(std::unique_ptr<::tervane::tun::Device>,
                                           std::unique_ptr<conn::Bind>, Logger, bool);
  // Starts a task of NewDevice on a thread named `name` (SetThreadName);
  // false (logged) when no thread can be had.
  bool StartWorker(const char* what, std::string name, std::function<void()> fn);
  // Tasks started by NewDevice; joined by the destructor.
  std::vector<std::thread> workers_;
};

// NewDevice makes a device that is down, with no socket open, and starts its
// workers, the TUN reader and the TUN event task.
std::unique_ptr<Device> NewDevice(std::unique_ptr<::tervane::tun::Device> tun_device,
                                  std::unique_ptr<conn::Bind> bind, Logger logger, bool udp);

// The crypto steps of the lanes (send.cc, receive.cc): seal or open every
// element of a container in place.
// tun_mtu: the TUN device's MTU, which sets the padding.
void SealOutbound(int32_t tun_mtu, QueueOutboundElementsContainer* elems);
void OpenInbound(QueueInboundElementsContainer* elems);

}  // namespace tervane::device

template <>
struct fmt::formatter<tervane::device::deviceState> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(tervane::device::deviceState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tervane::device::String(s), ctx);
  }
};
