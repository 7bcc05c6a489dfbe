// `tervane show`: the interface and its peers as a terminal user reads
// them, in the layout of the usual WireGuard status command:
//
//   interface: utun9
//     public key: …
//     listening port: 51820
//
//   peer: …
//     endpoint: 192.0.2.2:51820
//     allowed ips: 10.78.0.2/32
//     latest handshake: 1 minute, 5 seconds ago
//     transfer: 1.20 MiB received, 3.40 MiB sent
//
// built from the configuration protocol's get output and the handshake
// times of the "show=1" operation. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervane::cli {

struct PeerView {
  std::string public_key;
  std::string endpoint;
  std::string state;
  std::vector<std::string> allowed_ips;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  int keepalive = 0;
  int64_t handshake_sec = 0;  // Unix time of the last handshake; 0: none
};

struct InterfaceView {
  std::string name;
  std::string public_key;
  int listen_port = 0;
  std::vector<std::pair<std::string, std::string>> obfuscation;  // jc … h4, as set
  bool is_tcp = false;
  bool is_server = false;
  std::string server_ip_port;
  std::vector<PeerView> peers;
};

// ParseGet reads a get output (key lines; the errno line is ignored).
InterfaceView ParseGet(std::string_view name, std::string_view get);
// AddHandshakes adds the times of a "show=1" answer to the peers it names.
void AddHandshakes(std::string_view show, InterfaceView* view);
// FormatShow renders the view as of `now`.
std::string FormatShow(const InterfaceView& view, std::chrono::system_clock::time_point now);

// AgeText: "1 minute, 5 seconds" (years, days, hours, minutes, seconds,
// leaving out the zero ones); "0 seconds" for 0.
std::string AgeText(int64_t seconds);
// BytesText: "512 B", "1.20 KiB", "3.40 MiB", "2.00 GiB", "1.50 TiB".
std::string BytesText(uint64_t bytes);

}  // namespace tervane::cli
