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

WgApi::WgApi(Engine& engine, HostDeps host, std::string iface)
    : engine_(engine), host_(std::move(host)), iface_(std::move(iface)) {}

WgApi::~WgApi() { WaitApplies(); }

void WgApi::WaitApplies() {
  std::list<Task> tasks;
  {
    MutexLock l(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void WgApi::HandleIndex(const Request&, Response& res) {
  res.status = 200;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::string(IndexPage());
}

void WgApi::HandleGetWG(const Request&, Response& res) {
  ReaderLock l(mu_);
  std::string text;
  if (Error err = engine_.IpcGet(text)) {
    res.status = 500;
    res.body = kGetFailed;
    return;
  }
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  res.body = StatusJSON(text);
}

void WgApi::HandleSetWG(const Request& req, Response& res) {
  ReaderLock l(mu_);
  if (!req.body_ok) {
    res.status = 400;
    res.body = kReadFailed;
    return;
  }
  WGRequest wg;
  if (Error err = DecodeWGRequest(req.body, wg)) {
    res.status = 400;
    res.body = kInvalidJSON;
    return;
  }
  logger::Infof("Received WG config: {}", FormatForLog(wg));

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  {
    MutexLock tl(tasks_mu_);
    // Reap applies that have ended so the list does not grow for ever.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // acquire: pairs with the release store at the end of the task.
      if (it->done->load(std::memory_order_acquire)) {
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::thread([this, wg = std::move(wg), done] {
                            Apply(wg);
                            done->store(true, std::memory_order_release);
                          }),
                          done});
  }
  for (Task& t : finished) t.thread.join();
  res.status = 200;
  res.body = kOK;
}

void WgApi::SetAddress(const std::string& addr) {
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
  } else {
    logger::Infof("Success:\n{}", output);
  }
}

void WgApi::Apply(const WGRequest& req) {
  std::string config;
  if (Error err = BuildConfigText(req, config)) {
    logger::Errorf("Failed to set peer config: {}", err);
    return;
  }
  SetAddress(req.Interface.Addresses);
  (void)dns::SetAllPhysicalDNS(*host_.runner, *host_.table, ApplyDnsServers(), host_.print);
  (void)engine_.Down();
  if (Error err = engine_.IpcSet(config)) {
    logger::Errorf("Failed to set peer config: {}", err);
    return;
  }
  (void)engine_.Up();
  host_.routes->Up(req.Peer.Endpoint, iface_);
}

void RegisterRoutes(Router& router, WgApi& api) {
  router.Handle("/", [&api](const Request& q, Response& r) { api.HandleIndex(q, r); });
  router.Handle("/api/getwg", [&api](const Request& q, Response& r) { api.HandleGetWG(q, r); });
  router.Handle("/api/setwg", [&api](const Request& q, Response& r) { api.HandleSetWG(q, r); });
}

}  // namespace tervane::api
