/*
 * Converts IP addresses and address-port pairs between text, raw bytes and socket structures.
 * AddrPort::Parse splits off the port and hands the host to Addr::Parse, which decodes with
 * inet_pton and builds the value through From4 or From16; FromSockaddr builds through the same
 * two. ToString and ToSockaddr go the other way, choosing the form by the family tag in bits_. The
 * parsers and FromSockaddr write *out on success alone, so a failed call leaves the caller's old
 * value in place.
 */
#include "engine/conn/netip.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

#include "base/format.h"

namespace tervane::conn {

namespace {

// The twelve leading bytes of an IPv4-mapped address; the IPv4 address is the last four.
constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void AppendDotted(const uint8_t* b, std::string* out) {
  char buf[INET_ADDRSTRLEN];
  auto* p = buf;
  for (int i = 0; i < 4; i++) {
    if (i) *p++ = '.';
    p = std::to_chars(p, buf + sizeof buf, b[i]).ptr;
  }
  out->append(buf, p);
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first one on a tie) written as "::".
void AppendIPv6(const uint8_t* b, std::string* out) {
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // The strict comparison keeps the first run on a tie, and a single zero group is left to be
    // written as "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out->append("::");
      // The loop's own i++ steps over the last group of the run. For 2001:db8::1 the run is best =
      // 2, best_len = 5: i becomes 6 here, then 7.
      i += best_len - 1;
      continue;
    }
    // The group right after the run takes no colon, since "::" already separates it. Without a
    // run, best + best_len is -1 and matches no index.
    if (i != 0 && i != best + best_len) out->push_back(':');
    auto r = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    out->append(buf, r.ptr);
  }
}

Error ParseError(std::string_view text, std::string_view why) {
  return Errorf("invalid IP address {}: {}", Quote(text), why);
}

}  // namespace

Addr Addr::From4(std::span<const uint8_t, 4> b) {
  Addr a;
  std::memcpy(a.b_.data(), b.data(), 4);
  // A family tag, not a bit count: 4 or 6. The twelve bytes after the address stay zero.
  a.bits_ = 4;
  return a;
}

Addr Addr::From16(std::span<const uint8_t, 16> b, std::string_view zone) {
  Addr a;
  std::memcpy(a.b_.data(), b.data(), 16);
  a.bits_ = 6;
  // A longer zone is cut here without an error; Addr::Parse rejects it before it gets this far.
  size_t n = std::min(zone.size(), kMaxZoneLen);
  if (n != 0) std::memcpy(a.zone_.data(), zone.data(), n);
  a.zone_len_ = static_cast<uint8_t>(n);
  return a;
}

Error Addr::Parse(std::string_view text, Addr* out) {
  std::string_view ip = text, zone;
  // The first '%' splits the text, so any later one belongs to the zone.
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    ip = text.substr(0, pct);
    zone = text.substr(pct + 1);
    if (zone.empty()) return ParseError(text, "zone must be a non-empty string");
    if (zone.size() > kMaxZoneLen) return ParseError(text, "zone too long");
  }
  // inet_pton needs a terminated string; anything longer than the longest
  // address text is invalid anyway.
  char buf[INET6_ADDRSTRLEN + 1];
  if (ip.empty()) return ParseError(text, "empty address");
  if (ip.size() >= sizeof buf) return ParseError(text, "too long");
  std::memcpy(buf, ip.data(), ip.size());
  buf[ip.size()] = '\0';
  uint8_t b[16];
  if (ip.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, b) != 1) return ParseError(text, "not a dotted IPv4 address");
    if (!zone.empty()) return ParseError(text, "IPv4 address with zone");
    *out = From4(std::span<const uint8_t, 4>(b, 4));
    return Error();
  }
  if (inet_pton(AF_INET6, buf, b) != 1) return ParseError(text, "not an IPv6 address");
  *out = From16(std::span<const uint8_t, 16>(b, 16), zone);
  return Error();
}

bool Addr::Is4In6() const { return bits_ == 6 && std::memcmp(b_.data(), kMapped, 12) == 0; }

// The zone is dropped, as IPv4 addresses carry none. Any address that is not mapped comes back
// unchanged.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4(std::span<const uint8_t, 4>(b_.data() + 12, 4));
}

std::string Addr::ToString() const {
  std::string out;
  if (bits_ == 4) {
    AppendDotted(b_.data(), &out);
  } else if (bits_ == 6) {
    // AppendIPv6 would write the last four bytes in hex: ::ffff:102:304 instead of ::ffff:1.2.3.4.
    if (Is4In6()) {
      out = "::ffff:";
      AppendDotted(b_.data() + 12, &out);
    } else {
      AppendIPv6(b_.data(), &out);
    }
    if (zone_len_) {
      out.push_back('%');
      out.append(zone());
    }
  } else {
    out = "invalid IP";
  }
  return out;
}

