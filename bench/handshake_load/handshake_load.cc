// handshake_load: N distinct initiators, each with its own static key and
// its own source address, handshaking with one daemon over real UDP, through
// the engine's own handshake code (engine/noise, public functions only).
//
// It writes the set operation that configures the N peers on the daemon's
// control socket, sends initiations (at a rate, or as fast as it can),
// answers cookie replies with a new initiation carrying MAC2, completes the
// sessions, sends one transport packet per peer (an ICMP echo to the
// daemon's tunnel address) and checks the echo reply. It prints handshakes
// per second completed, latency percentiles, cookie replies seen, and the
// daemon's threads and resident memory (from /proc) before and after.
//
// Before the clock starts, each initiator's key, its static-static secret
// and its first initiation are made, so the Curve25519 work left to the
// tool in the measured phase is the response's: the tool shares the machine
// with the daemon, and its own work is not the daemon's rate. An initiation
// answered by a cookie reply goes again with MAC2 added; one unanswered for
// --retry seconds is made anew.
//
// Source addresses: initiator i sends from --src-net + i + 1 (a /16), which
// must be local in this network namespace without being configured one by
// one ("ip route add local 198.18.0.0/16 dev lo"); the daemon's side routes
// that net back here. Work is split over --threads, each with its own
// socket, index table and initiators.
//
// Exit status: 0 when every active initiator completed its handshake and
// its echo (within --timeout), 1 otherwise, 2 on a usage or setup error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/base64.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/noise/cookie.h"
#include "engine/noise/indextable.h"
#include "engine/noise/keypair.h"
#include "engine/noise/noise_protocol.h"

namespace tervane::device {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int peers = 1000;           // configured on the daemon
  int active = -1;            // initiators that handshake (default: all)
  double rate = 0;            // initiations per second over all threads; 0: flat out
  int threads = 4;
  double timeout = 30;        // seconds for the whole run
  double retry = 1.0;         // seconds before an unanswered message is sent again
  std::string target;         // daemon's UDP address, IPv4:port
  std::string serverKey;      // daemon's public key, Base64
  std::string sock;           // daemon's control socket
  std::string srcNet = "198.18.0.0";
  std::string tunNet = "10.200.0.0";  // initiator i's tunnel address: tunNet + i + 1
  std::string daemonTun = "10.100.0.1";
  int pid = 0;                // daemon process, for /proc figures
};

enum class Phase { kIdle, kHandshake, kEcho, kDone };

struct Initiator {
  NoisePrivateKey sk;
  NoisePublicKey pk;
  Handshake hs;
  Keypairs keypairs;
  CookieGenerator cookies;
  in_addr src{};
  uint32_t tunIp = 0;  // host order
  Phase phase = Phase::kIdle;
  // The current initiation as marshalled, before its MACs (which AddMacs
  // writes on each send, so an answer to a cookie reply adds MAC2).
  std::array<uint8_t, MessageInitiationSize> initiation{};
  Clock::time_point firstSend, lastSend, handshakeDone, echoDone;
  bool sawCookie = false;
};

struct Shared {
  Options opt;
  NoisePublicKey server;
  sockaddr_in target{};
  uint32_t daemonTun = 0;  // host order
  std::vector<std::unique_ptr<Initiator>> inits;
  std::atomic<uint64_t> cookieReplies{0}, initiationsSent{0}, retries{0}, responses{0}, badMessages{0};
  Clock::time_point start;
};

std::string base64(std::span<const uint8_t> raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  size_t n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()), raw.data(), raw.size());
  out.resize(n);
  return out;
}

bool fromBase64(const std::string& s, NoisePublicKey* key) {
  uint8_t raw[48];
  size_t n = 0;
  if (!EVP_DecodeBase64(raw, &n, sizeof raw, reinterpret_cast<const uint8_t*>(s.data()), s.size()) || n != 32) {
    return false;
  }
  std::memcpy(key->b.data(), raw, 32);
  return true;
}

std::string ipText(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

uint32_t parseIp(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) {
    fmt::print(stderr, "not an IPv4 address: {}\n", s);
    std::exit(2);
  }
  return ntohl(a.s_addr);
}

