// The configuration protocol: framing on a control connection, the get and
// set operations and the key tables.

#include "engine/device/uapi.h"

#include <errno.h>
#include <openssl/mem.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "base/format.h"
#include "base/run_caught.h"
#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"
#include "engine/tls/pipe/config.h"

namespace tervane::device {

// ---------------------------------------------------------------------------
// Errors

Error IPCError(int code, Error err) {
  std::string msg = fmt::format("IPC error {}: {}", code, err.message());
  return Error::WithCode(code, std::move(msg), std::move(err));
}

Error IpcStatus(Error err) {
  if (!err || IsIPCError(err)) return err;
  return IpcWrapf(IpcErrorUnknown, err, "other UAPI error: {}", err);
}

// ---------------------------------------------------------------------------
// Set operation

namespace {

// Decimal parsers: unsigned kinds take digits only, signed kinds an optional
// sign. The error text names the value.
Error ParseUint(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty()) return Errorf("parsing {}: invalid syntax", Quote(s));
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return Errorf("parsing {}: invalid syntax", Quote(s));
    unsigned d = unsigned(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      overflow = true;
    } else {
      v = v * 10 + d;
    }
  }
  if (overflow || v > max) return Errorf("parsing {}: value out of range", Quote(s));
  *out = v;
  return Error();
}

Error ParseInt64(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  Error err = ParseUint(digits, std::numeric_limits<uint64_t>::max(), &v);
  if (err) {
    if (err.message().ends_with("invalid syntax")) return Errorf("parsing {}: invalid syntax", Quote(s));
    return Errorf("parsing {}: value out of range", Quote(s));
  }
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  if (v > limit) return Errorf("parsing {}: value out of range", Quote(s));
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return Error();
}

// Loads a 32-byte key from its text: Base64 (whose bytes, as hex, must be 32)
// or, failing that, 64 hex digits. A value that fits neither leaves the key
// as it was; only invalid Base64 is an error.
// *loaded tells whether either form fitted.
template <typename Key, typename Load>
Error LoadKey(std::string_view value, Key* key, Load load, bool* loaded = nullptr) {
  std::string hex;
  Error err = base64ToHex(value, &hex);
  if (err) return IpcWrapf(IpcErrorInvalid, err, "failed to convert base64 string to hex string: {}", err);
  bool ok = !load(*key, std::string_view(hex)) || !load(*key, value);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (loaded != nullptr) *loaded = ok;
  return Error();
}

}  // namespace

// The peer section being applied by one set operation.
struct ipcSetPeer {
  std::shared_ptr<Peer> peer;  // null for a dummy section
  NoisePublicKey key;
  bool present = false;  // a section has started
  bool dummy = false;    // lines have no effect on the engine
  bool created = false;  // this section created the peer
  bool pkaOn = false;    // this section switched the persistent keepalive on
};

namespace {

// The text form of a peer in log lines; a dummy section shows a blank
// record's (all-zero key).
std::string PeerName(const ipcSetPeer& s) {
  if (s.peer != nullptr) return s.peer->String();
  std::string b64 = KeyToBase64(NoisePublicKey{}.b);
  return "peer(" + b64.substr(0, 4) + "…" + b64.substr(39, 4) + ")";
}

Error ParseSignedSetting(std::string_view value, const char* name, int64_t* field, aSecCfgType* temp,
                         const Logger& log) {
  int64_t v = 0;
  Error err = ParseInt64(value, &v);
  if (err) return IpcWrapf(IpcErrorInvalid, err, "faield to parse {} {}", name, err);
  log.Verbosef("UAPI: Updating {}", name);
  *field = v;
  temp->isSet = true;
  return Error();
}

Error ParseHeaderSetting(std::string_view value, const char* name, uint32_t* field, aSecCfgType* temp) {
  uint64_t v = 0;
  Error err = ParseUint(value, std::numeric_limits<uint32_t>::max(), &v);
  if (err) return IpcWrapf(IpcErrorInvalid, err, "faield to parse {} {}", name, err);
  *field = uint32_t(v);
  temp->isSet = true;
  return Error();
}

}  // namespace

