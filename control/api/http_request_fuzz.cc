// libFuzzer target: the HTTP request path as a client meets it. Each input
// is sent on a fresh loopback connection to a running server (Beast's
// parser, the header decision, body limits, the router); the server must
// answer with an HTTP status line or close, and never crash or hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "control/api/http_server.h"

namespace {

using namespace tervane::api;

struct Service {
  Service() : server(router) {
    router.Handle("/", [](const Request&, Response& res) { res.body = "<html>console</html>"; });
    router.Handle("/api/getwg", [](const Request&, Response& res) { res.body = "{}"; });
    router.Handle("/api/setwg", [](const Request& req, Response& res) {
      res.status = req.body_ok ? 200 : 400;
      res.body = std::to_string(req.body.size());
    }, 1024);
    if (server.Listen("127.0.0.1:0")) std::abort();
    router.AllowHosts(ServiceHosts("127.0.0.1", server.port()));
    std::thread([this] { (void)server.Serve(); }).detach();  // serves until the process ends
  }
  Router router;
  HttpServer server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* s = new Service();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s->server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  for (int tries = 0;; tries++) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Closed with a reset, so that hundreds of thousands of runs do not use
    // up the ephemeral ports in TIME_WAIT.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    const int err = errno;
    close(fd);
    // A refusal means the server stopped listening: a fault. Anything else
    // (ports or buffers of this host busy) is waited out.
    if (err == ECONNREFUSED || tries == 1000) {
      fprintf(stderr, "connect: %s\n", strerror(err));
      std::abort();
    }
    usleep(1000);
  }
  // An input whose first byte is odd continues the header of a request
  // with the service's own Host, so inputs reach the body limits and the
  // routes and not only the Host check.
  const std::string host = "127.0.0.1:" + std::to_string(s->server.port());
  std::string in;
  if (size > 0 && (data[0] & 1)) {
    in = "POST /api/setwg HTTP/1.1\r\nHost: " + host + "\r\n";
    data++;
    size--;
  }
  in.append(reinterpret_cast<const char*>(data), size);
  (void)send(fd, in.data(), in.size(), MSG_NOSIGNAL);  // the server may close early
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  if (n < 0 && errno == EAGAIN) std::abort();  // no answer and no close: a hang
  if (!out.empty() && out.compare(0, 9, "HTTP/1.1 ") != 0) {
    fprintf(stderr, "answer is not HTTP: %s\n", out.substr(0, 200).c_str());
    std::abort();
  }
  return 0;
}
