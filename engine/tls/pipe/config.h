// Settings of one pipe server (see server.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tervane::pipe {

// TLSCertificate: a certificate and its private key, both PEM encoded.
struct TLSCertificate {
  std::string cert_pem;
  std::string key_pem;
};

struct Config {
  // Where to listen: UDP in client mode, TCP (TLS) in server mode.
  std::string ListenAddr;
  // Where to connect: the remote pipe server (TCP) in client mode, the UDP
  // destination in server mode.
  std::string DestinationAddr;
  // Shared secret sent by the client and checked by the server; empty
  // accepts every WebSocket upgrade.
  std::string Password;
  bool ServerMode = false;
  // Optional outbound SOCKS5 proxy ("socks5://user:pass@host:port").
  std::string ProxyURL;
  // Client mode: verify the server's certificate.
  bool VerifyCertificate = false;
  // SNI, WebSocket Host and stub certificate name; empty means
  // kPlaceholderServerName.
  std::string TLSServerName;
  // Server mode: certificate to present; none means a generated stub.
  std::optional<TLSCertificate> Certificate;
  // Server mode: site to which refused connections are proxied; empty means
  // the 403 page.
  std::string ProbeReverseProxyURL;
};

// Where the pipe client takes its local address (a loopback port), and so
// where a peer in pipe mode points: its own endpoint's port, else the
// default one.
inline constexpr const char* kPipeClientHost = "127.0.0.1";
inline constexpr uint16_t kDefaultPipeClientPort = 51820;

// The TLS server name used when none is configured.
inline constexpr const char* kPlaceholderServerName = "static.example.org";

}  // namespace tervane::pipe