Error Device::handleDeviceLine(std::string_view key, std::string_view value, aSecCfgType* temp) {
  if (key == "private_key") {
    NoisePrivateKey sk;
    bool loaded = false;
    Error err = LoadKey(
        value, &sk, [](NoisePrivateKey& k, std::string_view h) { return bool(k.FromMaybeZeroHex(h)); }, &loaded);
    if (err) return err;
    // An empty value is the way to say "no key"; any other value that is
    // not a key is refused, and the key in force stays.
    if (!loaded && !value.empty()) {
      setZero(sk.b);
      return ipcErrorf(IpcErrorInvalid, "invalid private key: want 32 bytes in Base64 or 64 hex digits");
    }
    log().Verbosef("UAPI: Updating private key");
    err = SetPrivateKey(sk);
    setZero(sk.b);
    return err;
  }
  if (key == "listen_port") {
    uint64_t port = 0;
    Error err = ParseUint(value, 65535, &port);
    if (err) return IpcWrapf(IpcErrorInvalid, err, "failed to parse listen_port: {}", err);
    log().Verbosef("UAPI: Updating listen port");
    err = SetListenPort(uint16_t(port));
    if (err) return IpcWrapf(IpcErrorPortInUse, err, "failed to set listen_port: {}", err);
    return Error();
  }
  if (key == "fwmark") {
    uint64_t mark = 0;
    Error err = ParseUint(value, std::numeric_limits<uint32_t>::max(), &mark);
    if (err) return IpcWrapf(IpcErrorInvalid, err, "invalid fwmark: {}", err);
    log().Verbosef("UAPI: Updating fwmark");
    err = BindSetMark(uint32_t(mark));
    if (err) return IpcWrapf(IpcErrorPortInUse, err, "failed to update fwmark: {}", err);
    return Error();
  }
  if (key == "replace_peers") {
    if (value != "true") {
      return ipcErrorf(IpcErrorInvalid, "failed to set replace_peers, invalid value: {}", value);
    }
    log().Verbosef("UAPI: Removing all peers");
    RemoveAllPeers();
    return Error();
  }
  if (key == "jc") return ParseSignedSetting(value, "junk_packet_count", &temp->junkPacketCount, temp, log());
  if (key == "jmin") return ParseSignedSetting(value, "junk_packet_min_size", &temp->junkPacketMinSize, temp, log());
  if (key == "jmax") return ParseSignedSetting(value, "junk_packet_max_size", &temp->junkPacketMaxSize, temp, log());
  if (key == "s1") return ParseSignedSetting(value, "init_packet_junk_size", &temp->initPacketJunkSize, temp, log());
  if (key == "s2") {
    return ParseSignedSetting(value, "response_packet_junk_size", &temp->responsePacketJunkSize, temp, log());
  }
  if (key == "h1") return ParseHeaderSetting(value, "init_packet_magic_header", &temp->initPacketMagicHeader, temp);
  if (key == "h2") {
    return ParseHeaderSetting(value, "response_packet_magic_header", &temp->responsePacketMagicHeader, temp);
  }
  if (key == "h3") {
    return ParseHeaderSetting(value, "underload_packet_magic_header", &temp->underloadPacketMagicHeader, temp);
  }
  if (key == "h4") {
    return ParseHeaderSetting(value, "transport_packet_magic_header", &temp->transportPacketMagicHeader, temp);
  }
  if (key == "is_tcp") {
    // Only the exact value "true" selects pipe mode.
    UdpMode_.store(value != "true", std::memory_order_relaxed);
    return Error();
  }
  if (key == "is_server") {
    ServerMode_.store(value == "true", std::memory_order_relaxed);
    return Error();
  }
  if (key == "server_ip_port") {
    if (!value.empty()) ServerIPPort_ = std::string(value);
    return Error();
  }
  return ipcErrorf(IpcErrorInvalid, "invalid UAPI device key: {}", key);
}

Error Device::handlePublicKeyLine(ipcSetPeer* s, std::string_view value) {
  *s = ipcSetPeer{};
  s->present = true;
  Error err = LoadKey(value, &s->key, [](NoisePublicKey& k, std::string_view h) { return bool(k.FromHex(h)); });
  if (err) return err;
  {
    ReaderLock l(staticIdentity_.mu);
    s->dummy = s->key.Equals(staticIdentity_.publicKey);
  }
  if (s->dummy) return Error();
  s->peer = LookupPeer(s->key);
  s->created = s->peer == nullptr;
  if (s->created) {
    err = NewPeer(s->key, &s->peer);
    if (err) {
      s->peer = nullptr;
      s->dummy = true;
      return IpcWrapf(IpcErrorInvalid, err, "failed to create new peer: {}", err);
    }
    log().Verbosef("{} - UAPI: Created", PeerName(*s));
  }
  return Error();
}

