/*
 * Holds what differs between platforms in driving the host's network programs: one Table class for
 * each builds the argument vectors and reads the text the programs print. Nothing is executed
 * here, and only DnsUnavailable consults a Runner, to look a program up; callers run the vectors
 * and pass the output to the matching parser. Gateways travel as text: ParseGateway extracts one,
 * and AddDefaultRoute and AddHostRoute accept the same form. The tables hold no data, so
 * NativeTable can share one instance, chosen at compile time.
 */
#include "control/hostexec/table.h"

#include <arpa/inet.h>

#include <regex>

namespace tervane::hostexec {

namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// substr clamps to the length of `s`, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The views point into `text`, which has to outlive them. A final newline yields one more, empty
// line: "a\n" gives "a" and "". The parsers pass over it because it matches nothing.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Group 1 of the first line that matches `re`, or "".
std::string FirstMatch(std::string_view output, const std::regex& re) {
  for (std::string_view line : Lines(output)) {
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(line.begin(), line.end(), m, re)) return m[1].str();
  }
  return "";
}

// "/16": the interface address's prefix as the programs take it.
std::string PrefixSuffix() { return "/" + std::to_string(kInterfacePrefixLength); }

class DarwinTable : public Table {
 public:
  static const char* Inet(Family f) { return f == Family::kV4 ? "-inet" : "-inet6"; }

  std::vector<Argv> InterfaceAddress(std::string_view iface, std::string_view addr) const override {
    std::string a(addr), i(iface);
    std::string net = a + PrefixSuffix();
    return {
        {"sudo", "ifconfig", i, "inet", net, a, "alias"},
        {"ifconfig", i, "up"},
        {"route", "-n", "add", "-net", net, "-interface", i},
    };
  }
  // No answer counts as "already set" here, whatever its text.
  bool AddressAlreadySet(std::string_view) const override { return false; }

  Argv GatewayQuery(Family f) const override { return {"route", "-n", "get", Inet(f), "default"}; }
  std::string ParseGateway(Family f, std::string_view output) const override {
    static const std::regex v4(R"(gateway:\s*([0-9\.]+))");
    static const std::regex v6(R"(gateway:\s*([0-9a-fA-F:]+))");
    return FirstMatch(output, f == Family::kV4 ? v4 : v6);
  }

  Argv DeleteDefaultRoute(Family f) const override { return {"route", "-n", "delete", Inet(f), "-net", "default"}; }
  Argv AddDefaultRoute(Family f, std::string_view gw) const override {
    return {"route", "-n", "add", Inet(f), "default", std::string(gw)};
  }
  Argv AddHostRoute(Family f, std::string_view host, std::string_view gw) const override {
    return {"route", "-n", "add", Inet(f), "-host", std::string(host), std::string(gw)};
  }
  Argv DeleteHostRoute(Family f, std::string_view host) const override {
    return {"route", "-n", "delete", Inet(f), "-host", std::string(host)};
  }
  Argv AddNetRoute(Family f, std::string_view net, std::string_view iface) const override {
    return {"route", "-n", "add", Inet(f), "-net", std::string(net), "-interface", std::string(iface)};
  }
  Argv DeleteNetRoute(Family f, std::string_view net) const override {
    return {"route", "-n", "delete", Inet(f), "-net", std::string(net)};
  }
  std::vector<std::string> HalfNets(Family f) const override {
    // The two halves cover the whole address space, and each, being more specific than /0, wins
    // over the default route without replacing it.
    if (f == Family::kV4) return {"0.0.0.0/1", "128.0.0.0/1"};
    return {"::/1", "8000::/1"};
  }
  bool RouteAnswerIgnorable(std::string_view out) const override {
    // The first two texts answer an add of a route that is there, the last a delete of one that is
    // gone; the wanted state holds either way.
    return Contains(out, "File exists") || Contains(out, "already in table") || Contains(out, "not in table");
  }

