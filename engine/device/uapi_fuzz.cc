// Feeds arbitrary bytes to a set operation, then a get, on a device with an
// in-memory TUN and bind, and then to the control connection's framing and
// serving. Finds crashes, hangs and leaks in line framing, key parsing, the
// obfuscation checks and the allowed-IPs trie.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/device/asec.h"
#include "engine/device/device_test_peer.h"
#include "engine/device/uapi.h"
#include "engine/device/uapi_test_fakes.h"

using namespace tervane;
using namespace tervane::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Device* dev = testing::NewFakeDevice().release();  // one device for all inputs
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Split the input into up to two set operations on the same reader, as a
  // control connection would see them.
  StringReader r(text);
  BufferedReader br(&r);
  (void)dev->IpcSetOperation(br);
  (void)dev->IpcSetOperation(br);
  std::string out;
  (void)dev->IpcGet(&out);
  // The same bytes as a control connection's input: cut into operations by
  // the framing of the control socket's poll loop, each one served.
  std::string in(text);
  for (int k = 0; k < 8; k++) {
    size_t resume = 0;
    // Scanning a prefix first and resuming must find the same end.
    (void)FrameOperation(std::string_view(in).substr(0, in.size() / 2), false, &resume);
    const size_t n = FrameOperation(in, true, &resume);
    if (n == kFrameClose || n == kFrameNeedMore || n > in.size()) break;
    out.clear();
    const bool keep = ServeOperation(*dev, std::string_view(in).substr(0, n), &out);
    in.erase(0, n);
    if (!keep) break;
  }
  // Keep the table from growing without bound across inputs.
  size_t peers;
  {
    tervane::ReaderLock l(DeviceTestPeer::peers(*dev).mu);
    peers = DeviceTestPeer::peers(*dev).keyMap.size();
  }
  if (peers > 64) (void)dev->IpcSet("replace_peers=true\n");
  return 0;
}
