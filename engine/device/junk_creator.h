// Junk generator: random bytes for the junk datagrams sent before each
// handshake initiation and for the random prefixes of handshake messages.
//
// ChaCha8Rand is the published chacha8rand construction (ChaCha with 8 rounds,
// keyed by a 32-byte seed, rekeyed from its own output every 992 bytes). It is
// fast and seeded once per post-configuration from the system's random source.
//
// Thread-safety: ChaCha8Rand requires external synchronisation. junkCreator is
// thread-safe: its own mutex serialises every use of the generator. The
// settings it reads (cfg) are guarded by the owning device's aSecMux, which the
// callers of createJunkPackets/appendJunk/randomPacketSize hold for reading.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "engine/device/asec.h"

namespace tervane::device {

class Device;

class ChaCha8Rand {
 public:
  explicit ChaCha8Rand(std::span<const uint8_t, 32> seed);
  ~ChaCha8Rand();
  ChaCha8Rand(const ChaCha8Rand&) = delete;
  ChaCha8Rand& operator=(const ChaCha8Rand&) = delete;

  // Next little-endian 64-bit value of the stream.
  uint64_t Uint64();
  // Fills out with the next bytes of the stream.
  void Read(std::span<uint8_t> out);

 private:
  void refill();

  std::array<uint32_t, 8> key_;
  std::array<uint8_t, 1024> buf_;  // one iteration; bytes [0, 992) are output
  size_t pos_ = 0;                 // next unread byte in buf_
};

class junkCreator {
 public:
  // NewJunkCreator reads a 32-byte seed from the system's random source and
  // returns a creator over the given settings (which must outlive it), or the
  // random source's error.
  static Error NewJunkCreator(const aSecCfgType* cfg, std::unique_ptr<junkCreator>* out);
  // The same over device.aSecCfg.
  static Error NewJunkCreator(Device& device, std::unique_ptr<junkCreator>* out);

  // A creator with a fixed seed (tests and benchmarks).
  junkCreator(const aSecCfgType* cfg, std::span<const uint8_t, 32> seed);

  // junkPacketCount datagrams of randomPacketSize bytes each, random content,
  // in creation order; none when the count is 0.
  Error createJunkPackets(std::vector<std::vector<uint8_t>>* out);
  // Appends size random bytes to writer.
  Error appendJunk(std::vector<uint8_t>* writer, int64_t size);
  // Fills out with random bytes (for a prefix written in place).
  void fill(std::span<uint8_t> out);
  // A length in [junkPacketMinSize, junkPacketMaxSize).
  int64_t randomPacketSize();

 private:
  int64_t randomPacketSizeLocked() TV_REQUIRES(mu_);

  // Constant after construction.
  const aSecCfgType* const cfg_;

  Mutex mu_;
  ChaCha8Rand cha8Rand_ TV_GUARDED_BY(mu_);
};

}  // namespace tervane::device
