// NativeTun on Linux: a /dev/net/tun interface in IFF_TUN | IFF_NO_PI mode,
// with an rtnetlink listener for its up/down and MTU changes.
//
// By default the interface is also opened with IFF_VNET_HDR and TCP
// segmentation offload: the kernel then hands over TCP super-packets of up to
// 64 KiB, which Read cuts into MTU-sized packets, and Write merges runs of
// TCP segments back into super-packets. That turns dozens of system calls
// and trips through the kernel's stack per 64 KiB into one.
// CreateOptions::offload = false turns it off (one packet per system call).
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "engine/rwcancel/cancellable_fd.h"
#include "engine/tun/link_events.h"
#include "engine/tun/offload.h"
#include "engine/tun/tun.h"

namespace tervane::tun {

namespace {

using rwcancel::CancellableFd;

constexpr size_t kEventsCapacity = 10;
constexpr size_t kErrorsCapacity = 5;
// Most packets one Read hands back: matches the UDP bind's batch.
constexpr int kReadBatch = 128;
// Most lanes a device opens.
constexpr size_t kMaxLanes = 16;

Error ErrBadName() { return Error::New("Interface name must be utun[0-9]*"); }

// Fills an interface request with the first IFNAMSIZ-1 bytes of `name`.
void SetIfrName(ifreq* ifr, std::string_view name) {
  std::memset(ifr, 0, sizeof *ifr);
  std::memcpy(ifr->ifr_name, name.data(), std::min(name.size(), sizeof ifr->ifr_name - 1));
}

// Asks the kernel for a fresh RTM_NEWLINK of `ifindex`, so the listener
// learns the current state without waiting for the next change.
void RequestLink(int fd, int ifindex) {
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.i.ifi_family = AF_UNSPEC;
  req.i.ifi_index = ifindex;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  (void)!sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

// Lane: one queue of the interface and what its reading task owns.
struct Lane {
  explicit Lane(std::shared_ptr<CancellableFd> f) : file(std::move(f)) {}
  // Constant after construction.
  const std::shared_ptr<CancellableFd> file;
  // Owned by the lane's one reading task: the last read() with its virtio
  // header when it had to be gathered, and how much of it is still to be
  // handed out (0: none); the guess of the next packet's shape.
  std::vector<uint8_t> scratch;
  size_t pending_len = 0;
  ScatterReader scatter;
  // The last read found the queue empty: the next one waits for the queue
  // first rather than spend a system call to learn it is still empty.
  bool drained = false;
};

class NativeTun final : public Device {
 public:
  NativeTun(std::vector<std::shared_ptr<CancellableFd>> files, int raw_fd, bool vnet_hdr)
      : vnet_hdr_(vnet_hdr), raw_fd_(raw_fd) {
    for (auto& f : files) {
      lanes_.push_back(std::make_unique<Lane>(std::move(f)));
      if (vnet_hdr_) lanes_.back()->scratch.resize(ScatterReader::kScratchSize);
    }
  }
  ~NativeTun() override { (void)Close(); }  // Close's result has nobody to go to

  // Second half of construction: name, index, listener. On failure the
  // caller closes the device.
  Error Start() {
    if (NameResult r = Name(); r.err) return r.err;
    std::string name = CurrentName();
    int ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    if (ifindex == 0) return Error::FromErrno(fmt::format("route ip+net: no such network interface {}", name), errno);
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return Error::FromErrno("socket", errno);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      int e = errno;
      close(fd);
      return Error::FromErrno("bind netlink", e);
    }
    if (Error err = CancellableFd::Make(fd, &routeSocket_)) return err;
    RequestLink(fd, ifindex);
    listener_ = std::thread([this, ifindex] { routineRouteListener(ifindex); });
    return Error();
  }

  Error setMTU(int n) {
    std::string name = CurrentName();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Error cause = Error::FromErrno("socket", errno);
      return Wrapf(cause, "failed to set MTU on {}: {}", name, cause);
    }
    ifreq ifr;
    SetIfrName(&ifr, name);
    ifr.ifr_mtu = n;
    int r = ioctl(fd, SIOCSIFMTU, &ifr);
    int e = errno;
    close(fd);
    if (r != 0) {
      Error cause = Error::FromErrno("", e);
      return Wrapf(cause, "failed to set MTU on {}: {}", name, cause);
    }
    return Error();
  }