  std::string DnsUnavailable(Runner&) const override { return ""; }
  Argv ListDnsTargets() const override { return {"networksetup", "-listallhardwareports"}; }
  std::vector<DnsTarget> ParseDnsTargets(std::string_view output) const override {
    std::vector<DnsTarget> out;
    // Carries the latest port name down to the device lines below it; it stays empty when a device
    // comes first.
    std::string port;
    for (std::string_view raw : Lines(output)) {
      std::string_view line = TrimSpace(raw);
      if (StartsWith(line, "Hardware Port:")) {
        // 15 is the length of "Hardware Port: " with its space. The line is already trimmed, so a
        // port without a name has no such space and the whole line is kept.
        port = StartsWith(line, "Hardware Port: ") ? line.substr(15) : line;
      } else if (StartsWith(line, "Device:")) {
        std::string_view dev = StartsWith(line, "Device: ") ? line.substr(8) : line;
        // "Device:en0" without the space keeps its label in `dev`, so it does not start with "en"
        // and is dropped.
        if (StartsWith(dev, "en")) out.push_back({port, std::string(dev)});
      }
    }
    return out;
  }
  Argv SetDns(const DnsTarget& t, const std::vector<std::string>& servers) const override {
    Argv argv = {"networksetup", "-setdnsservers", t.service};
    argv.insert(argv.end(), servers.begin(), servers.end());
    return argv;
  }
};

// Linux gateways are saved as "addr" or "addr%dev": an IPv6 default route
// usually points at a link-local router, which is only usable with its link.
class LinuxTable : public Table {
 public:
  static const char* Fam(Family f) { return f == Family::kV4 ? "-4" : "-6"; }

  static void AppendVia(Argv& argv, std::string_view gw) {
    size_t pct = gw.find('%');
    argv.push_back("via");
    argv.emplace_back(gw.substr(0, pct));
    if (pct != std::string_view::npos) {
      argv.push_back("dev");
      argv.emplace_back(gw.substr(pct + 1));
    }
  }

  std::vector<Argv> InterfaceAddress(std::string_view iface, std::string_view addr) const override {
    std::string a(addr), i(iface);
    return {
        {"ip", "addr", "add", a + PrefixSuffix(), "dev", i},
        {"ip", "link", "set", "dev", i, "up"},
        // ip wants the network itself, without host bits.
        {"ip", "route", "add", Network(a), "dev", i},
    };
  }

  // "10.99.0.6" -> "10.99.0.0/16"; other text is passed on for ip to refuse.
  static std::string Network(const std::string& addr) {
    in_addr a;
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return addr + PrefixSuffix();
    a.s_addr &= htonl(~0u << (32 - kInterfacePrefixLength));
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::string(buf) + PrefixSuffix();
  }
  // The kernel answers an address or route that is already there with
  // "File exists" or "Address already assigned"; the step then has nothing
  // left to do.
  bool AddressAlreadySet(std::string_view out) const override {
    return Contains(out, "File exists") || Contains(out, "Address already assigned");
  }

  Argv GatewayQuery(Family f) const override { return {"ip", Fam(f), "route", "show", "default"}; }
  std::string ParseGateway(Family f, std::string_view output) const override {
    static const std::regex v4(R"(\bvia\s+([0-9\.]+))");
    // The device part is optional, so a line without one still matches. "default via fe80::1 dev
    // eth0 proto ra" gives "fe80::1%eth0", the form AppendVia takes apart.
    static const std::regex v6(R"(\bvia\s+([0-9a-fA-F:]+)(?:.*\bdev\s+(\S+))?)");
    if (f == Family::kV4) return FirstMatch(output, v4);
    // FirstMatch returns a single group, so the IPv6 case walks the lines itself to join address
    // and device. The first matching line wins.
    for (std::string_view line : Lines(output)) {
      std::match_results<std::string_view::const_iterator> m;
      if (std::regex_search(line.begin(), line.end(), m, v6)) {
        return m[2].matched ? m[1].str() + "%" + m[2].str() : m[1].str();
      }
    }
    return "";
  }

