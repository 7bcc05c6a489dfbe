// Feeds arbitrary bytes to a set operation, then a get, on a device with an
// in-memory TUN and bind. Finds crashes, hangs and leaks in line framing, key
// parsing, the obfuscation checks and the allowed-IPs trie.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/device/asec.h"
#include "engine/device/uapi.h"
#include "engine/device/uapi_test_fakes.h"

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
  // Keep the table from growing without bound across inputs.
  size_t peers;
  {
    tervane::ReaderLock l(dev->peers.mu);
    peers = dev->peers.keyMap.size();
  }
  if (peers > 64) (void)dev->IpcSet("replace_peers=true\n");
  return 0;
}
