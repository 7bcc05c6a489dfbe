// Connection is one TLS connection of a pipe, from the accept or dial to
// its close: the opening handshakes (upgrade.cc) and then the relay of
// datagrams as WebSocket messages (connection.cc).
//
// The handshakes run on Asio's TLS stream. The relay then takes the session
// over (TlsRecords) and does its own system calls on the socket.
// Writing: Send frames a datagram into the backlog; Flush has the loop seal
// what is waiting into TLS records and write them with one system call
// while the socket takes them. SendBatch frames from any thread (the
// engine's senders): frames that arrive while a write is under way go with
// its next round, so a busy connection costs no hand-over per batch, and a
// batch becomes a few records and one system call. When no write is under
// way, a sender writes a few frames itself, and hands more to the loop.
// When the socket is full, the loop waits for it to drain; senders wait a
// while for room, then drop.
// Reading: every read takes what the socket has; every record in it is
// opened, every complete message parsed, and the datagrams are handed over
// as one batch. The handler may ask to pause; reading goes on after Resume.
//
// Thread-safety: a connection lives on its server's event loop and every
// call and handler runs there (the loop is the connection's strand), except
// SendBatch and LastActive, which are thread-safe; the public loop-only
// calls check that they run on the loop (base/loop_thread.h).
// Lock order: write_mu_ (the backlog), then the session's lock inside
// TlsRecords (a leaf). The writer (the loop, or a sender writing through)
// holds write_mu_ only to take the backlog, and lets go of it while it
// seals and writes; nothing holds either across a wait. Close waits for a
// sender's round to end before the socket goes (CloseSend).
// Ownership: shared; pending operations hold a reference, so a closed
// connection goes away when its last operation has completed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/error.h"
#include "base/loop_thread.h"
#include "base/thread_annotations.h"
#include "engine/tls/pipe/asio.h"
#include "engine/tls/pipe/tls_records.h"
#include "engine/tls/pipe/wsframe.h"
#include "engine/tls/tunnel/frame.h"

namespace tervane::pipe {

// Bytes the write backlog may hold; datagrams beyond it are dropped (or, for
// a server-side session, not read from UDP until the backlog drains).
inline constexpr size_t kMaxWriteBacklog = 1 << 20;

// ServerUpgrade settings, fixed per server.
struct UpgradeParams {
  std::chrono::milliseconds timeout;
  // From the end of TLS to the request's first byte, when shorter than what
  // is left of `timeout`: a client that finished TLS and stays silent holds
  // its slot only this long. Zero: no budget of its own.
  std::chrono::milliseconds request_budget{0};
  std::string password;   // empty: every upgrade is accepted
  std::string probe_addr;  // probe reverse proxy listener, empty for the 403 page
};

// What the client's handshake failed in, for the caller's log line.
enum class ClientStep { kTls, kUpgrade };

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Datagrams = std::span<const std::span<const uint8_t>>;
  struct Handlers {
    // A batch of received datagrams; the spans are valid during the call.
    // Returns false to pause reading until Resume.
    std::function<bool(Datagrams)> datagrams;
    // Once, when the relay ends (after Close too).
    std::function<void(const Error&)> closed;
    // After a write completed while WantWritable was set.
    std::function<void()> writable;
  };

