// Feeds a session's reader the records its peer sealed, changed by the
// input and followed by raw input bytes, in pieces of an input-chosen size:
// the direct record layer must never crash, hang or read out of bounds,
// and records left whole must open to what was sealed.
//
// Input: [piece size] [sealed length / 64] [plaintext ...] then pairs of
// (offset, xor) changes, each applied to the sealed wire; what is left
// after the pairs (a byte, or everything when nothing was sealed) is
// appended raw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/tls/pipe/tls_pair_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tervane::pipe::TlsRecords;
  if (size < 2) return 0;
  const size_t piece = data[0] % 33;  // 0: the whole wire at once
  const size_t plain_len = std::min<size_t>(size_t{data[1]} * 64, size - 2);
  std::vector<uint8_t> plain(data + 2, data + 2 + plain_len);
  static tervane::pipe::testing::TlsPair* pair = nullptr;
  // A fresh pair for every input: a failed record leaves the two ends out
  // of step.
  delete pair;
  pair = new tervane::pipe::testing::TlsPair("ECDHE-RSA-AES128-GCM-SHA256", true, true);
  if (!pair->ok()) abort();
  tervane::ByteBuffer wire;
  if (pair->client_records.Seal(plain, &wire)) abort();
  const uint8_t* rest = data + 2 + plain_len;
  size_t left = size - 2 - plain_len;
  bool changed = false;
  for (; left >= 2 && !wire.empty(); rest += 2, left -= 2) {
    wire[rest[0] * 97 % wire.size()] ^= rest[1];
    changed = changed || rest[1] != 0;
  }
  wire.insert(wire.end(), rest, rest + left);
  TlsRecords::Status last;
  const std::vector<uint8_t> got = tervane::pipe::testing::OpenAll(pair->server_records, wire, piece, &last);
  if (!changed && left == 0 && got != plain) abort();
  return 0;
}
