#include "control/api/handlers.h"

#include "base/format.h"
#include "control/dns/dns.h"
#include "control/logger/logger.h"

namespace tervane::api {

namespace {

constexpr char kGetFailed[] = R"({"status":"fail","error":"Could not get WG info"})";
constexpr char kReadFailed[] = R"({"status":"fail","error":"read body failed"})";
constexpr char kInvalidJSON[] = R"({"status":"fail","error":"invalid JSON"})";
constexpr char kOK[] = R"({"status":"ok"})";
constexpr char kBusy[] = R"({"status":"fail","error":"busy: too many applies waiting"})";

}  // namespace

const std::vector<std::string>& ApplyDnsServers() {
  static const std::vector<std::string> servers = {"1.1.1.1", "8.8.8.8", "2001:4860:4860::8888"};
  return servers;
}

HostDeps RealHost() {
  HostDeps h;
  h.runner = &hostexec::DefaultRunner();
  h.table = &hostexec::NativeTable();
  h.routes = &route::Default();
  h.print = route::PrintStdout;
  return h;
}

Error PlanApply(const WGRequest& req, ApplyPlan& out) {
  ApplyPlan p;
  if (Error err = BuildConfigText(req, p.config)) return err;
  p.address = req.Interface.Addresses;
  p.endpoint = req.Peer.Endpoint;
  out = std::move(p);
  return Error();
}

WgApi::WgApi(Engine& engine, HostDeps host, std::string iface)
    : engine_(engine), host_(std::move(host)), iface_(std::move(iface)) {
  worker_ = std::thread([this] { WorkerLoop(); });
}

WgApi::~WgApi() {
  WaitApplies();
  (void)Stop(std::chrono::steady_clock::time_point::max());  // nothing runs any more
  worker_.join();
}

void WgApi::WorkerLoop() {
  for (;;) {
    ApplyPlan plan;
    {
      MutexLock l(mu_);
      while (queue_.empty() && !stopping_) changed_.wait(mu_);
      if (stopping_) return;
      plan = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
    }
    // No exception may end the worker (and the process with it): a failed
    // apply is logged and the next one runs.
    try {
      Install(plan);
    } catch (const std::exception& e) {
      logger::Errorf("❌ Apply failed: {}", e.what());
    }
    {
      MutexLock l(mu_);
      running_ = false;
    }
    changed_.notify_all();
  }
}

void WgApi::WaitApplies() {
  MutexLock l(mu_);
  while ((!queue_.empty() && !stopping_) || running_) changed_.wait(mu_);
}

bool WgApi::Stop(std::chrono::steady_clock::time_point deadline) {
  MutexLock l(mu_);
  stopping_ = true;
  queue_.clear();
  changed_.notify_all();
  while (running_ && std::chrono::steady_clock::now() < deadline) changed_.wait_until(mu_, deadline);
  return !running_;
}

void WgApi::HandleIndex(const Request&, Response& res) {
  res.status = 200;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::string(IndexPage());
}

void WgApi::HandleGetWG(const Request&, Response& res) {
  std::string text;
  if (Error err = engine_.IpcGet(text)) {
    logger::Errorf("Could not get WG info: {}", err);
    res.status = 500;
    res.body = kGetFailed;
    return;
  }
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  res.body = StatusJSON(text);
}

void WgApi::HandleSetWG(const Request& req, Response& res) {
  if (!req.body_ok) {
    res.status = 400;
    res.body = kReadFailed;
    return;
  }
  WGRequest wg;
  if (Error err = DecodeWGRequest(req.body, wg)) {
    // The answer says what is wrong; the details stay out of the log, as
    // the body may hold secrets.
    res.status = 400;
    res.body = kInvalidJSON;
    return;
  }
  logger::Infof("Received WG config: {}", FormatForLog(wg));
  res.status = 200;
  res.body = kOK;
  ApplyPlan plan;
  if (Error err = PlanApply(wg, plan)) {
    // Well formed but not installable: the request is answered as accepted
    // (the answer only judges the form) and nothing is changed.
    logger::Errorf("Failed to set peer config: {}", err);
    logger::Errorf("❌ Configuration not applied");
    return;
  }
  bool queued = false;
  {
    MutexLock l(mu_);
    if (!stopping_ && queue_.size() < kMaxQueued) {
      queue_.push_back(std::move(plan));
      queued = true;
    }
  }
  if (!queued) {
    res.status = 503;
    res.body = kBusy;
    return;
  }
  changed_.notify_all();
}

bool WgApi::SetAddress(const std::string& addr) {
  Error err;
  std::string output;
  if (!IsPlainIPv4(addr)) {
    err = Errorf("invalid interface address {}: want one IPv4 address without prefix", Quote(addr));
  } else {
    for (const hostexec::Argv& argv : host_.table->InterfaceAddress(iface_, addr)) {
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

void WgApi::Install(const ApplyPlan& plan) {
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
    logger::Errorf("❌ Configuration not applied: the tunnel is down, routes unchanged");
    return;
  }
  if (Error err = engine_.Up()) {
    logger::Errorf("❌ Tunnel configured but not up: {}; routes unchanged", err);
    return;
  }
  host_.routes->Up(plan.endpoint, iface_);
  if (address_ok) {
    logger::Infof("✅ Configuration applied");
  } else {
    logger::Infof("✅ Configuration applied, without the interface address");
  }
}

void RegisterRoutes(Router& router, WgApi& api) {
  router.Handle("/", [&api](const Request& q, Response& r) { api.HandleIndex(q, r); });
  router.Handle("/api/getwg", [&api](const Request& q, Response& r) { api.HandleGetWG(q, r); });
  router.Handle("/api/setwg", [&api](const Request& q, Response& r) { api.HandleSetWG(q, r); });
}

}  // namespace tervane::api