// ---- /proc figures of the daemon ----

struct ProcFigures {
  long threads = -1, rssKb = -1;
  double cpuSecs = 0;  // user + system, all threads
  // The same by thread kind: the thread's name without its number.
  std::map<std::string, double> cpuByKind;
};

// statCpu reads utime + stime (fields 14 and 15, in clock ticks) of one
// /proc stat line, counted after the command name's closing parenthesis
// (the name may hold spaces); the name goes to *comm.
double statCpu(const std::string& line, std::string* comm) {
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return 0;
  *comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int k = 3; k <= 15 && rest >> field; k++) {
    if (k >= 14) ticks += std::atol(field.c_str());
  }
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

ProcFigures readProc(int pid) {
  ProcFigures f;
  if (pid <= 0) return f;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> f.threads;
    if (key == "VmRSS:") in >> f.rssKb;
    std::getline(in, key);
  }
  std::string line, comm;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::getline(stat, line);
  f.cpuSecs = statCpu(line, &comm);
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream ts(t.path() / "stat");
    if (!std::getline(ts, line)) continue;
    const double secs = statCpu(line, &comm);
    while (!comm.empty() && std::isdigit(static_cast<unsigned char>(comm.back()))) comm.pop_back();
    f.cpuByKind[comm] += secs;
  }
  return f;
}

// ---- The set operation ----

