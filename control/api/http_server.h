// HttpServer: the HTTP/1.1 server of the control service.
//
// Listen binds a TCP address ("host:port"; ":8080" means every local
// address; port 0 picks one), Serve accepts connections until Shutdown and
// answers their requests through the Router, all asynchronously on the
// thread that runs Serve: no thread per connection. Handlers therefore run
// on that thread one at a time and must not block for long.
//
// Bounded against slow or idle clients: a request's header must arrive
// within 10 s (counted from the connection or the previous answer), its
// body within 30 s more, an answer must leave within 30 s; at most 128
// connections are open, and at the cap the longest idle one makes room for
// a new one. Shutdown stops accepting at once, closes idle connections,
// lets running requests finish and gives up at its deadline by cutting the
// connections still open.
//
// Thread-safety: Listen, then Serve on one thread; Shutdown from any other
// thread. Destroy the server only after Serve has returned (or if it never
// ran). The Router must outlive the server.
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

 private:
  friend class HttpSession;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervane::api