  int BatchSize() override { return kReadBatch; }
  int Lanes() override { return static_cast<int>(lanes_.size()); }

  Error Close() override {
    // acq_rel: a second Close returns at once, after the first one's start.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return Error();
    Error err1;
    for (auto& lane : lanes_) {
      Error err = lane->file->Close();
      if (!err1) err1 = err;
    }
    // Relaxed: File() is informational; the descriptor itself is guarded.
    raw_fd_.store(-1, std::memory_order_relaxed);
    Error err2;
    if (routeSocket_) {
      err2 = routeSocket_->Close();
      // A listener waiting for room in a full queue must not hold Close up.
      events_.Close();
      if (listener_.joinable()) listener_.join();
    } else {
      events_.Close();
    }
    return err1 ? err1 : err2;
  }

  BoundedQueue<Event>& Events() override { return events_; }

  int File() override { return raw_fd_.load(std::memory_order_relaxed); }

  MTUResult MTU() override {
    std::string name = CurrentName();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Error cause = Error::FromErrno("socket", errno);
      return {0, Wrapf(cause, "failed to get MTU on {}: {}", name, cause)};
    }
    ifreq ifr;
    SetIfrName(&ifr, name);
    int r = ioctl(fd, SIOCGIFMTU, &ifr);
    int e = errno;
    close(fd);
    if (r != 0) {
      Error cause = Error::FromErrno("", e);
      return {0, Wrapf(cause, "failed to get MTU on {}: {}", name, cause)};
    }
    return {ifr.ifr_mtu, Error()};
  }

  NameResult Name() override {
    CancellableFd::Use use(*lanes_[0]->file);
    if (!use) {
      QueueError(Errorf("unable to find sysconn for tunfile: {}", ErrClosed()));
      return {CurrentName(), Error()};
    }
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    if (ioctl(use.fd(), TUNGETIFF, &ifr) != 0) {
      Error cause = Error::FromErrno("", errno);
      return {"", Wrapf(cause, "TUNGETIFF: {}", cause)};
    }
    std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
    {
      MutexLock l(name_mu_);
      name_ = name;
    }
    return {name, Error()};
  }

  IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    return ReadLane(0, bufs, sizes, offset);
  }

  // ReadLane is called by one task at a time per lane.
  IOResult ReadLane(int lane_index, std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                    int offset) override {
    if (std::optional<Error> queued = errors_.TryTake()) return {0, *queued};
    if (bufs.empty() || sizes.empty()) return {0, Error::FromErrno("read", EINVAL)};
    if (lane_index < 0 || lane_index >= Lanes()) return {0, Error::FromErrno("read", EINVAL)};
    Lane& lane = *lanes_[static_cast<size_t>(lane_index)];
    const size_t room = std::min(bufs.size(), sizes.size());
    for (size_t i = 0; i < room; i++) {
      if (offset < 4 || static_cast<size_t>(offset) > bufs[i].size()) return {0, ErrShortBuffer()};
    }
    if (vnet_hdr_ && offset < static_cast<int>(kVirtioNetHdrLen)) return {0, ErrShortBuffer()};
    CancellableFd::Use use(*lane.file);
    if (!use) return {0, ErrClosed()};
    // Wait for the first packet, then take whatever else is already queued
    // without waiting: a burst travels on as one batch, which is what keeps
    // the hand-offs behind us from costing a wake-up per packet.
    if (lane.drained && lane.pending_len == 0) {
      lane.drained = false;
      // The read would fail with EAGAIN: answer it as if it had.
      Error err;
      if (!lane.file->RetryRead(EAGAIN, "read", ErrClosed(), &err)) return {0, err};
    }
    int count = 0;
    while (static_cast<size_t>(count) < room) {
      const size_t left = room - static_cast<size_t>(count);
      const auto rest_bufs = bufs.subspan(static_cast<size_t>(count), left);
      const auto rest_sizes = sizes.subspan(static_cast<size_t>(count), left);
      if (vnet_hdr_ && lane.pending_len > 0) {
        // A super-packet read earlier (or just now) waits to be cut up.
        std::span<const uint8_t> in(lane.scratch.data(), lane.pending_len);
        IOResult r = SplitOffloaded(in, rest_bufs, rest_sizes, offset);
        if (r.err && r.err.Is(ErrTooManySegments()) && count > 0) break;  // keep it for the next Read
        lane.pending_len = 0;
        if (r.err) {
          if (r.err.Is(ErrTooManySegments())) return {count + r.count, r.err};
          // The kernel gave us something we cannot cut up: drop it, as a
          // network card would drop a frame it cannot parse.
          continue;
        }
        count += r.count;
        continue;
      }
      ssize_t n;
      if (vnet_hdr_) {
        // Late in a batch, a super-packet might not fit the buffers left:
        // read into scratch then, where what does not fit can wait for the
        // next call.
        const bool fits = count == 0 || left >= lane.scatter.MaxSegments();
        std::span<const iovec> iov = lane.scatter.Prepare(fits ? rest_bufs : rest_bufs.first(0), offset, lane.scratch);
        n = readv(use.fd(), iov.data(), static_cast<int>(iov.size()));
      } else {
        std::span<uint8_t> buf = bufs[count].subspan(static_cast<size_t>(offset));
        n = read(use.fd(), buf.data(), buf.size());
      }
      if (n > 0) {
        if (!vnet_hdr_) {
          sizes[count++] = static_cast<int>(n);
          continue;
        }
        bool gathered = false;
        IOResult r = lane.scatter.Finish(static_cast<size_t>(n), rest_bufs, rest_sizes, offset, lane.scratch, &gathered);
        if (gathered) {
          lane.pending_len = static_cast<size_t>(n);
        } else if (!r.err) {
          count += r.count;
        }  // else: malformed, dropped as above
        continue;
      }
      if (n == 0) break;
      const int e = errno;
      // With packets in hand, nothing is waited for: an empty queue ends the
      // batch, and an error comes back on the next call.
      if (e != EINTR && count > 0) {
        lane.drained = e == EAGAIN || e == EWOULDBLOCK;
        break;
      }
      Error err;
      if (!lane.file->RetryRead(e, "read", ErrClosed(), &err)) return {0, err};
    }
    return {count, Error()};
  }

  IOResult Write(std::span<const std::span<uint8_t>> bufs, int offset) override {
    return WriteBatch(bufs, offset, WriteOptions());
  }

  IOResult WriteBatch(std::span<const std::span<uint8_t>> bufs, int offset, const WriteOptions& options) override {
    if (offset < 4) return {0, ErrShortBuffer()};
    // Only IPv4 and IPv6 go out; the batch stops before the first other one.
    size_t valid = 0;
    for (; valid < bufs.size(); valid++) {
      const std::span<uint8_t>& b = bufs[valid];
      if (b.size() <= static_cast<size_t>(offset)) break;
      int version = b[offset] >> 4;
      if (version != 4 && version != 6) break;
    }
    IOResult res;
    if (!vnet_hdr_) {
      res = WritePlain(bufs.first(valid), offset);
    } else if (offset < static_cast<int>(kVirtioNetHdrLen)) {
      return {0, ErrShortBuffer()};
    } else {
      res = WriteOffloaded(bufs.first(valid), offset, options);
    }
    if (res.err || valid == bufs.size()) return res;
    return {static_cast<int>(valid), Error::FromErrno("", EAFNOSUPPORT)};
  }

 private:
  // LaneOf: the lane the flow of `pkt` (an IP packet) belongs to.
  size_t LaneOf(const uint8_t* pkt, size_t len) const {
    const size_t n = lanes_.size();
    return n == 1 ? 0 : FlowHash(std::span<const uint8_t>(pkt, len)) % n;
  }

  // The Use guards of one batch, taken as the batch first needs each lane.
  struct LaneUses {
    std::array<std::optional<CancellableFd::Use>, kMaxLanes> uses;
    // Fd: the lane's descriptor, or -1 when it is closing.
    int Fd(size_t index, Lane& lane) {
      auto& u = uses[index];
      if (!u) u.emplace(*lane.file);
      return *u ? u->fd() : -1;
    }
  };

  IOResult WritePlain(std::span<const std::span<uint8_t>> bufs, int offset) {
    LaneUses uses;
    for (size_t i = 0; i < bufs.size(); i++) {
      std::span<uint8_t> pkt = bufs[i].subspan(static_cast<size_t>(offset));
      const size_t li = LaneOf(pkt.data(), pkt.size());
      Lane& lane = *lanes_[li];
      int fd = uses.Fd(li, lane);
      if (fd < 0) return {static_cast<int>(i), ErrClosed()};
      iovec iov{pkt.data(), pkt.size()};
      if (Error err = WriteOne(*lane.file, fd, std::span<const iovec>(&iov, 1))) {
        return {static_cast<int>(i), err};
      }
    }
    return {static_cast<int>(bufs.size()), Error()};
  }

  IOResult WriteOffloaded(std::span<const std::span<uint8_t>> bufs, int offset, const WriteOptions& options) {
    // One coalescer per writing task: each peer's receiver writes on its own
    // thread, and the coalescer's buffers are reused from batch to batch.
    thread_local Coalescer coalescer;
    PlanOptions plan;
    plan.checksums_verified = options.checksums_verified;
    std::span<const PlannedWrite> writes = coalescer.Plan(bufs, offset, plan);
    LaneUses uses;
    int done = 0;
    for (const PlannedWrite& w : writes) {
      const iovec& first = w.parts[0];
      const size_t li = first.iov_len > kVirtioNetHdrLen
                            ? LaneOf(static_cast<const uint8_t*>(first.iov_base) + kVirtioNetHdrLen,
                                     first.iov_len - kVirtioNetHdrLen)
                            : 0;
      Lane& lane = *lanes_[li];
      int fd = uses.Fd(li, lane);
      if (fd < 0) return {done, ErrClosed()};
      if (Error err = WriteOne(*lane.file, fd, w.parts)) return {done, err};
      done += w.packets;
    }
    return {done, Error()};
  }

  // WriteOne writes one packet gathered from `parts`, waiting while the
  // queue is full.
  static Error WriteOne(CancellableFd& file, int fd, std::span<const iovec> parts) {
    for (;;) {
      ssize_t n = parts.size() == 1 ? write(fd, parts[0].iov_base, parts[0].iov_len)
                                    : writev(fd, parts.data(), static_cast<int>(parts.size()));
      if (n >= 0) return Error();
      const int e = errno;
      Error err;
      if (!file.RetryWrite(e, "write", ErrClosed(), &err)) return err;
    }
  }

  std::string CurrentName() {
    MutexLock l(name_mu_);
    return name_;
  }

  // Deferred errors are dropped when the queue is full: nobody may block on
  // a reader that is gone.
  void QueueError(Error err) { (void)errors_.TryPut(err); }

  void routineRouteListener(int tun_ifindex) {
    LinkState state;
    std::vector<uint8_t> buf(static_cast<size_t>(sysconf(_SC_PAGESIZE)) * 2);
    auto emit = [this](Event e) { return events_.Put(e); };
    for (;;) {
      ssize_t n;
      {
        CancellableFd::Use use(*routeSocket_);
        if (!use) break;
        n = recv(use.fd(), buf.data(), buf.size(), 0);
        if (n < 0) {
          const int e = errno;
          if (e == ENOBUFS) {
            // The kernel dropped messages because we fell behind; ask for the
            // current state again rather than giving up on events.
            RequestLink(use.fd(), tun_ifindex);
            continue;
          }
          Error err;
          if (routeSocket_->RetryRead(e, "read netlink", ErrClosed(), &err)) continue;
          if (!err.Is(ErrClosed())) QueueError(err);  // closing ends the listener quietly
          break;
        }
      }
      if (!HandleLinkMessages(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), tun_ifindex, &state,
                              emit)) {
        break;
      }
    }
    events_.Close();
  }

  // Constant after construction.
  const bool vnet_hdr_;  // packets carry a virtio net header (offload on)
  std::vector<std::unique_ptr<Lane>> lanes_;    // at least one; never resized
  std::shared_ptr<CancellableFd> routeSocket_;  // set by Start, before the listener runs
  std::thread listener_;                        // started by Start, joined by Close

  // raw_fd_: lane 0's descriptor number for File(), -1 after Close.
  std::atomic<int> raw_fd_;
  // closed_: set by the first Close.
  std::atomic<bool> closed_{false};

  Mutex name_mu_;  // leaf
  std::string name_ TV_GUARDED_BY(name_mu_);

  BoundedQueue<Event> events_{kEventsCapacity};
  BoundedQueue<Error> errors_{kErrorsCapacity};
};