  // `loop` tells which thread runs `io` now; it outlives the connection.
  Connection(asio::io_context& io, asio::ssl::context& ctx, tcp::socket socket, bool server, const LoopThread& loop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& remote() const { return remote_; }
  // How far the server-side handshake got: 0 accepted, 1 TLS done, 2 the
  // request has been read.
  int stage() const { return stage_; }
  // When the server-side handshake last moved: the accept, the end of TLS,
  // the latest bytes of the request. The server drops the connection that
  // has gone longest without progress first.
  std::chrono::steady_clock::time_point progress() const { return progress_; }

  // ServerUpgrade runs the TLS handshake, reads the HTTP request and either
  // accepts the WebSocket upgrade (done with no error and the bytes read
  // beyond the request) or answers like a refusing web server (done with
  // the error to log; the connection is closed). The whole exchange is under
  // params.timeout.
  void ServerUpgrade(const UpgradeParams& params, std::function<void(Error, std::string)> done);
  // ClientUpgrade runs the TLS handshake (SNI server_name) and the WebSocket
  // opening handshake for "/?password=" and the encoded password, within
  // `timeout`.
  void ClientUpgrade(const std::string& server_name, bool verify, const std::string& password,
                     std::chrono::milliseconds timeout, std::function<void(Error, ClientStep)> done);

  // StartRelay begins reading WebSocket messages; `initial` holds bytes
  // already read behind the handshake.
  void StartRelay(std::span<const uint8_t> initial, Handlers handlers);
  // Send frames one datagram into the backlog; false when it was dropped
  // (backlog full or connection closed). Call Flush after a batch.
  bool Send(std::span<const uint8_t> datagram);
  void Flush();
  // True when the backlog is full (the socket has not taken what was
  // written).
  bool Backlogged();
  void WantWritable() {
    loop_.AssertOnLoop();
    want_writable_ = true;
  }
  // SendBatch (thread-safe) frames every datagram into the backlog and sees
  // that a write is under way. At a full backlog it waits up to
  // kSendWaitMax for room (back-pressure on the engine's sender, as a full
  // socket buffer would be), then drops the batch. False when the batch was
  // dropped or the connection is closed.
  bool SendBatch(Datagrams datagrams);
  // Resume reading after the datagrams handler asked to pause.
  void Resume();
  // ReleaseIdleBuffers frees the writer's buffers when it has nothing
  // waiting, shrinks the reader's decoder to what it holds, and parks the
  // reader: it gives up its read buffer and waits for the socket to become
  // readable, then reads as before. While traffic flows the buffers keep
  // their size (the writer's up to the backlog's bound), so a busy
  // connection does not grow them anew for every round; the owner calls
  // this for a connection that has gone quiet.
  void ReleaseIdleBuffers();
  // Time of the last datagram in either direction (thread-safe).
  std::chrono::steady_clock::time_point LastActive() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_active_.load(std::memory_order_relaxed)));
  }

  // Held for the owner's count of running work; released with the
  // connection.
  std::shared_ptr<void> token;

  // Close ends the connection at once; the closed handler runs with `why`.
  void Close(const Error& why);
  bool closed() const { return closed_; }

 private:
  void ReadMore();
  void OnRead(const error_code& ec, size_t n);
  // ParkReader ends the pending read so that OnRead parks (Park): the read
  // buffer is freed, and a readiness wait takes the read's place.
  void ParkReader();
  void Park();
  // Opens every record the session can; false when the connection was
  // closed.
  bool OpenRecords();
  // Parses what the decoder holds; false when the connection was closed.
  bool ProcessInput();
  bool ParseMessage(std::span<const uint8_t> payload);
  void Deliver();
  // Frames one datagram into plain_.
  bool AppendFrame(std::span<const uint8_t> d, RandomPool& rnd) TV_REQUIRES(write_mu_);
  static void PutMaskedFrame(uint8_t* f, std::span<const uint8_t> d, size_t pad, const uint8_t key[4],
                             RandomPool& rnd);
  size_t BacklogBytes() const TV_REQUIRES(write_mu_) {
    return plain_.size() + unsent_.load(std::memory_order_relaxed);
  }
  // Loop: seals what is waiting and writes what the socket takes, round
  // after round, until nothing is left or the socket is full (then
  // OnWritable goes on).
  void Write() TV_REQUIRES(write_mu_);
  // One round, without write_mu_: seals and writes sealing_ until it is all
  // on the socket (kDone), the socket is full, or writing fails.
  struct Round {
    enum End { kDone, kBlocked, kFailed } end;
    Error err;
  };
  Round WriteRound(int fd);
  // WriteThrough: one round on a sender's thread for the few frames it just
  // added, when no write is under way; what it cannot finish it leaves to
  // the loop. Lets go of write_mu_ during the round, as Write does.
  void WriteThrough() TV_REQUIRES(write_mu_);
  // Has the loop wait for room on the socket, then write (OnWritable).
  void WaitWritable();
  void WriteOnLoop();
  void OnWritable(const error_code& ec);
  void Touch();
  // Refuses further sends and wakes the senders waiting for room.
  void CloseSend();
  void CloseSocket();
  // Server side of the upgrade (upgrade.cc).
  void ReadRequest(std::shared_ptr<struct ServerUpgradeState> st);
  void ArmUpgradeTimer(std::chrono::steady_clock::time_point at);
  void respondToProbe(std::shared_ptr<struct ServerUpgradeState> st, unsigned version, std::string why);
  void FinishUpgrade(std::shared_ptr<struct ServerUpgradeState> st, Error err, std::string leftover);
  // Closes after a TLS close_notify, or after a second without answer.
  void CloseGracefully();

  asio::io_context& io_;
  const LoopThread& loop_;
  TlsStream stream_;
  asio::steady_timer timer_;
  const bool server_;
  std::string remote_;
  int stage_ = 0;
  std::chrono::steady_clock::time_point progress_ = std::chrono::steady_clock::now();
  bool closed_ = false;
  Handlers handlers_;

  // Reader.
  ws::Decoder dec_;
  std::vector<std::span<const uint8_t>> batch_;
  bool relaying_ = false;
  bool pause_requested_ = false;  // the handler asked to pause
  bool read_paused_ = false;      // no read is in flight because of it
  bool park_read_ = false;        // the pending read was cancelled to park

  // Reader (loop thread).
  TlsRecords records_;                 // the session, after the handshake
  std::vector<uint8_t> inbuf_;         // ciphertext read from the socket; empty while parked

  // Writer. Senders add frames to plain_ under write_mu_; the loop seals
  // and writes them, and lets go of write_mu_ meanwhile (writing_).
  RandomPool rnd_;  // loop thread
  Mutex write_mu_;
  CondVar room_cv_;                                      // room in the backlog, or closed (waits on write_mu_)
  ByteBuffer plain_ TV_GUARDED_BY(write_mu_);            // frames not yet sealed
  // Taken by the writer, not yet written: the writer's (in Write) to change,
  // the senders' to read under write_mu_.
  std::atomic<size_t> unsent_{0};
  int fd_ TV_GUARDED_BY(write_mu_) = -1;                // the socket, while the relay may write
  bool write_posted_ TV_GUARDED_BY(write_mu_) = false;  // a WriteOnLoop is on its way
  bool writing_ TV_GUARDED_BY(write_mu_) = false;       // the loop is in Write, or a sender in WriteThrough
  bool blocked_ TV_GUARDED_BY(write_mu_) = false;       // the socket is full; the loop waits for it
  // The writer's: the loop's in Write, or a sender's in WriteThrough
  // (whoever set writing_).
  ByteBuffer sealing_;            // frames being sealed; sealed_ of them done
  size_t sealed_ = 0;
  ByteBuffer wire_;               // records; wire_off_ of them written
  size_t wire_off_ = 0;
  std::atomic<bool> send_closed_{false};
  bool want_writable_ = false;
  // steady_clock ticks; relaxed: an idle hint read by the sweep.
  std::atomic<std::chrono::steady_clock::rep> last_active_{0};
};

// How long SendBatch waits for room at a full backlog.
inline constexpr std::chrono::milliseconds kSendWaitMax{20};

// EndpointString is the "%v" text of a TCP endpoint ("1.2.3.4:5", "[::1]:5").
std::string EndpointString(const tcp::endpoint& ep);
// ToError maps an Asio error to the pipe's errors (end of stream, closed).
Error ToError(const error_code& ec);

}  // namespace tervane::pipe
