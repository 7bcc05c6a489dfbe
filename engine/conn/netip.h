// Addr and AddrPort: IP addresses (IPv4, or IPv6 with an optional zone) and
// address-port pairs as plain values.
//
// Both are trivially copyable, never allocate, and are safe to copy between
// threads; a single object is not synchronised. The zone is stored inline
// (at most kMaxZoneLen bytes), so an endpoint can be filled in place on the
// receive path.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tervane::conn {

class Addr {
 public:
  // Longest zone name kept; longer zones are rejected by the parsers.
  static constexpr size_t kMaxZoneLen = 63;

  // The zero Addr is invalid (neither IPv4 nor IPv6).
  Addr() = default;

  static Addr From4(std::span<const uint8_t, 4> b);
  static Addr From16(std::span<const uint8_t, 16> b, std::string_view zone = {});

  // Parse reads a dotted IPv4 address or an IPv6 address with an optional
  // "%zone" (no brackets). Errors name the text.
  static Error Parse(std::string_view text, Addr* out);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 4; }
  bool Is6() const { return bits_ == 6; }
  // Is4In6 is true for IPv6 addresses of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // Unmap turns an IPv4-mapped IPv6 address into the IPv4 address.
  Addr Unmap() const;

  // The 4 (IPv4) or 16 (IPv6) address bytes in network order.
  std::span<const uint8_t> bytes() const {
    return std::span<const uint8_t>(b_.data(), bits_ == 4 ? 4 : bits_ == 6 ? 16 : 0);
  }
  std::string_view zone() const { return std::string_view(zone_.data(), zone_len_); }

  // ToString: dotted decimal, or RFC 5952 text ("::ffff:1.2.3.4" for mapped
  // addresses) with "%zone" appended; "invalid IP" for the zero Addr.
  std::string ToString() const;

  friend bool operator==(const Addr& a, const Addr& b);

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t bits_ = 0;  // 0 invalid, 4 or 6
  uint8_t zone_len_ = 0;
  std::array<char, kMaxZoneLen> zone_{};
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(addr), port_(port) {}

  // Parse reads "a.b.c.d:port" or "[ipv6]:port" / "[ipv6%zone]:port", the
  // port decimal 0-65535. Host names are not accepted.
  static Error Parse(std::string_view text, AddrPort* out);

  // FromSockaddr reads a sockaddr_in or sockaddr_in6; an IPv6 scope id
  // becomes the zone (interface name, or the number when the index has no
  // name). Returns false for other families.
  static bool FromSockaddr(const sockaddr* sa, socklen_t len, AddrPort* out);
  // ToSockaddr fills `out` with the 4- or 16-byte form and returns its
  // length (0 when invalid). A zone becomes the IPv6 scope id.
  socklen_t ToSockaddr(sockaddr_storage* out) const;

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:51820" or "[2001:db8::1%eth0]:443".
  std::string ToString() const;

  friend bool operator==(const AddrPort& a, const AddrPort& b) {
    return a.addr_ == b.addr_ && a.port_ == b.port_;
  }

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

}  // namespace tervane::conn

template <>
struct fmt::formatter<tervane::conn::Addr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tervane::conn::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.ToString(), ctx);
  }
};

template <>
struct fmt::formatter<tervane::conn::AddrPort> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tervane::conn::AddrPort& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.ToString(), ctx);
  }
};
