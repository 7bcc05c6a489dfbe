#include "control/api/handlers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <openssl/mem.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hostport.h"
#include "base/key_text.h"
#include "base/timer.h"
#include "control/api/saved_config.h"
#include "control/dns/dns.h"
#include "control/logger/logger.h"
#include "engine/noise/noise_types.h"

namespace tervane::api {

namespace {

constexpr char kGetFailed[] = R"({"status":"fail","error":"Could not get WG info"})";
constexpr char kReadFailed[] = R"({"status":"fail","error":"read body failed"})";
constexpr char kInvalidJSON[] = R"({"status":"fail","error":"invalid JSON"})";
constexpr char kOK[] = R"({"status":"ok"})";
constexpr char kBusy[] = "busy: too many applies waiting";

std::string FailBody(std::string_view error) {
  if (error == "invalid JSON") return kInvalidJSON;
  return R"({"status":"fail","error":)" +
         nlohmann::json(std::string(error)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

Response Answer(int status, std::string_view error) {
  Response r;
  r.status = status;
  r.body = error.empty() ? std::string(kOK) : FailBody(error);
  return r;
}

bool IsIPAddress(const std::string& h) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// The public key of a private key in Base64; "" when it is not one.
std::string PublicKeyOf(const std::string& private_b64) {
  std::string hex;
  device::NoisePrivateKey key;
  if (base64ToHex(private_b64, &hex) || key.FromMaybeZeroHex(hex)) return "";
  device::NoisePublicKey pub = key.publicKey();
  std::string out = KeyToBase64(pub.b);
  OPENSSL_cleanse(key.data(), key.b.size());
  return out;
}

}  // namespace

// One apply request: the checked request and its answer, given once, by
// the worker or by the deadline timer, whichever comes first.
struct wgApi::Job {
  WGRequest req;
  struct Reply {
    std::function<void(Response)> answer;  // empty: only logged (autoconnect)
    std::atomic<bool> given{false};
    void Give(Response r) {
      if (given.exchange(true) || !answer) return;
      answer(std::move(r));
    }
  };
  std::shared_ptr<Reply> reply = std::make_shared<Reply>();
  std::unique_ptr<Timer> deadline;  // destroyed on the worker, never in its callback
};

const std::vector<std::string>& ApplyDnsServers() {
  static const std::vector<std::string> servers = {"1.1.1.1", "8.8.8.8", "2001:4860:4860::8888"};
  return servers;
}

Error ResolveWithSystem(const std::string& host, std::string* address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error::New(rc == EAI_SYSTEM ? std::string("resolver failed") : gai_strerror(rc));
  // IPv4 first: the host routes of an IPv4 endpoint are the usual case.
  std::string v4, v6;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (a->ai_family == AF_INET && v4.empty()) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      v4 = buf;
    } else if (a->ai_family == AF_INET6 && v6.empty()) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      v6 = buf;
    }
  }
  freeaddrinfo(res);
  if (v4.empty() && v6.empty()) return Error::New("no address");
  *address = v4.empty() ? v6 : v4;
  return Error();
}

HostDeps RealHost() {
  HostDeps h;
  h.runner = &hostexec::DefaultRunner();
  h.table = &hostexec::NativeTable();
  h.routes = &route::Default();
  h.print = route::PrintStdout;
  return h;
}

wgApi::wgApi(Engine& engine, HostDeps host, ApiOptions options)
    : engine_(engine), host_(std::move(host)), options_(std::move(options)) {
  if (!options_.saved_path.empty()) {
    WGRequest saved;
    bool found = false;
    if (Error err = LoadConfig(options_.saved_path, &saved, &found)) {
      logger::Errorf("❌ Saved configuration not used: {}", err);
    } else if (found) {
      MutexLock l(mu_);
      applied_ = std::move(saved);
    }
  }
  worker_ = std::thread([this] { WorkerLoop(); });
}

wgApi::~wgApi() {
  WaitApplies();
  (void)Stop(std::chrono::steady_clock::time_point::max());  // nothing runs any more
  worker_.join();
}

void wgApi::WorkerLoop() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      MutexLock l(mu_);
      while (queue_.empty() && !stopping_) changed_.Wait(mu_);
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
    }
    Outcome out;
    // No exception may end the worker (and the process with it): a failed
    // apply is logged and answered, and the next one runs.
    try {
      out = Run(job->req);
    } catch (const std::exception& e) {
      logger::Errorf("❌ Apply failed: {}", e.what());
      out = {500, fmt::format("apply failed: {}", e.what())};
    }
    job->reply->Give(Answer(out.status, out.error));
    job.reset();  // stops its deadline timer (this is not the timer's thread)
    {
      MutexLock l(mu_);
      running_ = false;
    }
    changed_.NotifyAll();
  }
}

bool wgApi::Enqueue(std::unique_ptr<Job>& job) {
  {
    MutexLock l(mu_);
    if (stopping_ || queue_.size() >= kMaxQueued) return false;
    queue_.push_back(std::move(job));
  }
  changed_.NotifyAll();
  return true;
}

