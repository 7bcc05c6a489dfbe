// Fuzzes the frame reader: arbitrary bytes as the stream under MsgReadWriter
// and readPrefixed must only ever yield messages or errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/tls/tunnel/log.h"
#include "engine/tls/tunnel/msg.h"

namespace {

class Bytes : public tervane::pipe::ReadWriter {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  tervane::pipe::IoResult Read(std::span<uint8_t> b) override {
    if (pos_ == n_) return {0, tervane::pipe::ErrEOF()};
    // Short reads of varying size, driven by the data itself.
    size_t want = 1 + (d_[pos_] % 61);
    size_t n = std::min({b.size(), want, n_ - pos_});
    std::copy_n(d_ + pos_, n, b.data());
    pos_ += n;
    return {n, tervane::Error()};
  }
  tervane::pipe::IoResult Write(std::span<const uint8_t> b) override { return {b.size(), {}}; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tervane::pipe::SetLogLevel(tervane::pipe::LogLevel::kFatal);
  {
    Bytes s(data, size);
    tervane::pipe::MsgReadWriter rw(s);
    std::vector<uint8_t> out(size > 0 ? data[0] * 8 : 0);
    for (int i = 0; i < 64; ++i) {
      if (rw.Read(out).err && s.Read(std::span<uint8_t>()).err) break;
    }
  }
  {
    Bytes s(data, size);
    std::vector<uint8_t> msg;
    while (!tervane::pipe::readPrefixed(s, msg)) {
    }
  }
  return 0;
}
