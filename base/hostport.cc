/*
 * Parses an address by cutting it at its last colon and checking brackets and colons on each side,
 * and joins the parts the opposite way. SplitHostPortNumber runs SplitHostPort first, so a syntax
 * error is reported before a bad port. Both write their results only after the last check, so a
 * failed call leaves the caller's values unchanged.
 */
#include "base/hostport.h"

namespace tervane {
namespace {

Error AddrError(std::string_view address, std::string_view what) {
  return Errorf("address {}: {}", address, what);
}

}  // namespace

Error SplitHostPort(std::string_view address, HostPort* out) {
  // The last colon separates: "[::1]:80" gives "[::1]" and "80", while a bare "::1" leaves ":" as
  // the host, which the colon check below refuses.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddrError(address, "missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return AddrError(address, "missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return AddrError(address, "unexpected '[' in address");
  } else {
    if (host.find(':') != std::string_view::npos) return AddrError(address, "too many colons in address");
    if (host.find('[') != std::string_view::npos) return AddrError(address, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return AddrError(address, "unexpected ']' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return AddrError(address, "unexpected ']' in address");
  out->host = std::string(host);
  out->port = std::string(port);
  return Error();
}

Error SplitHostPortNumber(std::string_view address, std::string* host, uint16_t* port) {
  HostPort hp;
  if (Error err = SplitHostPort(address, &hp)) return err;
  // At most five digits keep value within 99999, so it cannot overflow before the range check;
  // "000080" is refused for its length.
  if (hp.port.empty() || hp.port.size() > 5) return AddrError(address, "invalid port");
  uint32_t value = 0;
  for (char c : hp.port) {
    if (c < '0' || c > '9') return AddrError(address, "invalid port");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return AddrError(address, "invalid port");
  *host = std::move(hp.host);
  *port = static_cast<uint16_t>(value);
  return Error();
}

// The host must come without brackets, as SplitHostPort returns it: "[::1]" would gain a second
// pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace tervane