  Argv DeleteDefaultRoute(Family f) const override { return {"ip", Fam(f), "route", "del", "default"}; }
  Argv AddDefaultRoute(Family f, std::string_view gw) const override {
    Argv argv = {"ip", Fam(f), "route", "add", "default"};
    AppendVia(argv, gw);
    return argv;
  }
  Argv AddHostRoute(Family f, std::string_view host, std::string_view gw) const override {
    Argv argv = {"ip", Fam(f), "route", "add", std::string(host)};
    AppendVia(argv, gw);
    return argv;
  }
  Argv DeleteHostRoute(Family f, std::string_view host) const override {
    return {"ip", Fam(f), "route", "del", std::string(host)};
  }
  Argv AddNetRoute(Family f, std::string_view net, std::string_view iface) const override {
    return {"ip", Fam(f), "route", "add", std::string(net), "dev", std::string(iface)};
  }
  Argv DeleteNetRoute(Family f, std::string_view net) const override {
    return {"ip", Fam(f), "route", "del", std::string(net)};
  }
  std::vector<std::string> HalfNets(Family f) const override {
    if (f == Family::kV4) return {"0.0.0.0/1", "128.0.0.0/1"};
    return {"::/1", "8000::/1"};
  }
  // "File exists": the route is already there; "No such process": the route
  // to delete is already gone.
  bool RouteAnswerIgnorable(std::string_view out) const override {
    return Contains(out, "File exists") || Contains(out, "No such process");
  }

  std::string DnsUnavailable(Runner& runner) const override {
    if (!runner.Has("resolvectl")) return "resolvectl not found, DNS servers not set";
    return "";
  }
  Argv ListDnsTargets() const override { return {"ip", "-o", "link", "show"}; }
  // Physical links: Ethernet-framed links with the kernel's names for wired
  // and wireless hardware ("en*", "eth*", "wl*").
  std::vector<DnsTarget> ParseDnsTargets(std::string_view output) const override {
    std::vector<DnsTarget> out;
    for (std::string_view line : Lines(output)) {
      // From "3: veth1@if4: <...>" the index is cut first, then the name is taken up to the next
      // colon, then the "@if4" suffix is dropped, leaving "veth1". Lines without both separators,
      // such as the empty last one, are skipped.
      size_t c1 = line.find(": ");
      if (c1 == std::string_view::npos) continue;
      std::string_view rest = line.substr(c1 + 2);
      size_t c2 = rest.find(':');
      if (c2 == std::string_view::npos) continue;
      std::string_view name = rest.substr(0, c2);
      name = name.substr(0, name.find('@'));
      if (!Contains(line, "link/ether")) continue;
      if (StartsWith(name, "en") || StartsWith(name, "eth") || StartsWith(name, "wl")) {
        // Links have no separate service name here, so the link name fills both fields; SetDns
        // uses the device.
        out.push_back({std::string(name), std::string(name)});
      }
    }
    return out;
  }
  Argv SetDns(const DnsTarget& t, const std::vector<std::string>& servers) const override {
    Argv argv = {"resolvectl", "dns", t.device};
    argv.insert(argv.end(), servers.begin(), servers.end());
    return argv;
  }
};

}  // namespace

std::unique_ptr<Table> NewDarwinTable() { return std::make_unique<DarwinTable>(); }
std::unique_ptr<Table> NewLinuxTable() { return std::make_unique<LinuxTable>(); }

const Table& NativeTable() {
#if defined(__APPLE__)
  // release() gives up ownership so that the table is never destroyed and the returned reference
  // stays valid until the process ends.
  static const Table* t = NewDarwinTable().release();
#else
  static const Table* t = NewLinuxTable().release();
#endif
  return *t;
}

}  // namespace tervane::hostexec