// Continues the section with a throwaway record: later lines change nothing.
static void MakeDummy(ipcSetPeer* s) {
  s->peer = nullptr;
  s->dummy = true;
}

Error Device::handlePeerLine(ipcSetPeer* s, std::string_view key, std::string_view value) {
  if (key == "remove") {
    if (value != "true") return ipcErrorf(IpcErrorInvalid, "failed to set remove, invalid value: {}", value);
    if (!s->dummy) {
      log().Verbosef("{} - UAPI: Removing", PeerName(*s));
      RemovePeer(s->key);
    }
    MakeDummy(s);
    return Error();
  }
  if (key == "update_only") {
    if (value != "true") return ipcErrorf(IpcErrorInvalid, "failed to set update only, invalid value: {}", value);
    if (s->created && !s->dummy) {
      RemovePeer(s->key);
      MakeDummy(s);
    }
    return Error();
  }
  if (key == "preshared_key") {
    log().Verbosef("{} - UAPI: Updating preshared key", PeerName(*s));
    NoisePresharedKey psk;
    if (s->peer != nullptr) {
      ReaderLock l(s->peer->handshake().mutex);
      psk = s->peer->handshake().presharedKey;
    }
    Error err = LoadKey(value, &psk, [](NoisePresharedKey& k, std::string_view h) { return bool(k.FromHex(h)); });
    if (!err && s->peer != nullptr) {
      WriterLock l(s->peer->handshake().mutex);
      s->peer->handshake().presharedKey = psk;
    }
    setZero(psk.b);
    return err;
  }
  if (key == "endpoint") {
    log().Verbosef("{} - UAPI: Updating endpoint", PeerName(*s));
    conn::EndpointResult ep;
    {
      ReaderLock l(net_.mu);
      if (net_.bind == nullptr) return ipcErrorf(IpcErrorInvalid, "failed to set endpoint {}: no bind", value);
      ep = net_.bind->ParseEndpoint(value);
      // In pipe mode the peer is reached through the local pipe client.
      if (!ep.err && !UdpMode_.load(std::memory_order_relaxed)) {
        ep = net_.bind->ParseEndpoint(
            fmt::format("{}:{}", pipe::kPipeClientHost, pipe::kDefaultPipeClientPort));
      }
    }
    if (ep.err) return IpcWrapf(IpcErrorInvalid, ep.err, "failed to set endpoint {}: {}", value, ep.err);
    if (s->peer != nullptr) s->peer->SetEndpoint(std::move(ep.ep));
    return Error();
  }
  if (key == "persistent_keepalive_interval") {
    log().Verbosef("{} - UAPI: Updating persistent keepalive interval", PeerName(*s));
    uint64_t secs = 0;
    Error err = ParseUint(value, 65535, &secs);
    if (err) return IpcWrapf(IpcErrorInvalid, err, "failed to set persistent keepalive interval: {}", err);
    if (s->peer != nullptr) {
      uint32_t old = s->peer->SetPersistentKeepaliveInterval(uint32_t(secs));
      s->pkaOn = old == 0 && secs != 0;
    }
    return Error();
  }
  if (key == "replace_allowed_ips") {
    log().Verbosef("{} - UAPI: Removing all allowedips", PeerName(*s));
    if (value != "true") return ipcErrorf(IpcErrorInvalid, "failed to replace allowedips, invalid value: {}", value);
    if (s->peer != nullptr) allowedips().RemoveByPeer(s->peer.get());
    return Error();
  }
  if (key == "allowed_ip") {
    log().Verbosef("{} - UAPI: Adding allowedip", PeerName(*s));
    IPPrefix prefix;
    Error err = IPPrefix::Parse(value, &prefix);
    if (err) return IpcWrapf(IpcErrorInvalid, err, "failed to set allowed ip: {}", err);
    if (s->peer != nullptr) allowedips().Insert(prefix, s->peer.get());
    return Error();
  }
  if (key == "protocol_version") {
    if (value != "1") return ipcErrorf(IpcErrorInvalid, "invalid protocol version: {}", value);
    return Error();
  }
  return ipcErrorf(IpcErrorInvalid, "invalid UAPI peer key: {}", key);
}

