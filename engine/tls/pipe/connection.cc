#include "engine/tls/pipe/connection.h"

#include <cstring>

#include "engine/tls/tunnel/log.h"
#include "engine/tls/tunnel/stream.h"

namespace tervane::pipe {

namespace {

// Room asked of the decoder for each read: more than one TLS record.
constexpr size_t kReadChunk = 32 * 1024;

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
  dec_.Append(initial);
  if (!ProcessInput()) return;
  if (pause_requested_) {
    read_paused_ = true;
    return;
  }
  ReadMore();
}

void Connection::ReadMore() {
  std::span<uint8_t> space = dec_.ReadSpace(kReadChunk);
  stream_.async_read_some(asio::buffer(space.data(), space.size()),
                          [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(const error_code& ec, size_t n) {
  if (closed_) return;
  if (n > 0) {
    dec_.Commit(n);
    if (!ProcessInput()) return;
  }
  if (ec) {
    Close(ToError(ec));
    return;
  }
  if (pause_requested_) {
    read_paused_ = true;
    return;
  }
  ReadMore();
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
  MutexLock l(out_mu_);
  return out_.size() >= kMaxWriteBacklog;
}

bool Connection::Send(std::span<const uint8_t> d) {
  loop_.AssertOnLoop();
  if (closed_) return false;
  MutexLock l(out_mu_);
  if (out_.size() >= kMaxWriteBacklog) return false;
  Touch();
  return AppendFrame(d, rnd_);
}

bool Connection::SendBatch(Datagrams datagrams) {
  // Each sending thread draws its filler and masks from a pool of its own.
  thread_local RandomPool rnd;
  bool post = false;
  {
    MutexLock l(out_mu_);
    if (out_.size() >= kMaxWriteBacklog) {
      out_cv_.wait_for(out_mu_, kSendWaitMax, [&]() TV_REQUIRES(out_mu_) {
        return out_.size() < kMaxWriteBacklog || send_closed_.load(std::memory_order_relaxed);
      });
    }
    if (send_closed_.load(std::memory_order_relaxed) || out_.size() >= kMaxWriteBacklog) return false;
    for (const auto& d : datagrams) (void)AppendFrame(d, rnd);  // an unframeable datagram is dropped alone
    if (!write_queued_ && !out_.empty()) {
      write_queued_ = true;
      post = true;
    }
  }
  Touch();
  if (post) asio::post(io_, [self = shared_from_this()] { self->StartWrite(); });
  return true;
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
  const size_t start = out_.size();
  out_.resize(start + total + frags * ws::FrameHeaderSize(ws::kWsFragment, mask));
  uint8_t* p = out_.data() + start;
  if (frags == 1) {
    uint8_t key[4];
    if (mask) rnd.Fill(key, 4);
    const size_t h = ws::PutFrameHeader(p, true, false, total, mask ? key : nullptr);
    if (mask) {
      PutMaskedFrame(p + h, d, pad, key, rnd);
    } else {
      PutFrame(p + h, d, pad, rnd);
    }
    out_.resize(start + h + total);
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
    out_.resize(w - out_.data());
  }
  return true;
}

void Connection::Flush() {
  loop_.AssertOnLoop();
  {
    MutexLock l(out_mu_);
    if (write_queued_ || out_.empty() || closed_) return;
    write_queued_ = true;
  }
  StartWrite();
}

void Connection::StartWrite() {
  {
    MutexLock l(out_mu_);
    if (closed_ || out_.empty()) {
      write_queued_ = false;
      return;
    }
    std::swap(out_, wbuf_);
    out_.clear();
  }
  out_cv_.notify_all();  // room for waiting senders
  asio::async_write(stream_, asio::buffer(wbuf_),
                    [self = shared_from_this()](const error_code& ec, size_t) { self->OnWritten(ec); });
}

void Connection::OnWritten(const error_code& ec) {
  // A burst's buffer is given back once the load is gone.
  if (wbuf_.capacity() > 256 * 1024) {
    std::vector<uint8_t>().swap(wbuf_);
  } else {
    wbuf_.clear();
  }
  if (closed_) return;
  if (ec) {
    Close(ToError(ec));
    return;
  }
  StartWrite();
  if (want_writable_ && !Backlogged()) {
    want_writable_ = false;
    if (handlers_.writable) handlers_.writable();
  }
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
    MutexLock l(out_mu_);
    send_closed_.store(true, std::memory_order_relaxed);
    // The backlog's memory goes with the connection's last user.
    std::vector<uint8_t>().swap(out_);
  }
  out_cv_.notify_all();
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
  if (closed_) return;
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