// Parses the requested name: -1 for "utun", N for "utun<N>..." (what follows
// the number is ignored), or an error.
Error ParseUnit(std::string_view name, int* unit) {
  if (name == "utun") {
    *unit = -1;
    return Error();
  }
  if (name.substr(0, 4) != "utun") return ErrBadName();
  std::string_view rest = name.substr(4);
  int n = -1;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (r.ec != std::errc() || r.ptr == rest.data() || n < 0) return ErrBadName();
  *unit = n;
  return Error();
}

void WriteNameFile(const std::string& path, std::string_view name) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
  if (fd < 0) return;
  std::string line = std::string(name) + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

namespace {

// Wrap makes the device over attached queue descriptors (taking ownership
// of all of them, closing them on failure) and sets the MTU when mtu > 0.
CreateResult Wrap(std::vector<int> fds, int mtu) {
  std::vector<std::shared_ptr<CancellableFd>> files;
  for (size_t i = 0; i < fds.size(); i++) {
    std::shared_ptr<CancellableFd> file;
    if (Error err = CancellableFd::Make(fds[i], &file)) {
      for (size_t k = i + 1; k < fds.size(); k++) close(fds[k]);
      for (auto& f : files) (void)f->Close();  // already failing: the first error is the one to report
      return {nullptr, err};
    }
    files.push_back(std::move(file));
  }
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  const bool vnet_hdr = ioctl(fds[0], TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  auto dev = std::make_unique<NativeTun>(std::move(files), fds[0], vnet_hdr);
  if (Error err = dev->Start()) {
    (void)dev->Close();  // the start error says more
    return {nullptr, err};
  }
  if (mtu > 0) {
    if (Error err = dev->setMTU(mtu)) {
      (void)dev->Close();
      return {nullptr, err};
    }
  }
  return {std::move(dev), Error()};
}

// OpenQueue opens /dev/net/tun and attaches it to `name` with `flags`.
Error OpenQueue(const std::string& name, int flags, bool offload, int* fd_out, std::string* actual) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno("open /dev/net/tun", errno);
  ifreq ifr;
  SetIfrName(&ifr, name);
  ifr.ifr_flags = static_cast<short>(flags);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    Error cause = Error::FromErrno("", errno);
    close(fd);
    return Wrapf(cause, "TUNSETIFF: {}", cause);
  }
  if (offload) {
    // Without these the headers stay (all zero) and nothing else changes.
    unsigned int features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (ioctl(fd, TUNSETOFFLOAD, features) != 0) (void)ioctl(fd, TUNSETOFFLOAD, 0u);
  }
  *fd_out = fd;
  *actual = std::string(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
  return Error();
}

}  // namespace

