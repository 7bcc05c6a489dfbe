#include "engine/tls/pipe/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/spin.h"
#include "engine/tls/tunnel/log.h"
#include "engine/tls/tunnel/stream.h"

namespace tervane::pipe {

namespace {

// Room asked of the decoder for each read: more than one TLS record.
constexpr size_t kReadChunk = 32 * 1024;
// Senders hold the writer's lock to add frames, microseconds: a sender, or
// the writer, that finds it taken polls rather than sleeps. (The writer
// slept on it thousands of times a second under one flow, and each wake-up
// costs more than the wait.)
constexpr std::chrono::microseconds kWriterSpin{30};
// Plaintext sealed per system call, at most: four records.
constexpr size_t kSealChunk = 64 * 1024;
// A sender writes its frames itself when no write is under way and they
// come to at most this much (a few datagrams); more go to the loop.
constexpr size_t kWriteThroughMax = 16 * 1024;

}  // namespace

std::string EndpointString(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Error ToError(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return ErrEOF();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed();
  return Error::New(ec.message());
}

Connection::Connection(asio::io_context& io, asio::ssl::context& ctx, tcp::socket socket, bool server,
                       const LoopThread& loop)
    : io_(io), loop_(loop), stream_(std::move(socket), ctx), timer_(io), server_(server), dec_(server) {
  error_code ec;
  stream_.next_layer().set_option(tcp::no_delay(true), ec);
  if (ec) Logf(LogLevel::kDebug, "cannot disable Nagle's algorithm: {}", ec.message());
  remote_ = EndpointString(stream_.next_layer().remote_endpoint(ec));
  Touch();
}

void Connection::Touch() {
  last_active_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

Connection::~Connection() = default;

void Connection::StartRelay(std::span<const uint8_t> initial, Handlers handlers) {
  loop_.AssertOnLoop();
  handlers_ = std::move(handlers);
  relaying_ = true;
  // From here on the session's records go through our own calls, not the
  // stream's (which the handshakes used).
  records_.Adopt(stream_.native_handle());
  {
    MutexLock l(write_mu_);
    if (!send_closed_.load(std::memory_order_relaxed)) fd_ = stream_.next_layer().native_handle();
    Write();  // what was sent before the relay began
  }
  dec_.Append(initial);
  // The session may hold records read with the handshake's last bytes.
  if (!OpenRecords() || !ProcessInput()) return;
  if (pause_requested_) {
    read_paused_ = true;
    return;
  }
  ReadMore();
}

void Connection::ReadMore() {
  if (inbuf_.empty()) inbuf_.resize(kReadChunk * 2);
  stream_.next_layer().async_read_some(asio::buffer(inbuf_), [self = shared_from_this()](const error_code& ec, size_t n) {
    self->OnRead(ec, n);
  });
}

void Connection::OnRead(const error_code& ec, size_t n) {
  if (closed_) return;
  if (n > 0) {
    records_.Feed(std::span(inbuf_.data(), n));
    if (!OpenRecords() || !ProcessInput()) return;
    if (records_.HasOutput()) Flush();  // an alert or a key update's answer
  }
  // A read cancelled to park the reader (ParkReader) is no failure.
  if (ec && !(park_read_ && ec == asio::error::operation_aborted)) {
    Close(ToError(ec));
    return;
  }
  if (pause_requested_) {
    read_paused_ = true;
    if (park_read_) {  // parked: Resume reads into a new buffer
      park_read_ = false;
      std::vector<uint8_t>().swap(inbuf_);
    }
    return;
  }
  if (park_read_) return Park();
  ReadMore();
}

void Connection::ParkReader() {
  if (!relaying_ || closed_ || park_read_ || inbuf_.empty()) return;  // not reading, or parked already
  if (read_paused_) {
    std::vector<uint8_t>().swap(inbuf_);  // no read is pending on it
    return;
  }
  // The pending read gives up its buffer: OnRead parks. Cancelling takes
  // every operation on the socket, and the only other one, the wait of a
  // blocked writer, is not there (the caller checked).
  park_read_ = true;
  error_code ec;
  (void)stream_.next_layer().cancel(ec);  // fails only on a closed socket, which the reader sees
}

void Connection::Park() {
  park_read_ = false;
  std::vector<uint8_t>().swap(inbuf_);
  stream_.next_layer().async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (self->closed_) return;
    if (ec) return self->Close(ToError(ec));
    self->ReadMore();  // with a new buffer; what woke us is read at once
  });
}

bool Connection::OpenRecords() {
  for (;;) {
    const TlsRecords::Opened o = records_.Open(dec_.ReadSpace(kReadChunk));
    switch (o.status) {
      case TlsRecords::Status::kData:
        dec_.Commit(o.n);
        continue;
      case TlsRecords::Status::kNeedMore:
        return true;
      case TlsRecords::Status::kEnd:
      case TlsRecords::Status::kFailed:
        // The datagrams that arrived whole go first.
        if (ProcessInput()) Close(o.status == TlsRecords::Status::kEnd ? ErrEOF() : o.err);
        return false;
    }
  }
}

void Connection::Resume() {
  loop_.AssertOnLoop();
  pause_requested_ = false;
  if (!read_paused_ || closed_) return;
  read_paused_ = false;
  ReadMore();
}

bool Connection::ProcessInput() {
  for (;;) {
    std::span<const uint8_t> payload;
    bool assembled = false;
    const ws::Decoder::Status st = dec_.Next(&payload, &assembled);
    if (st == ws::Decoder::Status::kNeedMore) break;
    if (st != ws::Decoder::Status::kMessage) {
      // A close frame or frames that break the rules read as the end of the
      // stream, as a failed frame header does.
      Deliver();
      if (!closed_) Close(ErrEOF());
      return false;
    }
    if (!ParseMessage(payload)) {
      Deliver();
      if (!closed_) Close(ErrUnexpectedEOF());
      return false;
    }
    // An assembled payload is reused by the next message.
    if (assembled) Deliver();
    if (closed_) return false;
  }
  Deliver();
  return !closed_;
}

bool Connection::ParseMessage(std::span<const uint8_t> p) {
  // A message holds whole frames (frame.h).
  return ParseFrames(p, [this](std::span<const uint8_t> d) { batch_.push_back(d); });
}

void Connection::Deliver() {
  if (batch_.empty()) return;
  Touch();
  if (handlers_.datagrams && !closed_ && !handlers_.datagrams(batch_)) pause_requested_ = true;
  batch_.clear();
}

bool Connection::Backlogged() {
  loop_.AssertOnLoop();
  MutexLock l(write_mu_);
  return BacklogBytes() >= kMaxWriteBacklog;
}

bool Connection::Send(std::span<const uint8_t> d) {
  loop_.AssertOnLoop();
  if (closed_) return false;
  MutexLock l(write_mu_);
  if (BacklogBytes() >= kMaxWriteBacklog) return false;
  Touch();
  return AppendFrame(d, rnd_);
}

bool Connection::SendBatch(Datagrams datagrams) {
  // Each sending thread draws its filler and masks from a pool of its own.
  thread_local RandomPool rnd;
  bool post = false;
  {
    SpinLock l(write_mu_, kWriterSpin);
    auto closed = [&] { return send_closed_.load(std::memory_order_relaxed); };
    if (BacklogBytes() >= kMaxWriteBacklog) {
      const auto until = std::chrono::steady_clock::now() + kSendWaitMax;
      while (BacklogBytes() >= kMaxWriteBacklog && !closed() && room_cv_.WaitUntil(write_mu_, until)) {
      }
    }
    if (closed() || BacklogBytes() >= kMaxWriteBacklog) return false;
    for (const auto& d : datagrams) (void)AppendFrame(d, rnd);  // an unframeable datagram is dropped alone
    // The loop writes. Frames added while it writes go with its next round,
    // so a busy connection costs no hand-over per batch. A few frames while
    // nothing is being written are written here: waking the loop for them
    // would cost more than sealing them (a wake-up of an idle core takes
    // about 0.1 ms, the seal of a small record a few microseconds).
    if (!write_posted_ && !writing_ && !blocked_) {
      if (fd_ >= 0 && plain_.size() <= kWriteThroughMax) {
        WriteThrough();
      } else {
        write_posted_ = true;
        post = true;
      }
    }
  }
  Touch();
  if (post) asio::post(io_, [self = shared_from_this()] { self->WriteOnLoop(); });
  return true;
}

void Connection::WriteOnLoop() {
  if (closed_) return;
  SpinLock l(write_mu_, kWriterSpin);
  write_posted_ = false;
  Write();
}

// The frame of PutFrame, masked, in one pass over the datagram: its bytes
// are masked as they are copied. The filler is left as drawn: random bytes
// masked or not are random bytes, and the reader throws them away.
void Connection::PutMaskedFrame(uint8_t* f, std::span<const uint8_t> d, size_t pad, const uint8_t key[4],
                                RandomPool& rnd) {
  const size_t n = d.size();
  f[0] = uint8_t(n >> 8) ^ key[0];
  f[1] = uint8_t(n) ^ key[1];
  const uint8_t shifted[4] = {key[2], key[3], key[0], key[1]};
  ws::CopyMasked(f + 2, d.data(), n, shifted);
  f[2 + n] = uint8_t(pad >> 8) ^ key[(2 + n) % 4];
  f[3 + n] = uint8_t(pad) ^ key[(3 + n) % 4];
  rnd.Fill(f + 4 + n, pad);
}

bool Connection::AppendFrame(std::span<const uint8_t> d, RandomPool& rnd) {
  if (d.size() > 0xffff) return false;
  const size_t pad = DrawPaddingLength(d.size(), rnd);
  const size_t total = FrameSize(d.size(), pad);
  const bool mask = !server_;
  // Room for the frame and the headers of every fragment.
  const size_t frags = (total + ws::kWsFragment - 1) / ws::kWsFragment;
  const size_t start = plain_.size();
  plain_.resize(start + total + frags * ws::FrameHeaderSize(ws::kWsFragment, mask));
  uint8_t* p = plain_.data() + start;
  if (frags == 1) {
    uint8_t key[4];
    if (mask) rnd.Fill(key, 4);
    const size_t h = ws::PutFrameHeader(p, true, false, total, mask ? key : nullptr);
    if (mask) {
      PutMaskedFrame(p + h, d, pad, key, rnd);
    } else {
      PutFrame(p + h, d, pad, rnd);
    }
    plain_.resize(start + h + total);
  } else {
    // A long message is framed whole, then cut into fragments.
    std::vector<uint8_t> frame(total);
    PutFrame(frame.data(), d, pad, rnd);
    size_t off = 0;
    uint8_t* w = p;
    while (off < total) {
      const size_t n = std::min(ws::kWsFragment, total - off);
      uint8_t key[4];
      if (mask) rnd.Fill(key, 4);
      w += ws::PutFrameHeader(w, off + n == total, off > 0, n, mask ? key : nullptr);
      std::memcpy(w, frame.data() + off, n);
      if (mask) ws::ApplyMask(w, n, key);
      w += n;
      off += n;
    }
    plain_.resize(w - plain_.data());
  }
  return true;
}

void Connection::Flush() {
  loop_.AssertOnLoop();
  if (closed_) return;
  SpinLock l(write_mu_, kWriterSpin);
  Write();
}

void Connection::Write() {
  if (writing_ || blocked_ || fd_ < 0) return;  // not relaying yet, or closed
  writing_ = true;
  const int fd = fd_;  // only the loop closes it, and this runs on the loop
  // Senders add frames meanwhile: the lock is held only to take what has
  // come, and let go while a round is sealed and written.
  for (;;) {
    if (wire_off_ == wire_.size() && sealed_ == sealing_.size()) {
      wire_.clear();
      wire_off_ = 0;
      sealing_.clear();
      sealed_ = 0;
      if (plain_.empty() && !records_.HasOutput()) break;
      std::swap(plain_, sealing_);
      unsent_.store(sealing_.size(), std::memory_order_relaxed);  // still in the backlog, so the bound holds
      room_cv_.NotifyAll();
    }
    write_mu_.unlock();
    const Round r = WriteRound(fd);
    LockSpinning(write_mu_, kWriterSpin);
    if (r.end == Round::kDone) continue;
    if (r.end == Round::kBlocked) {
      blocked_ = true;  // the rest goes when the socket drains
      WaitWritable();
      break;
    }
    // A broken connection (the reader sees it too), or a seal that failed.
    send_closed_.store(true, std::memory_order_relaxed);
    asio::post(io_, [self = shared_from_this(), e = r.err] { self->Close(e); });
    break;
  }
  writing_ = false;
  room_cv_.NotifyAll();
}

void Connection::WriteThrough() {
  // Nothing is being written, so the last round left sealing_ and wire_
  // drained (a round that did not is blocked_, or failed and closed the
  // sending side); they are cleared here, as at the top of Write's rounds.
  writing_ = true;
  const int fd = fd_;  // stays open while writing_ is set (CloseSend waits)
  sealing_.clear();
  sealed_ = 0;
  wire_.clear();
  wire_off_ = 0;
  std::swap(plain_, sealing_);
  unsent_.store(sealing_.size(), std::memory_order_relaxed);
  write_mu_.unlock();
  const Round r = WriteRound(fd);
  LockSpinning(write_mu_, kWriterSpin);
  writing_ = false;
  if (r.end == Round::kDone) {
    // The buffers stay drained until the next round clears them. What
    // came meanwhile is the loop's to write, as in any busy round: this
    // thread goes back to its own work.
    if (!plain_.empty() || records_.HasOutput()) {
      write_posted_ = true;
      asio::post(io_, [self = shared_from_this()] { self->WriteOnLoop(); });
    }
  } else if (r.end == Round::kBlocked) {
    // The loop waits for the socket to drain and writes the rest (the wait
    // is the socket's, which only the loop may start).
    blocked_ = true;
    asio::post(io_, [self = shared_from_this()] { self->WaitWritable(); });
  } else {
    send_closed_.store(true, std::memory_order_relaxed);
    asio::post(io_, [self = shared_from_this(), e = r.err] { self->Close(e); });
  }
  room_cv_.NotifyAll();
}

void Connection::WaitWritable() {
  if (closed_) return;
  stream_.next_layer().async_wait(tcp::socket::wait_write,
                                  [self = shared_from_this()](const error_code& ec) { self->OnWritable(ec); });
}

Connection::Round Connection::WriteRound(int fd) {
  for (;;) {
    if (wire_off_ == wire_.size()) {
      wire_.clear();
      wire_off_ = 0;
      if (sealed_ == sealing_.size() && !records_.HasOutput()) return {Round::kDone, Error()};
      // A chunk at a time, so the first records are on their way while
      // the rest of a large batch is sealed.
      const size_t n = std::min(sealing_.size() - sealed_, kSealChunk);
      Error e = records_.Seal(std::span(sealing_).subspan(sealed_, n), &wire_);
      sealed_ += n;
      if (e) return {Round::kFailed, Wrapf(e, "cannot seal: {}", e)};
      unsent_.store(wire_.size() + (sealing_.size() - sealed_), std::memory_order_relaxed);
      continue;
    }
    const ssize_t n = ::send(fd, wire_.data() + wire_off_, wire_.size() - wire_off_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      wire_off_ += static_cast<size_t>(n);
      unsent_.fetch_sub(static_cast<size_t>(n), std::memory_order_relaxed);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Round::kBlocked, Error()};
    return {Round::kFailed, Error::New(std::strerror(n < 0 ? errno : EPIPE))};
  }
}

void Connection::OnWritable(const error_code& ec) {
  if (closed_) return;
  if (ec) {
    Close(ToError(ec));
    return;
  }
  bool room;
  {
    SpinLock l(write_mu_, kWriterSpin);
    blocked_ = false;
    Write();
    room = BacklogBytes() < kMaxWriteBacklog;
  }
  if (room && want_writable_) {
    want_writable_ = false;
    if (handlers_.writable) handlers_.writable();
  }
}

void Connection::ReleaseIdleBuffers() {
  loop_.AssertOnLoop();
  dec_.Release();
  if (relaying_) records_.Release();
  {
    MutexLock l(write_mu_);
    // Only a drained writer: the loop is not in Write, and nothing waits.
    if (writing_ || blocked_ || !plain_.empty() || sealed_ != sealing_.size() || wire_off_ != wire_.size()) return;
    ByteBuffer().swap(plain_);
    ByteBuffer().swap(sealing_);
    ByteBuffer().swap(wire_);
    sealed_ = 0;
    wire_off_ = 0;
  }
  // The writer cannot block meanwhile: only the loop writes, and this runs
  // on it.
  ParkReader();
}

void Connection::CloseSocket() {
  error_code ec;
  timer_.cancel();
  tcp::socket& s = stream_.next_layer();
  if (s.is_open()) {
    (void)s.shutdown(tcp::socket::shutdown_both, ec);  // fails when the peer is gone already
    (void)s.close(ec);  // the descriptor is released either way
  }
}

void Connection::CloseSend() {
  {
    MutexLock l(write_mu_);
    send_closed_.store(true, std::memory_order_relaxed);
    // A sender writing through (WriteThrough) uses the socket and the
    // writer's buffers until it is done; its round does not wait.
    while (writing_) room_cv_.Wait(write_mu_);
    fd_ = -1;  // the loop closes the socket next; it is the only writer
    // The backlog's memory goes with the connection's last user.
    ByteBuffer().swap(plain_);
    ByteBuffer().swap(sealing_);
    sealed_ = 0;
    ByteBuffer().swap(wire_);
    wire_off_ = 0;
    unsent_.store(0, std::memory_order_relaxed);
  }
  room_cv_.NotifyAll();
}

void Connection::Close(const Error& why) {
  loop_.AssertOnLoop();
  if (closed_) return;
  closed_ = true;
  CloseSend();
  CloseSocket();
  Handlers h = std::move(handlers_);
  handlers_ = Handlers();
  if (h.closed) h.closed(why);
}

void Connection::CloseGracefully() {
  // Only before the relay: the stream still drives the session.
  if (closed_ || relaying_) return Close(ErrClosed());
  closed_ = true;
  CloseSend();
  handlers_ = Handlers();
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->CloseSocket();
  });
  stream_.async_shutdown([self = shared_from_this()](const error_code&) { self->CloseSocket(); });
}

}  // namespace tervane::pipe