// End of a peer section: a peer this set configured starts when the device
// is up.
void Device::PeerPostConfig(ipcSetPeer* s) {
  if (!s->present || s->dummy || s->peer == nullptr) return;
  if (s->created) {
    bool broken;
    {
      ReaderLock l(net_.mu);
      broken = net_.brokenRoaming;
    }
    s->peer->SetRoamingDisabled(broken);
  }
  if (!isUp()) return;
  s->peer->Start();
  if (s->pkaOn) s->peer->SendKeepalive();
  s->peer->SendStagedPackets();
}

// Memory or a thread that cannot be had (a set with very many peers) fails
// the operation, with what was applied before it kept.
Error Device::IpcSetOperation(BufferedReader& r, bool* ended) {
  WriterLock ipc(ipcMutex_);
  *ended = false;
  // The analysis does not follow the lock held here into the lambda.
  Error err = RunCaught("set operation", [&]() TV_NO_THREAD_SAFETY_ANALYSIS { return SetOperationLocked(r, ended); });
  if (err && !IsIPCError(err)) log().Errorf("{}", err);
  return err;
}

Error Device::SetOperationLocked(BufferedReader& r, bool* ended) {
  auto fail = [this](Error err) {
    log().Errorf("{}", err);
    return err;
  };

  ipcSetPeer section;
  bool device_config = true;
  aSecCfgType temp;
  std::string line;
  Error read_err;
  for (;;) {
    read_err = r.ReadLine(&line);
    if (read_err) break;
    if (line.empty()) {
      *ended = true;
      Error err = handlePostConfig(temp);
      if (err) return fail(err);
      PeerPostConfig(&section);
      return Error();
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return fail(ipcErrorf(IpcErrorProtocol, "failed to parse line {}", Quote(line)));
    }
    std::string_view key = std::string_view(line).substr(0, eq);
    std::string_view value = std::string_view(line).substr(eq + 1);
    Error err;
    if (key == "public_key") {
      device_config = false;
      PeerPostConfig(&section);
      err = handlePublicKeyLine(&section, value);
    } else if (device_config) {
      err = handleDeviceLine(key, value, &temp);
    } else {
      err = handlePeerLine(&section, key, value);
    }
    if (err) return fail(err);
  }

  // The rest of an over-long line still belongs to this operation.
  *ended = !read_err.Is(ErrLineTooLong());
  Error err = handlePostConfig(temp);
  if (err) return fail(err);
  PeerPostConfig(&section);
  if (!read_err.Is(ErrEOF())) {
    return fail(IpcWrapf(IpcErrorIO, read_err, "failed to read input: {}", read_err));
  }
  return Error();
}

Error Device::IpcSetOperation(BufferedReader& r) {
  bool ended;
  return IpcSetOperation(r, &ended);
}

Error Device::IpcSetOperation(Reader& r) {
  BufferedReader br(&r);
  return IpcSetOperation(br);
}

Error Device::IpcSet(std::string_view text) {
  StringReader r(text);
  return IpcSetOperation(r);
}

// ---------------------------------------------------------------------------
// Get operation

namespace {

// byteBufferPool: free list of the buffers get operations assemble their
// output in.
class byteBufferPool {
 public:
  static constexpr size_t kMaxPooledBuffer = size_t{1} << 20;

  std::unique_ptr<std::string> Get() {
    MutexLock l(mu_);
    if (free_.empty()) return std::make_unique<std::string>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<std::string> b) {
    // The output holds preshared keys: wipe it before the buffer is reused.
    OPENSSL_cleanse(b->data(), b->size());
    b->clear();
    // The output of a get with very many peers is megabytes: such a buffer
    // goes back to the system instead of staying in the pool.
    if (b->capacity() > kMaxPooledBuffer) return;
    MutexLock l(mu_);
    if (free_.size() < 16) free_.push_back(std::move(b));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_ TV_GUARDED_BY(mu_);
};

byteBufferPool& BufferPool() {
  static byteBufferPool* p = new byteBufferPool;
  return *p;
}

// Returns the buffer to the pool on every exit.
class PooledBuffer {
 public:
  PooledBuffer() : b_(BufferPool().Get()) { b_->clear(); }
  ~PooledBuffer() { BufferPool().Put(std::move(b_)); }
  std::string& operator*() { return *b_; }

