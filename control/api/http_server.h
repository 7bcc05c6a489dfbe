// HttpServer: the HTTP/1.1 server of the control service.
//
// Listen binds a TCP address ("host:port"; ":8080" means every local
// address; port 0 picks one), Serve accepts connections until Shutdown and
// answers their requests through the Router, all asynchronously on the
// thread that runs Serve: no thread per connection. Handlers therefore run
// on that thread one at a time and must not block for long.
//
// Requests are decided from their header (Router::Admit): a refused one,
// or one whose body is over its route's limit, is answered without its
// body being read. Bounded against slow, idle and hostile clients: a whole
// request must arrive within 15 s (counted from the connection or the
// previous answer), an answer must leave within 10 s; at most 128
// connections are open and 32 from one source address, and at either bound
// the connection that has gone longest without progress (unless it is being
// answered) makes room for a new one. Memory per connection is bounded by
// the header limit (32 KiB) and the route's body limit. Shutdown stops
// accepting at once, closes idle connections, lets running requests finish
// and gives up at its deadline by cutting the connections still open.
//
// Thread-safety: Listen, then Serve on one thread; Shutdown from any other
// thread. Destroy the server only after Serve has returned (or if it never
// ran). The Router must outlive the server. Everything the connections use
// belongs to the thread running Serve (the loop thread); the loop-only entry
// points check that they run there (base/loop_thread.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "control/api/router.h"

namespace tervane::api {

class HttpSession;  // one connection (http_server.cc)

class HttpServer {
 public:
  explicit HttpServer(const Router& router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listen errors read like "listen tcp :8080: bind: Address already in use".
  Error Listen(std::string_view address);
  // The bound port (after a successful Listen).
  uint16_t port() const;

  // Serve blocks until Shutdown and then returns ErrServerClosed(); any other
  // error means serving failed.
  Error Serve();

  // Shutdown returns empty when every connection ended before `deadline`,
  // else "context deadline exceeded" after cutting the remaining ones.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  static const Error& ErrServerClosed();

  // Test hook; call before Serve.
  void SetRequestTimeoutForTest(std::chrono::milliseconds d);

 private:
  friend class HttpSession;
  friend class HttpServerTestPeer;  // tests: reaches Stop from the wrong thread
  struct Impl;

  // Loop thread only: stop accepting and close the idle connections (with
  // `cut` every connection).
  void Stop(bool cut);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tervane::api