CreateResult CreateTUNFromFile(int fd, int mtu) { return Wrap({fd}, mtu); }

Error CheckName(std::string_view name) {
  int unit = -1;
  return ParseUnit(name, &unit);
}

CreateResult CreateTUN(std::string_view name, int mtu, const CreateOptions& options) {
  int unit = -1;
  if (Error err = ParseUnit(name, &unit)) return {nullptr, err};
  const int lanes = std::min(options.lanes > 0 ? options.lanes : DefaultLanes(), static_cast<int>(kMaxLanes));
  const bool offload = options.offload;
  const int flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0) | (lanes > 1 ? IFF_MULTI_QUEUE : 0);
  // The first queue must make the interface: a multi-queue interface that
  // exists already would otherwise take us in as one more queue.
  std::vector<int> fds(1, -1);
  std::string actual;
  if (Error err = OpenQueue(unit < 0 ? std::string("utun%d") : "utun" + std::to_string(unit),
                            flags | IFF_TUN_EXCL, offload, &fds[0], &actual)) {
    return {nullptr, err};
  }
  for (int i = 1; i < lanes; i++) {
    int fd = -1;
    std::string ignored;
    // Fewer queues than asked (descriptor or kernel limits) only cost
    // parallelism.
    if (OpenQueue(actual, flags, offload, &fd, &ignored)) break;
    fds.push_back(fd);
  }
  CreateResult res = Wrap(std::move(fds), mtu);
  if (!res.err && unit < 0) {
    NameResult n = res.device->Name();
    if (!n.err) WriteNameFile(options.name_file, n.name);
  }
  return res;
}

}  // namespace tervane::tun
