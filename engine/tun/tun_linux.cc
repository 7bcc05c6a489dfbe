// NativeTun on Linux: a /dev/net/tun interface in IFF_TUN | IFF_NO_PI mode,
// with an rtnetlink listener for its up/down and MTU changes.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "engine/rwcancel/cancellable_fd.h"
#include "engine/tun/link_events.h"
#include "engine/tun/tun.h"

namespace tervane::tun {

namespace {

using rwcancel::CancellableFd;

constexpr size_t kEventsCapacity = 10;
constexpr size_t kErrorsCapacity = 5;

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

class NativeTun final : public Device {
 public:
  NativeTun(std::shared_ptr<CancellableFd> file, int raw_fd) : tunFile_(std::move(file)), rawFd_(raw_fd) {}
  ~NativeTun() override { Close(); }

  // Second half of construction: name, index, listener. On failure the
  // caller closes the device.
  Error Start() {
    if (NameResult r = Name(); r.err) return r.err;
    std::string name = currentName();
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
    std::string name = currentName();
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

  int BatchSize() override { return 1; }

  Error Close() override {
    // acq_rel: a second Close returns at once, after the first one's start.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return Error();
    Error err1 = tunFile_->Close();
    // Relaxed: File() is informational; the descriptor itself is guarded.
    rawFd_.store(-1, std::memory_order_relaxed);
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

  int File() override { return rawFd_.load(std::memory_order_relaxed); }

  MTUResult MTU() override {
    std::string name = currentName();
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
    CancellableFd::Use use(*tunFile_);
    if (!use) {
      queueError(Errorf("unable to find sysconn for tunfile: {}", ErrClosed()));
      return {currentName(), Error()};
    }
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    if (ioctl(use.fd(), TUNGETIFF, &ifr) != 0) {
      Error cause = Error::FromErrno("", errno);
      return {"", Wrapf(cause, "TUNGETIFF: {}", cause)};
    }
    std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
    {
      MutexLock l(nameMu_);
      name_ = name;
    }
    return {name, Error()};
  }

  IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    if (std::optional<Error> queued = errors_.TryTake()) return {0, *queued};
    if (bufs.empty() || sizes.empty()) return {0, Error::FromErrno("read", EINVAL)};
    if (offset < 4 || static_cast<size_t>(offset) > bufs[0].size()) return {0, ErrShortBuffer()};
    CancellableFd::Use use(*tunFile_);
    if (!use) return {0, ErrClosed()};
    std::span<uint8_t> buf = bufs[0].subspan(static_cast<size_t>(offset));
    for (;;) {
      ssize_t n = read(use.fd(), buf.data(), buf.size());
      if (n > 0) {
        sizes[0] = static_cast<int>(n);
        return {1, Error()};
      }
      if (n == 0) return {0, Error()};
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        int w = tunFile_->WaitReadable();
        if (w == ECANCELED) return {0, ErrClosed()};
        if (w != 0) return {0, Error::FromErrno("poll", w)};
        continue;
      }
      return {0, Error::FromErrno("read", e)};
    }
  }

  IOResult Write(std::span<const std::span<uint8_t>> bufs, int offset) override {
    if (offset < 4) return {0, ErrShortBuffer()};
    CancellableFd::Use use(*tunFile_);
    if (!use) return {0, ErrClosed()};
    for (size_t i = 0; i < bufs.size(); i++) {
      const std::span<uint8_t>& b = bufs[i];
      int count = static_cast<int>(i);
      if (b.size() <= static_cast<size_t>(offset)) return {count, Error::FromErrno("", EAFNOSUPPORT)};
      int version = b[offset] >> 4;
      if (version != 4 && version != 6) return {count, Error::FromErrno("", EAFNOSUPPORT)};
      std::span<const uint8_t> pkt = b.subspan(static_cast<size_t>(offset));
      for (;;) {
        ssize_t n = write(use.fd(), pkt.data(), pkt.size());
        if (n >= 0) break;
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          int w = tunFile_->WaitWritable();
          if (w == ECANCELED) return {count, ErrClosed()};
          if (w != 0) return {count, Error::FromErrno("poll", w)};
          continue;
        }
        return {count, Error::FromErrno("write", e)};
      }
    }
    return {static_cast<int>(bufs.size()), Error()};
  }

 private:
  std::string currentName() {
    MutexLock l(nameMu_);
    return name_;
  }

  // Deferred errors are dropped when the queue is full: nobody may block on
  // a reader that is gone.
  void queueError(Error err) { errors_.TryPut(err); }

  void routineRouteListener(int tunIfindex) {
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
          int e = errno;
          if (e == EINTR) continue;
          if (e == EAGAIN || e == EWOULDBLOCK) {
            int w = routeSocket_->WaitReadable();
            if (w == ECANCELED) break;
            if (w != 0) {
              queueError(Error::FromErrno("poll", w));
              break;
            }
            continue;
          }
          if (e == ENOBUFS) {
            // The kernel dropped messages because we fell behind; ask for the
            // current state again rather than giving up on events.
            RequestLink(use.fd(), tunIfindex);
            continue;
          }
          queueError(Error::FromErrno("read netlink", e));
          break;
        }
      }
      if (!HandleLinkMessages(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), tunIfindex, &state,
                              emit)) {
        break;
      }
    }
    events_.Close();
  }

  // Constant after construction.
  const std::shared_ptr<CancellableFd> tunFile_;
  std::shared_ptr<CancellableFd> routeSocket_;  // set by Start, before the listener runs
  std::thread listener_;                        // started by Start, joined by Close

  // rawFd_: the tun descriptor's number for File(), -1 after Close.
  std::atomic<int> rawFd_;
  // closed_: set by the first Close.
  std::atomic<bool> closed_{false};

  Mutex nameMu_;  // leaf
  std::string name_ TV_GUARDED_BY(nameMu_);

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

void WriteNameFile(std::string_view name) {
  const char* path = std::getenv("WG_TUN_NAME_FILE");
  if (path == nullptr || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
  if (fd < 0) return;
  std::string line = std::string(name) + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

CreateResult CreateTUNFromFile(int fd, int mtu) {
  std::shared_ptr<CancellableFd> file;
  if (Error err = CancellableFd::Make(fd, &file)) return {nullptr, err};
  auto dev = std::make_unique<NativeTun>(std::move(file), fd);
  if (Error err = dev->Start()) {
    dev->Close();
    return {nullptr, err};
  }
  if (mtu > 0) {
    if (Error err = dev->setMTU(mtu)) {
      dev->Close();
      return {nullptr, err};
    }
  }
  return {std::move(dev), Error()};
}

CreateResult CreateTUN(std::string_view name, int mtu) {
  int unit = -1;
  if (Error err = ParseUnit(name, &unit)) return {nullptr, err};
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {nullptr, Error::FromErrno("open /dev/net/tun", errno)};
  ifreq ifr;
  SetIfrName(&ifr, unit < 0 ? std::string("utun%d") : "utun" + std::to_string(unit));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    Error cause = Error::FromErrno("", errno);
    close(fd);
    return {nullptr, Wrapf(cause, "TUNSETIFF: {}", cause)};
  }
  CreateResult res = CreateTUNFromFile(fd, mtu);
  if (!res.err && unit < 0) {
    NameResult n = res.device->Name();
    if (!n.err) WriteNameFile(n.name);
  }
  return res;
}

}  // namespace tervane::tun
