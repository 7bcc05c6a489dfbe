/*
 * Sets the DNS servers in one pass: the table builds the commands and parses the listing, the
 * runner executes them, and `print` gets one line per target.
 */
#include "control/dns/dns.h"

#include "base/format.h"

namespace tervane::dns {

Error SetAllPhysicalDNS(hostexec::Runner& runner, const hostexec::Table& table,
                        const std::vector<std::string>& servers, const route::Print& print) {
  if (std::string why = table.DnsUnavailable(runner); !why.empty()) {
    // A host without the needed tool counts as success: the reason is printed and nothing is run.
    print(fmt::format("❌ {}\n", why));
    return Error();
  }
  // Standard error is left out so that stray messages are not parsed as targets.
  hostexec::Result list = runner.Run(table.ListDnsTargets(), hostexec::Capture::kStdoutOnly);
  if (list.err) return Wrapf(list.err, "failed to list hardware ports: {}", list.err);
  for (const hostexec::DnsTarget& t : table.ParseDnsTargets(list.output)) {
    hostexec::Result r = runner.Run(table.SetDns(t, servers), hostexec::Capture::kCombined);
    if (r.err) {
      print(fmt::format("❌ {} ({}) DNS 设置失败\n", t.service, t.device));
    } else {
      print(fmt::format("✅ {} ({}) DNS 设置为 {}\n", t.service, t.device, FormatList(servers)));
    }
  }
  return Error();
}

Error SetAllPhysicalDNS(const std::vector<std::string>& servers) {
  return SetAllPhysicalDNS(hostexec::DefaultRunner(), hostexec::NativeTable(), servers, route::PrintStdout);
}

}  // namespace tervane::dns