bool configure(Shared& sh) {
  std::string text = "set=1\n";
  text.reserve(size_t(sh.opt.peers) * 90);
  for (int i = 0; i < sh.opt.peers; i++) {
    const Initiator& in = *sh.inits[size_t(i)];
    text += fmt::format("public_key={}\nallowed_ip={}/32\n", base64(in.pk.b), ipText(in.tunIp));
  }
  text += "\n";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sh.opt.sock.c_str(), sizeof sa.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fmt::print(stderr, "connect {}: {}\n", sh.opt.sock, std::strerror(errno));
    return false;
  }
  auto t0 = Clock::now();
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) {
      fmt::print(stderr, "write to the control socket: {}\n", std::strerror(errno));
      close(fd);
      return false;
    }
    rest.remove_prefix(size_t(n));
  }
  std::string reply;
  char buf[256];
  while (reply.find("\n\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  close(fd);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("set of {} peers: {:.3f} s, answer {:?}\n", sh.opt.peers, secs, reply);
  return reply.starts_with("errno=0\n");
}

// ---- Packets ----

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

constexpr size_t kIcmpPacket = 20 + 8 + 8;  // IPv4, ICMP header, payload (id + magic)
constexpr uint32_t kMagic = 0x48534c44;     // "HSLD"

// An ICMP echo request from the initiator's tunnel address to the daemon's.
void echoRequest(uint8_t* p, uint32_t src, uint32_t dst, uint32_t id) {
  std::memset(p, 0, kIcmpPacket);
  p[0] = 0x45;
  p[2] = 0;
  p[3] = kIcmpPacket;
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  uint32_t s = htonl(src), d = htonl(dst);
  std::memcpy(p + 12, &s, 4);
  std::memcpy(p + 16, &d, 4);
  uint16_t c = checksum(p, 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  uint8_t* icmp = p + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = uint8_t(id >> 8);
  icmp[5] = uint8_t(id);
  icmp[6] = 0;
  icmp[7] = 1;  // sequence
  PutU32LE(icmp + 8, id);
  PutU32LE(icmp + 12, kMagic);
  c = checksum(icmp, 16);
  icmp[2] = uint8_t(c >> 8);
  icmp[3] = uint8_t(c);
}

// True when `p` is the daemon's echo reply to initiator `id`.
bool isEchoReply(const uint8_t* p, size_t n, uint32_t src, uint32_t dst, uint32_t id) {
  if (n < kIcmpPacket || (p[0] >> 4) != 4 || p[9] != 1) return false;
  size_t ihl = size_t(p[0] & 15) * 4;
  if (n < ihl + 16) return false;
  uint32_t s, d;
  std::memcpy(&s, p + 12, 4);
  std::memcpy(&d, p + 16, 4);
  const uint8_t* icmp = p + ihl;
  return ntohl(s) == src && ntohl(d) == dst && icmp[0] == 0 && GetU32LE(icmp + 8) == id &&
         GetU32LE(icmp + 12) == kMagic;
}

// ---- One thread's share of the initiators ----

class Worker {
 public:
  Worker(Shared& sh, int index) : sh_(sh), index_(index) {}

  bool Open() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    int buf = 16 << 20;
    // As root the larger buffers are granted past the system maximum.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
      (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0) {
      (void)setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    return bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  }

  // Prepare makes the first initiation of each of this thread's
  // initiators; run before the clock starts.
  void Prepare() {
    for (int i = index_; i < active(); i += sh_.opt.threads) {
      mine_.push_back(i);
      (void)makeInitiation(i);
    }
  }

  void Run() {
    const double perThread = sh_.opt.rate > 0 ? sh_.opt.rate / sh_.opt.threads : 0;
    const auto deadline = sh_.start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(sh_.opt.timeout));
    size_t nextNew = 0;
    size_t left = mine_.size();
    auto lastScan = Clock::now();
    while (left > 0 && Clock::now() < deadline) {
      auto now = Clock::now();
      // New initiations, paced by the rate.
      size_t due = mine_.size();
      if (perThread > 0) {
        due = std::min(mine_.size(), size_t(std::chrono::duration<double>(now - sh_.start).count() * perThread) + 1);
      }
      for (int burst = 0; nextNew < due && burst < 64; burst++) {
        Initiator& in = *sh_.inits[size_t(mine_[nextNew])];
        in.firstSend = now;
        sendInitiation(mine_[nextNew], now, /*fresh=*/false);
        nextNew++;
      }
      // Answers.
      pollfd p{fd_, POLLIN, 0};
      int wait = nextNew < due ? 0 : 5;
      if (poll(&p, 1, wait) > 0) {
        for (int k = 0; k < 256 && receiveOne(&left); k++) {
        }
      }
      // Retries of what went unanswered.
      now = Clock::now();
      if (now - lastScan > std::chrono::milliseconds(100)) {
        lastScan = now;
        const auto retry = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sh_.opt.retry));
        for (size_t k = 0; k < nextNew; k++) {
          int i = mine_[k];
          Initiator& in = *sh_.inits[size_t(i)];
          if (in.phase == Phase::kDone || now - in.lastSend < retry) continue;
          sh_.retries++;
          if (in.phase == Phase::kHandshake) sendInitiation(i, now, /*fresh=*/true);
          if (in.phase == Phase::kEcho) sendEcho(i, now);
        }
      }
    }
    close(fd_);
  }

 private:
  int active() const { return sh_.opt.active; }

  void sendTo(const Initiator& in, const uint8_t* data, size_t n) {
    // The source address goes with each datagram (IP_PKTINFO): one socket
    // speaks for all of this thread's initiators.
    char cbuf[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{const_cast<uint8_t*>(data), n};
    msghdr mh{};
    mh.msg_name = &sh_.target;
    mh.msg_namelen = sizeof sh_.target;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst = in.src;
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    for (int tries = 0; tries < 1000; tries++) {
      if (sendmsg(fd_, &mh, 0) >= 0) return;
      if (errno != EAGAIN && errno != ENOBUFS) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  // makeInitiation starts a new handshake for initiator i: false on failure.
  bool makeInitiation(int i) {
    Initiator& in = *sh_.inits[size_t(i)];
    MessageInitiation msg;
    if (noise::CreateMessageInitiation(in.hs, in.pk, 1, table_, nullptr, env_, &msg)) {
      sh_.badMessages++;
      return false;
    }
    msg.Marshal(in.initiation);
    byIndex_[msg.Sender] = i;
    return true;
  }

  // sendInitiation sends initiator i's current initiation, or a new one
  // when `fresh`.
  void sendInitiation(int i, Clock::time_point now, bool fresh) {
    Initiator& in = *sh_.inits[size_t(i)];
    if (fresh && !makeInitiation(i)) return;
    std::array<uint8_t, MessageInitiationSize> wire = in.initiation;
    in.cookies.AddMacs(wire);
    in.phase = Phase::kHandshake;
    in.lastSend = now;
    sh_.initiationsSent++;
    sendTo(in, wire.data(), wire.size());
  }

  void sendEcho(int i, Clock::time_point now) {
    Initiator& in = *sh_.inits[size_t(i)];
    std::shared_ptr<Keypair> kp = in.keypairs.Current();
    if (kp == nullptr) return;
    uint8_t plain[48] = {};
    echoRequest(plain, in.tunIp, sh_.daemonTun, uint32_t(i));
    const size_t padded = (kIcmpPacket + 15) / 16 * 16;
    uint8_t wire[MessageTransportHeaderSize + 48 + 16];
    const uint64_t counter = kp->sendNonce.fetch_add(1, std::memory_order_relaxed);
    PutU32LE(wire, 4);
    PutU32LE(wire + 4, kp->remoteIndex);
    PutU64LE(wire + 8, counter);
    std::array<uint8_t, 12> nonce{};
    PutU64LE(nonce.data() + 4, counter);
    size_t sealed = kp->send.Seal(std::span<uint8_t>(wire + 16, padded + 16), nonce,
                                  std::span<const uint8_t>(plain, padded));
    in.lastSend = now;
    if (sealed > 0) sendTo(in, wire, 16 + sealed);
  }

  // Takes one datagram off the socket; false when none was waiting.
  bool receiveOne(size_t* left) {
    uint8_t buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    const auto now = Clock::now();
    if (n < 16) {
      sh_.badMessages++;
      return true;
    }
    const uint32_t type = GetU32LE(buf);
    // A response carries the responder's index first, then ours.
    const uint32_t receiver = GetU32LE(buf + (type == 2 ? 8 : 4));
    auto it = byIndex_.find(receiver);
    if (it == byIndex_.end()) {
      sh_.badMessages++;
      return true;
    }
    const int i = it->second;
    Initiator& in = *sh_.inits[size_t(i)];
    if (type == 2 && n == MessageResponseSize && in.phase == Phase::kHandshake) {
      MessageResponse r;
      if (!r.Unmarshal(std::span<const uint8_t>(buf, size_t(n)))) return true;
      (void)noise::ConsumeMessageResponse(r, 2, in.sk, table_);
      bool consumed;
      {
        ReaderLock l(in.hs.mutex);
        consumed = in.hs.state == handshakeResponseConsumed;
      }
      if (!consumed || noise::BeginSymmetricSession(in.hs, in.keypairs, table_, env_)) {
        sh_.badMessages++;
        return true;
      }
      sh_.responses++;
      in.handshakeDone = now;
      in.phase = Phase::kEcho;
      sendEcho(i, now);
    } else if (type == 3 && n == MessageCookieReplySize) {
      MessageCookieReply r;
      if (!r.Unmarshal(std::span<const uint8_t>(buf, size_t(n))) || !in.cookies.ConsumeReply(r)) return true;
      sh_.cookieReplies++;
      in.sawCookie = true;
      // Straight back with MAC2: the daemon is under load and wants proof
      // that this address is ours.
      if (in.phase == Phase::kHandshake) sendInitiation(i, now, /*fresh=*/false);
    } else if (type == 4 && in.phase == Phase::kEcho) {
      IndexTableEntry e = table_.Lookup(receiver);
      if (e.keypair == nullptr) return true;
      std::array<uint8_t, 12> nonce{};
      PutU64LE(nonce.data() + 4, GetU64LE(buf + 8));
      size_t plainLen = 0;
      uint8_t plain[2048];
      if (!e.keypair->receive.Open(std::span<uint8_t>(plain, sizeof plain), &plainLen, nonce,
                                   std::span<const uint8_t>(buf + 16, size_t(n) - 16))) {
        sh_.badMessages++;
        return true;
      }
      if (plainLen == 0) return true;  // keepalive
      if (isEchoReply(plain, plainLen, sh_.daemonTun, in.tunIp, uint32_t(i))) {
        in.echoDone = now;
        in.phase = Phase::kDone;
        (*left)--;
      }
    }
    return true;
  }

  Shared& sh_;
  const int index_;
  int fd_ = -1;
  IndexTable table_;
  NoiseEnv env_;
  std::vector<int> mine_;
  std::unordered_map<uint32_t, int> byIndex_;
};

// ---- Report ----

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

void usage() {
  fmt::print(stderr,
             "usage: handshake_load --target IP:PORT --server-key B64 --sock PATH [--peers N] [--active M]\n"
             "         [--rate R] [--threads T] [--timeout S] [--retry S] [--src-net A] [--tun-net A]\n"
             "         [--daemon-tun A] [--pid PID]\n");
  std::exit(2);
}

int Main(int argc, char** argv) {
  Shared sh;
  Options& o = sh.opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--peers") o.peers = std::atoi(v.c_str());
    else if (a == "--active") o.active = std::atoi(v.c_str());
    else if (a == "--rate") o.rate = std::atof(v.c_str());
    else if (a == "--threads") o.threads = std::max(1, std::atoi(v.c_str()));
    else if (a == "--timeout") o.timeout = std::atof(v.c_str());
    else if (a == "--retry") o.retry = std::atof(v.c_str());
    else if (a == "--target") o.target = v;
    else if (a == "--server-key") o.serverKey = v;
    else if (a == "--sock") o.sock = v;
    else if (a == "--src-net") o.srcNet = v;
    else if (a == "--tun-net") o.tunNet = v;
    else if (a == "--daemon-tun") o.daemonTun = v;
    else if (a == "--pid") o.pid = std::atoi(v.c_str());
    else usage();
  }
  if (o.target.empty() || o.serverKey.empty() || o.sock.empty() || o.peers < 1 || o.peers > 65000) usage();
  if (o.active < 0 || o.active > o.peers) o.active = o.peers;
  if (!fromBase64(o.serverKey, &sh.server)) {
    fmt::print(stderr, "--server-key: not a Base64 key\n");
    return 2;
  }
  size_t colon = o.target.rfind(':');
  if (colon == std::string::npos) usage();
  sh.target.sin_family = AF_INET;
  sh.target.sin_addr.s_addr = htonl(parseIp(o.target.substr(0, colon)));
  sh.target.sin_port = htons(uint16_t(std::atoi(o.target.substr(colon + 1).c_str())));
  sh.daemonTun = parseIp(o.daemonTun);
  const uint32_t srcBase = parseIp(o.srcNet), tunBase = parseIp(o.tunNet);

  // Keys and the static-static secrets before the clock starts, spread over
  // the threads (one X25519 each for the public key and the secret).
  sh.inits.resize(size_t(o.peers));
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < o.threads; t++) {
      ts.emplace_back([&, t] {
        for (int i = t; i < o.peers; i += o.threads) {
          auto in = std::make_unique<Initiator>();
          (void)newPrivateKey(&in->sk);
          in->pk = in->sk.publicKey();
          in->cookies.Init(sh.server);
          {
            WriterLock l(in->hs.mutex);
            in->hs.remoteStatic = sh.server;
            (void)in->sk.sharedSecret(sh.server, in->hs.precomputedStaticStatic);
          }
          in->src.s_addr = htonl(srcBase + uint32_t(i) + 1);
          in->tunIp = tunBase + uint32_t(i) + 1;
          sh.inits[size_t(i)] = std::move(in);
        }
      });
    }
    for (auto& t : ts) t.join();
  }

  ProcFigures before = readProc(o.pid);
  if (!configure(sh)) return 2;
  ProcFigures configured = readProc(o.pid);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; t++) {
    workers.push_back(std::make_unique<Worker>(sh, t));
    if (!workers.back()->Open()) {
      fmt::print(stderr, "UDP socket: {}\n", std::strerror(errno));
      return 2;
    }
  }
  // Runs step on every worker, each on a thread of its own, and waits.
  const auto onEachWorker = [&workers](void (Worker::*step)()) {
    std::vector<std::thread> ts;
    for (auto& w : workers) ts.emplace_back([&w, step] { ((*w).*step)(); });
    for (auto& t : ts) t.join();
  };
  onEachWorker(&Worker::Prepare);
  sh.start = Clock::now();
  const ProcFigures started = readProc(o.pid);
  ProcFigures peak;
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      ProcFigures f = readProc(o.pid);
      peak.threads = std::max(peak.threads, f.threads);
      peak.rssKb = std::max(peak.rssKb, f.rssKb);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  onEachWorker(&Worker::Run);
  running = false;
  sampler.join();
  ProcFigures after = readProc(o.pid);

  std::vector<double> hsLat, echoLat;
  int done = 0, handshakes = 0, cookied = 0;
  Clock::time_point last = sh.start, lastHs = sh.start;
  for (int i = 0; i < o.active; i++) {
    const Initiator& in = *sh.inits[size_t(i)];
    if (in.sawCookie) cookied++;
    if (in.phase == Phase::kEcho || in.phase == Phase::kDone) {
      handshakes++;
      hsLat.push_back(std::chrono::duration<double, std::milli>(in.handshakeDone - in.firstSend).count());
      lastHs = std::max(lastHs, in.handshakeDone);
    }
    if (in.phase == Phase::kDone) {
      done++;
      echoLat.push_back(std::chrono::duration<double, std::milli>(in.echoDone - in.firstSend).count());
      last = std::max(last, in.echoDone);
    }
  }
  const double hsSecs = std::chrono::duration<double>(lastHs - sh.start).count();
  fmt::print("nproc={} initiators={} (configured {}) threads={} rate={}\n", std::thread::hardware_concurrency(),
             o.active, o.peers, o.threads, o.rate > 0 ? fmt::format("{:.0f}/s", o.rate) : "flat out");
  fmt::print("handshakes completed: {} in {:.3f} s = {:.0f} handshakes/s; echo replies checked: {}\n", handshakes,
             hsSecs, hsSecs > 0 ? handshakes / hsSecs : 0.0, done);
  fmt::print("initiations sent: {}, retries: {}, cookie replies: {} (to {} initiators), bad/unmatched: {}\n",
             sh.initiationsSent.load(), sh.retries.load(), sh.cookieReplies.load(), cookied, sh.badMessages.load());
  fmt::print("handshake latency ms: p50 {:.2f} p90 {:.2f} p99 {:.2f} max {:.2f}\n", percentile(hsLat, 0.5),
             percentile(hsLat, 0.9), percentile(hsLat, 0.99), percentile(hsLat, 1.0));
  fmt::print("first echo latency ms: p50 {:.2f} p90 {:.2f} p99 {:.2f}\n", percentile(echoLat, 0.5),
             percentile(echoLat, 0.9), percentile(echoLat, 0.99));
  if (o.pid > 0) {
    fmt::print("daemon threads: {} before, {} configured, {} peak, {} after\n", before.threads, configured.threads,
               peak.threads, after.threads);
    fmt::print("daemon RSS kB: {} before, {} configured, {} peak, {} after\n", before.rssKb, configured.rssKb,
               peak.rssKb, after.rssKb);
    const double cpu = after.cpuSecs - started.cpuSecs;
    fmt::print("daemon CPU in the measured phase: {:.2f} s = {:.0f} us per completed handshake\n", cpu,
               handshakes > 0 ? cpu * 1e6 / handshakes : 0.0);
    std::string kinds;
    for (const auto& [kind, secs] : after.cpuByKind) {
      auto it = started.cpuByKind.find(kind);
      const double d = secs - (it == started.cpuByKind.end() ? 0.0 : it->second);
      if (d >= 0.01) kinds += fmt::format(" {} {:.2f}", kind, d);
    }
    fmt::print("daemon CPU s by thread kind:{}\n", kinds);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    fmt::print("this tool's CPU, set-up included: {:.2f} s\n", secs(self.ru_utime) + secs(self.ru_stime));
  }
  return done == o.active ? 0 : 1;
}

}  // namespace
}  // namespace tervane::device

int main(int argc, char** argv) { return tervane::device::Main(argc, argv); }