void wgApi::WaitApplies() {
  MutexLock l(mu_);
  while ((!queue_.empty() && !stopping_) || running_) changed_.Wait(mu_);
}

bool wgApi::Stop(std::chrono::steady_clock::time_point deadline) {
  std::deque<std::unique_ptr<Job>> dropped;
  bool idle;
  {
    MutexLock l(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    changed_.NotifyAll();
    while (running_ && std::chrono::steady_clock::now() < deadline) changed_.WaitUntil(mu_, deadline);
    idle = !running_;
  }
  for (auto& job : dropped) job->reply->Give(Answer(503, "shutting down: apply not started"));
  return idle;
}

void wgApi::handleIndex(const Request&, Response& res) {
  res.status = 200;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::string(IndexPage());
}

void wgApi::handleGetWG(const Request&, Response& res) {
  std::string text;
  if (Error err = engine_.IpcGet(text)) {
    logger::Errorf("Could not get WG info: {}", err);
    res.status = 500;
    res.body = kGetFailed;
    return;
  }
  std::string console_peer;
  {
    MutexLock l(mu_);
    if (applied_) console_peer = applied_->Peer.PublicKey;
  }
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  res.body = StatusJSON(text, console_peer);
}

void wgApi::HandleLoadWG(const Request&, Response& res) {
  std::optional<WGRequest> saved;
  {
    MutexLock l(mu_);
    saved = applied_;
  }
  if (!saved) {
    res.status = 404;
    res.body = FailBody("no saved configuration");
    return;
  }
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  res.body = SavedForPage(*saved);
}

void wgApi::handleSetWG(const Request& req, Response& res) {
  auto refuse = [&res](int status, std::string_view error) {
    res.status = status;
    res.body = FailBody(error);
  };
  if (req.method != "POST") return refuse(400, fmt::format("method: want POST, not {}", req.method));
  if (!req.body_ok) {
    res.status = 400;
    res.body = kReadFailed;
    return;
  }
  auto job = std::make_unique<Job>();
  if (Error err = DecodeWGRequest(req.body, job->req)) {
    // The answer says what is wrong; the details stay out of the log, as
    // the body may hold secrets.
    return refuse(400, err.message());
  }
  logger::Infof("Received WG config: {}", FormatForLog(job->req));
  CheckContext ctx;
  {
    MutexLock l(mu_);
    ctx.private_key_saved = applied_.has_value();
  }
  if (Error err = CheckWGRequest(job->req, ctx)) {
    logger::Errorf("❌ Configuration not applied: {}", err);
    return refuse(400, err.message());
  }
  // The answer is the outcome: it is given when the apply has ended, by
  // the worker, or by the deadline if the apply takes too long.
  std::shared_ptr<Job::Reply> reply = job->reply;
  const auto wait = options_.answer_deadline;
  job->deadline = std::make_unique<Timer>([reply, wait] {
    reply->Give(Answer(504, fmt::format("apply: not finished after {} s; it goes on, see the log",
                                        std::chrono::duration_cast<std::chrono::seconds>(wait).count())));
  });
  res.deferred = [this, shared = std::shared_ptr<Job>(std::move(job))](std::function<void(Response)> answer) {
    // Enqueue needs sole ownership; the Job was shared only to fit into a
    // copyable function, and this runs once.
    auto owned = std::make_unique<Job>();
    owned->req = std::move(shared->req);
    owned->reply = shared->reply;
    owned->deadline = std::move(shared->deadline);
    owned->reply->answer = std::move(answer);
    owned->deadline->Reset(options_.answer_deadline);
    std::shared_ptr<Job::Reply> r = owned->reply;
    if (!Enqueue(owned)) r->Give(Answer(503, kBusy));
  };
}

bool wgApi::ApplySaved() {
  auto job = std::make_unique<Job>();
  {
    MutexLock l(mu_);
    if (!applied_) return false;
    job->req = *applied_;
  }
  logger::Infof("Applying the saved configuration (autoconnect)");
  return Enqueue(job);
}

wgApi::Outcome wgApi::Run(const WGRequest& req) {
  std::optional<WGRequest> prev;
  {
    MutexLock l(mu_);
    prev = applied_;
  }
  // What is applied: the request, with the saved secrets where it left
  // them empty (the page never gets them back). A preshared key belongs to
  // its peer: it is kept only for the same peer.
  WGRequest want = req;
  if (want.Interface.PrivateKey.empty()) {
    if (!prev) return {400, "private_key: missing (no key is saved)"};
    want.Interface.PrivateKey = prev->Interface.PrivateKey;
  }
  // The engine takes a peer with its own key for no peer at all.
  if (PublicKeyOf(want.Interface.PrivateKey) == want.Peer.PublicKey) {
    return {400, "public_key: is the interface's own public key (of private_key)"};
  }
  if (want.Peer.PresharedKey.empty() && prev && prev->Peer.PublicKey == want.Peer.PublicKey) {
    want.Peer.PresharedKey = prev->Peer.PresharedKey;
  }
  // A host name is resolved once, here: the engine and the host routes get
  // the same address.
  HostPort hp;
  if (Error err = SplitHostPort(want.Peer.Endpoint, &hp)) return {400, "endpoint: " + err.message()};
  std::string address = hp.host;
  if (!IsIPAddress(hp.host)) {
    if (Error err = host_.resolve(hp.host, &address)) {
      logger::Errorf("❌ Configuration not applied: endpoint {} does not resolve: {}", Quote(hp.host), err);
      return {400, fmt::format("endpoint: {} does not resolve: {}", hp.host, err)};
    }
  }
  WGRequest engine_req = want;
  engine_req.Peer.Endpoint = JoinHostPort(address, hp.port);

  ConfigOptions opts;
  if (prev) opts.remove_peer = prev->Peer.PublicKey;
  ApplyPlan plan;
  if (Error err = BuildConfigText(engine_req, plan.config, opts)) return {400, err.message()};
  plan.address = want.Interface.Addresses;
  plan.endpoint = engine_req.Peer.Endpoint;

  if (Error err = Install(plan)) {
    // Back to what was in force: the previous apply of this process (its
    // peer again, the new one out), or the engine's base configuration.
    std::optional<WGRequest> in_force;
    {
      MutexLock l(mu_);
      in_force = in_force_;
    }
    std::string back;
    ConfigOptions back_opts;
    back_opts.remove_peer = want.Peer.PublicKey;
    if (!in_force || BuildConfigText(*in_force, back, back_opts)) {
      back = options_.base_config + "public_key=" + want.Peer.PublicKey + "\nremove=true\n";
    }
    Restore(back);
    return {500, fmt::format("engine: {}; the previous configuration is back in force", err)};
  }
  {
    MutexLock l(mu_);
    applied_ = want;
    in_force_ = engine_req;
  }
  if (!options_.saved_path.empty()) {
    if (Error err = SaveConfig(options_.saved_path, want)) {
      logger::Errorf("❌ Configuration applied but not saved: {}", err);
    }
  }
  return {};
}

void wgApi::Restore(const std::string& config) {
  (void)engine_.Down();  // fails only when the device is closed, which the set reports
  if (Error err = engine_.IpcSet(config)) {
    logger::Errorf("❌ Previous configuration not restored: {}", err);
  } else if (Error err = engine_.Up()) {
    logger::Errorf("❌ Previous configuration restored but the tunnel is not up: {}", err);
  } else {
    logger::Infof("Previous configuration restored");
  }
}

bool wgApi::SetAddress(const std::string& addr) {
  Error err;
  std::string output;
  if (!IsPlainIPv4(addr)) {
    err = Errorf("invalid interface address {}: want one IPv4 address without prefix", Quote(addr));
  } else {
    for (const hostexec::Argv& argv : host_.table->InterfaceAddress(options_.iface, addr)) {
      hostexec::Result r = host_.runner->Run(argv, hostexec::Capture::kCombined);
      output += r.output;
      if (r.err && !host_.table->AddressAlreadySet(r.output)) {
        err = Wrapf(r.err, "{}: {}", argv[0], r.err);
        break;
      }
    }
  }
  if (err) {
    logger::Errorf("Error: {}\nOutput:\n{}", err, output);
    return false;
  }
  logger::Infof("Success:\n{}", output);
  return true;
}

Error wgApi::Install(const ApplyPlan& plan) {
  const bool address_ok = SetAddress(plan.address);
  // Failures of single services are printed by the DNS step itself.
  if (Error err = dns::SetAllPhysicalDNS(*host_.runner, *host_.table, ApplyDnsServers(), host_.print)) {
    logger::Errorf("DNS not set: {}", err);
  }
  // Down fails only when the device is closed, which the next set reports.
  (void)engine_.Down();
  if (Error err = engine_.IpcSet(plan.config)) {
    // The host's routes stay as they are: they would lead into a tunnel
    // that is not configured.
    logger::Errorf("Failed to set peer config: {}", err);
    logger::Errorf("❌ Configuration not applied: routes unchanged");
    return err;
  }
  if (Error err = engine_.Up()) {
    logger::Errorf("❌ Tunnel configured but not up: {}; routes unchanged", err);
    return err;
  }
  host_.routes->Up(plan.endpoint, options_.iface);
  if (address_ok) {
    logger::Infof("✅ Configuration applied");
  } else {
    logger::Infof("✅ Configuration applied, without the interface address");
  }
  return Error();
}

void RegisterRoutes(Router& router, wgApi& api) {
  router.Handle("/", [&api](const Request& q, Response& r) { api.handleIndex(q, r); });
  router.Handle("/api/getwg", [&api](const Request& q, Response& r) { api.handleGetWG(q, r); });
  router.Handle("/api/setwg", [&api](const Request& q, Response& r) { api.handleSetWG(q, r); });
  router.Handle("/api/loadwg", [&api](const Request& q, Response& r) { api.HandleLoadWG(q, r); });
}

}  // namespace tervane::api