bool operator==(const Addr& a, const Addr& b) {
  return a.bits_ == b.bits_ && a.bytes().size() == b.bytes().size() &&
         std::memcmp(a.b_.data(), b.b_.data(), a.bytes().size()) == 0 && a.zone() == b.zone();
}

Error AddrPort::Parse(std::string_view text, AddrPort* out) {
  // The last colon starts the port: "[::1]:80" gives host "[::1]" and port "80". With the port
  // left off, "[::1]" splits inside the brackets and fails the ']' check below.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Errorf("invalid endpoint {}: missing port", Quote(text));
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Errorf("invalid endpoint {}: missing ']'", Quote(text));
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  } else if (host.find(':') != std::string_view::npos) {
    return Errorf("invalid endpoint {}: IPv6 address must be in brackets", Quote(text));
  }
  if (port.empty()) return Errorf("invalid endpoint {}: missing port", Quote(text));
  unsigned value = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end pointer must be checked to refuse "80x". A
  // number too large for unsigned is reported in r.ec, and 65536 is caught by the range test.
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535) {
    return Errorf("invalid endpoint {}: invalid port {}", Quote(text), Quote(port));
  }
  Addr addr;
  if (Error err = Addr::Parse(host, &addr)) return Wrapf(err, "invalid endpoint {}: {}", Quote(text), err);
  if (bracketed && !addr.Is6()) {
    return Errorf("invalid endpoint {}: square brackets can only be used with IPv6 addresses", Quote(text));
  }
  *out = AddrPort(addr, static_cast<uint16_t>(value));
  return Error();
}

bool AddrPort::FromSockaddr(const sockaddr* sa, socklen_t len, AddrPort* out) {
  // The length is checked before the cast, so a truncated address returns false rather than being
  // read past its end.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    *out = AddrPort(Addr::From4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&s4->sin_addr), 4)),
                    ntohs(s4->sin_port));
    return true;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // Room for an interface name, or for the ten digits of the largest 32-bit scope id. z points
    // into this buffer, and From16 copies it before the buffer goes away.
    char zone[IF_NAMESIZE > 11 ? IF_NAMESIZE : 11];
    std::string_view z;
    if (s6->sin6_scope_id != 0) {
      if (if_indextoname(s6->sin6_scope_id, zone) != nullptr) {
        z = zone;
      } else {
        z = std::string_view(zone, std::to_chars(zone, zone + sizeof zone, s6->sin6_scope_id).ptr - zone);
      }
    }
    *out = AddrPort(
        Addr::From16(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(&s6->sin6_addr), 16), z),
        ntohs(s6->sin6_port));
    return true;
  }
  return false;
}

socklen_t AddrPort::ToSockaddr(sockaddr_storage* out) const {
  // Clears the padding and the fields not set below, such as the flow info and, without a zone,
  // the scope id.
  std::memset(out, 0, sizeof *out);
  if (addr_.Is4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(out);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port_);
    std::memcpy(&s4->sin_addr, addr_.bytes().data(), 4);
    return sizeof *s4;
  }
  if (addr_.Is6()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(out);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port_);
    std::memcpy(&s6->sin6_addr, addr_.bytes().data(), 16);
    if (auto z = addr_.zone(); !z.empty()) {
      unsigned idx = 0;
      auto r = std::from_chars(z.data(), z.data() + z.size(), idx);
      // A zone that is not entirely a decimal number is looked up as an interface name, which
      // mirrors the two forms FromSockaddr produces. An unknown name yields index 0.
      if (r.ec != std::errc() || r.ptr != z.data() + z.size()) {
        char name[Addr::kMaxZoneLen + 1];
        std::memcpy(name, z.data(), z.size());
        name[z.size()] = '\0';
        idx = if_nametoindex(name);
      }
      s6->sin6_scope_id = idx;
    }
    return sizeof *s6;
  }
  return 0;
}

std::string AddrPort::ToString() const {
  std::string out;
  // Brackets keep the address's colons apart from the port's, as Parse requires. A zero AddrPort
  // prints as "invalid IP:0".
  if (addr_.Is6()) {
    out = "[" + addr_.ToString() + "]";
  } else {
    out = addr_.ToString();
  }
  out.push_back(':');
  out += std::to_string(port_);
  return out;
}

}  // namespace tervane::conn
