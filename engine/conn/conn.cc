/*
 * Holds the parts of the UDP transport that need no socket: shared error values, error
 * classification, and the parsing and byte form of endpoints. NewErrUDPGSODisabled tags an error
 * with a private code, and IsUDPGSODisabled looks for that code.
 */
#include "engine/conn/conn.h"

#include <errno.h>

#include <cstring>

namespace tervane::conn {

namespace {
// Marks an ErrUDPGSODisabled (Error codes are otherwise the configuration
// protocol's small negative numbers, so this value cannot collide).
constexpr int kUDPGSODisabledCode = 0x47534f44;  // "GSOD"
}  // namespace

const Error& ErrBindAlreadyOpen() {
  static const Error e = Error::New("bind is already open");
  return e;
}

const Error& ErrNetClosed() { return ::tervane::ErrNetClosed(); }

const Error& ErrWrongEndpointType() {
  static const Error e = Error::New("wrong endpoint type");
  return e;
}

Error NewErrUDPGSODisabled(std::string_view onLaddr, Error RetryErr) {
  return Error::WithCode(kUDPGSODisabledCode,
                         fmt::format("disabled UDP GSO on {}, NIC(s) may not support checksum offload", onLaddr),
                         std::move(RetryErr));
}

bool IsUDPGSODisabled(const Error& err, Error* retry_err) {
  // Follows the causes, so a wrapped error is recognised too. Without a match, *retry_err is left
  // untouched.
  for (Error e = err; e; e = e.cause()) {
    if (e.code() == kUDPGSODisabledCode) {
      if (retry_err) *retry_err = e.cause();
      return true;
    }
  }
  return false;
}

bool IsTemporary(const Error& err) {
  // The closed sentinel is tested before the errno, so a closed socket is never reported as worth
  // retrying.
  if (!err || err.Is(ErrNetClosed())) return false;
  switch (err.sys_errno()) {
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENOBUFS:
    case ENOMEM:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

DstBytes StdNetEndpoint::DstToBytes() const {
  DstBytes out;
  const Addr& a = addr_port_.addr();
  auto b = a.bytes();
  std::memcpy(out.data.data(), b.data(), b.size());
  size_t n = b.size();
  auto z = a.zone();
  std::memcpy(out.data.data() + n, z.data(), z.size());
  n += z.size();
  // Low byte first: port 51820 is 0xca6c and is stored as 6c, ca.
  out.data[n++] = static_cast<uint8_t>(addr_port_.port() & 0xff);
  out.data[n++] = static_cast<uint8_t>(addr_port_.port() >> 8);
  out.len = n;
  return out;
}

std::string PrettyName(const ReceiveFunc& fn) {
  if (!fn.name.empty()) return fn.name;
  // The address is that of the ReceiveFunc object itself, so an unnamed copy prints differently
  // while both exist.
  return fmt::format("{}", static_cast<const void*>(&fn));
}

EndpointResult ParseStdNetEndpoint(std::string_view text) {
  AddrPort ap;
  if (Error err = AddrPort::Parse(text, &ap)) return {nullptr, err};
  return {std::make_shared<StdNetEndpoint>(ap), Error()};
}

std::unique_ptr<Bind> NewDefaultBind() { return NewStdNetBind(); }

}  // namespace tervane::conn