 private:
  std::unique_ptr<std::string> b_;
};

const char* StateName(int32_t s) {
  switch (s) {
    case StateDisconnected: return "disconnected";
    case StateConnecting: return "connecting";
    case StateConnected: return "connected";
    default: return "unknown";
  }
}

template <typename... Args>
void Line(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
  out.push_back('\n');
}

}  // namespace

Error Device::IpcGetOperation(Writer& w) {
  ReaderLock ipc(ipcMutex_);
  // Memory for a large output that cannot be had fails this get only.
  // The analysis does not follow the lock held here into the lambda.
  return RunCaught("get operation",
                   [&]() TV_NO_THREAD_SAFETY_ANALYSIS { return GetOperationLocked(w); });
}

Error Device::GetOperationLocked(Writer& w) {
  PooledBuffer pb;
  std::string& out = *pb;

  // The settings cannot change under a shared ipcMutex (only a set operation
  // writes them); copy them before the other locks so aSecMux never nests.
  aSecCfgType cfg;
  const bool asec_on = isASecOn_.load(std::memory_order_relaxed);
  if (asec_on) {
    ReaderLock l(aSecMux_);
    cfg = aSecCfg_;
  }

  {
    ReaderLock ln(net_.mu);
    ReaderLock ls(staticIdentity_.mu);
    ReaderLock lp(peers_.mu);

    if (!staticIdentity_.privateKey.IsZero()) Line(out, "_public_key={}", KeyToBase64(staticIdentity_.publicKey.b));
    if (net_.port != 0) Line(out, "listen_port={}", net_.port);
    if (net_.fwmark != 0) Line(out, "fwmark={}", net_.fwmark);
    if (asec_on) {
      if (cfg.junkPacketCount != 0) Line(out, "jc={}", cfg.junkPacketCount);
      if (cfg.junkPacketMinSize != 0) Line(out, "jmin={}", cfg.junkPacketMinSize);
      if (cfg.junkPacketMaxSize != 0) Line(out, "jmax={}", cfg.junkPacketMaxSize);
      if (cfg.initPacketJunkSize != 0) Line(out, "s1={}", cfg.initPacketJunkSize);
      if (cfg.responsePacketJunkSize != 0) Line(out, "s2={}", cfg.responsePacketJunkSize);
      if (cfg.initPacketMagicHeader != 0) Line(out, "h1={}", cfg.initPacketMagicHeader);
      if (cfg.responsePacketMagicHeader != 0) Line(out, "h2={}", cfg.responsePacketMagicHeader);
      if (cfg.underloadPacketMagicHeader != 0) Line(out, "h3={}", cfg.underloadPacketMagicHeader);
      if (cfg.transportPacketMagicHeader != 0) Line(out, "h4={}", cfg.transportPacketMagicHeader);
    }
    Line(out, "is_tcp={}", !UdpMode_.load(std::memory_order_relaxed));
    Line(out, "is_server={}", ServerMode_.load(std::memory_order_relaxed));
    Line(out, "server_ip_port={}", ServerIPPort_);

    for (const auto& [pk, peer] : peers_.keyMap) {
      {
        ReaderLock lh(peer->handshake().mutex);
        Line(out, "public_key={}", KeyToBase64(peer->handshake().remoteStatic.b));
        Line(out, "preshared_key={}", KeyToBase64(peer->handshake().presharedKey.b));
      }
      Line(out, "protocol_version=1");
      if (std::shared_ptr<conn::Endpoint> ep = peer->Endpoint()) Line(out, "endpoint={}", ep->DstToString());
      Line(out, "try_num={}", peer->handshakeTryNum());
      Line(out, "state={}", StateName(peer->connectState()));
      Line(out, "tx_bytes={}", peer->txBytes());
      Line(out, "rx_bytes={}", peer->rxBytes());
      Line(out, "persistent_keepalive_interval={}",
           peer->persistentKeepaliveInterval());
      allowedips().EntriesForPeer(peer.get(), [&out](const IPPrefix& p) {
        Line(out, "allowed_ip={}", p.String());
        return true;
      });
    }
  }

  Error err = w.Write(out);
  if (err) return IpcWrapf(IpcErrorIO, err, "failed to write output: {}", err);
  return Error();
}

Error Device::IpcGet(std::string* out) {
  std::string text;
  StringWriter w(&text);
  Error err = IpcGetOperation(w);
  if (err) return err;
  *out = std::move(text);
  return Error();
}

// ---------------------------------------------------------------------------
// Framing on a control connection

namespace {

// The status an operation answers with, logged when it is an error.
std::string StatusText(Device& d, Error status) {
  status = IpcStatus(std::move(status));
  if (!status) return "errno=0\n\n";
  d.log().Errorf("{}", status);
  return fmt::format("errno={}\n\n", ErrorCode(status));
}

constexpr std::string_view kSetLine = "set=1\n";
constexpr std::string_view kGetLine = "get=1\n";

}  // namespace

size_t FrameOperation(std::string_view in, bool eof, size_t* resume) {
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) {
    // An operation line that cannot end within the line limit, or input
    // that ends before its newline, closes the connection.
    return eof || in.size() >= BufferedReader::kMaxLine ? kFrameClose : kFrameNeedMore;
  }
  if (nl + 1 > BufferedReader::kMaxLine) return kFrameClose;
  const std::string_view op = in.substr(0, nl + 1);
  if (op == kGetLine) {
    if (in.size() > nl + 1) return nl + 2;  // the byte after it must be "\n"
    return eof ? kFrameClose : kFrameNeedMore;
  }
  if (op != kSetLine) return nl + 1;  // ServeOperation refuses it
  // A set runs through its empty line, or to the end of the input.
  size_t pos = std::max(*resume, nl + 1);
  for (;;) {
    const size_t e = in.find('\n', pos);
    if (e == std::string_view::npos) {
      *resume = pos;
      return eof ? in.size() : kFrameNeedMore;
    }
    const size_t len = e - pos;
    if (len == 0 || (len == 1 && in[pos] == '\r')) return e + 1;
    pos = e + 1;
  }
}

