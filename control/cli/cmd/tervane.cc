// tervane: the terminal command beside the daemon.
//   tervane show [INTERFACE]   interfaces and peers (all when none is named)
//   tervane genkey             a fresh private key
//   tervane pubkey             the public key of the private key on stdin
// It finds the control sockets where the daemon puts them:
// TERVANE_SOCKET_DIR, by default /var/run/pelnor.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "control/cli/client.h"
#include "control/cli/keys.h"
#include "control/cli/show.h"
#include "control/settings/settings.h"
#include "engine/ipc/ipc.h"
#include "engine/ipc/read_only_op.h"

#ifndef TERVANE_VERSION
#define TERVANE_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: tervane <command>\n"
    "  show [INTERFACE]  the interface and its peers (every interface when none is named)\n"
    "  genkey            print a fresh private key\n"
    "  pubkey            read a private key on standard input, print its public key\n"
    "  --help, --version\n"
    "The control sockets are looked for in TERVANE_SOCKET_DIR (default /var/run/pelnor).\n";

// SocketDir gives the control socket directory, or exits 2 when
// TERVANE_SOCKET_DIR is malformed (the daemon would refuse it as well).
std::string SocketDir() {
  std::string dir(tervane::ipc::kDefaultSocketDirectory);
  if (tervane::Error err = tervane::settings::LoadSocketDir(&dir)) {
    std::cerr << "tervane: " << err.message() << "\n";
    std::exit(2);
  }
  return dir;
}

// What a refusal means for a user who is not root.
const char* RootHint(const tervane::Error& err) {
  return geteuid() != 0 && err.message().find("denied") != std::string::npos ? " (run as root)" : "";
}

int Show(const std::string& only) {
  const std::string dir = SocketDir();
  std::vector<std::string> names;
  if (only.empty()) {
    if (tervane::Error err = tervane::cli::SocketNames(dir, &names)) {
      std::fprintf(stderr, "tervane: %s%s\n", err.message().c_str(),
                   RootHint(err));
      return 1;
    }
    if (names.empty()) {
      std::fprintf(stderr, "tervane: no interface: no control socket in %s\n", dir.c_str());
      return 1;
    }
  } else {
    names.push_back(only);
  }
  int status = 0;
  bool first = true;
  for (const std::string& name : names) {
    const std::string path = tervane::ipc::SocketPath(dir, name);
    std::string get;
    if (tervane::Error err = tervane::cli::Ask(path, "get=1\n\n", &get)) {
      std::fprintf(stderr, "tervane: cannot read interface %s: %s%s\n", name.c_str(), err.message().c_str(),
                   RootHint(err));
      status = 1;
      continue;
    }
    tervane::cli::InterfaceView view = tervane::cli::ParseGet(name, get);
    std::string times;
    // Without the times (an older daemon) the rest is still shown.
    if (!tervane::cli::Ask(path, std::string(tervane::ipc::kShowOperation) + "=1\n\n", &times)) {
      tervane::cli::AddHandshakes(times, &view);
    }
    if (!first) std::fputs("\n", stdout);
    first = false;
    std::fputs(tervane::cli::FormatShow(view, std::chrono::system_clock::now()).c_str(), stdout);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (cmd == "--version" || cmd == "-V") {
    std::printf("tervane %s\n", TERVANE_VERSION);
    return 0;
  }
  if (cmd == "show" && argc <= 3) return Show(argc == 3 ? argv[2] : "");
  if (cmd == "genkey" && argc == 2) {
    std::printf("%s\n", tervane::cli::GenKey().c_str());
    return 0;
  }
  if (cmd == "pubkey" && argc == 2) {
    std::string line, pub;
    std::getline(std::cin, line);
    if (tervane::Error err = tervane::cli::PubKey(line, &pub)) {
      std::fprintf(stderr, "tervane: %s\n", err.message().c_str());
      return 1;
    }
    std::printf("%s\n", pub.c_str());
    return 0;
  }
  std::fputs(kUsage.data(), stderr);
  return 2;
}