bool ServeOperation(Device& d, std::string_view op, std::string* out) {
  Error status;
  if (op.starts_with(kSetLine)) {
    StringReader sr(op.substr(kSetLine.size()));
    BufferedReader br(&sr);
    bool ended;
    status = d.IpcSetOperation(br, &ended);
  } else if (op.size() == kGetLine.size() + 1 && op.starts_with(kGetLine)) {
    const uint8_t b = uint8_t(op.back());
    if (b == '\n') {
      StringWriter w(out);
      status = d.IpcGetOperation(w);
    } else {
      status = ipcErrorf(IpcErrorInvalid, "trailing character in UAPI get: {}", QuoteChar(char32_t(b)));
    }
  } else {
    std::string_view line = op;
    d.log().Errorf("invalid UAPI operation: {}", line);
    return false;
  }
  out->append(StatusText(d, std::move(status)));
  return true;
}

void Device::IpcHandle(int fd) {
  FdReader fr(fd);
  FdWriter fw(fd);
  BufferedReader r(&fr);
  BufferedWriter w(&fw);
  std::string op;
  for (;;) {
    if (r.ReadRawLine(&op)) break;
    Error status;
    if (op == kSetLine) {
      bool ended;
      status = IpcSetOperation(r, &ended);
      // A set that failed part-way: its remaining lines are skipped, not
      // applied, so they are not taken for operation lines and the
      // connection stays in step with the client.
      for (std::string rest; !ended;) {
        Error err = r.ReadLine(&rest);
        if (err ? !err.Is(ErrLineTooLong()) : rest.empty()) break;
      }
    } else if (op == kGetLine) {
      uint8_t b = 0;
      if (r.ReadByte(&b)) break;
      if (b == '\n') {
        status = IpcGetOperation(w);
      } else {
        status = ipcErrorf(IpcErrorInvalid, "trailing character in UAPI get: {}", QuoteChar(char32_t(b)));
      }
    } else {
      log_.Errorf("invalid UAPI operation: {}", op);
      break;
    }
    Error werr = w.Write(StatusText(*this, std::move(status)));
    if (werr || w.Flush()) break;
  }
  ::close(fd);
}

}  // namespace tervane::device
