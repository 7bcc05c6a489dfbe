/*
 * Checks the frame decoder and the header writer against frames built by hand, including ones that
 * break the rules. Frame makes a single frame, Cat joins several into a stream, and Decode feeds
 * the stream piece by piece to a fresh Decoder and collects what comes out. The tests cover input
 * splits, the error and close results, and exact header bytes.
 */
#include "engine/tls/pipe/wsframe.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tervane::pipe::ws {
namespace {

using Bytes = std::vector<uint8_t>;

// Frame builds one frame by hand: opcode byte as given, optional mask.
Bytes Frame(uint8_t b0, const std::string& payload, bool masked) {
  Bytes f(FrameHeaderSize(payload.size(), masked) + payload.size());
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  const size_t h = PutFrameHeader(f.data(), true, false, payload.size(), masked ? key : nullptr);
  // PutFrameHeader was asked for a final binary frame; replacing its first byte lets a case choose
  // the final bit, reserved bits and opcode freely, while the length and key stay correct.
  f[0] = b0;
  std::copy(payload.begin(), payload.end(), f.begin() + h);
  if (masked) ApplyMask(f.data() + h, payload.size(), key);
  f.resize(h + payload.size());
  return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Decode feeds `in` in pieces of `step` bytes and collects the messages
// until the decoder stops with something other than a message; with
// `release`, the decoder gives its buffers back after every piece.
std::pair<std::vector<std::string>, Decoder::Status> Decode(bool server, const Bytes& in, size_t step,
                                                            bool release = false) {
  Decoder d(server);
  std::vector<std::string> msgs;
  // This is the result for empty input, where the loop does not run.
  Decoder::Status st = Decoder::Status::kNeedMore;
  for (size_t off = 0; off < in.size(); off += step) {
    const size_t n = std::min(step, in.size() - off);
    auto space = d.ReadSpace(n);
    std::copy(in.begin() + off, in.begin() + off + n, space.begin());
    d.Commit(n);
    for (;;) {
      std::span<const uint8_t> p;
      bool assembled;
      st = d.Next(&p, &assembled);
      if (st != Decoder::Status::kMessage) break;
      // Copied at once, because p points into the decoder's buffers, which a later ReadSpace, Next
      // or Release may change.
      msgs.emplace_back(p.begin(), p.end());
    }
    // Stopping here makes st the first error or close, not whatever later bytes would give.
    if (st != Decoder::Status::kNeedMore) break;
    if (release) d.Release();
  }
  return {msgs, st};
}

TEST(WsFrameTest, DecoderTakesEveryMessageOfABufferInAnySplit) {
  const std::string big(70000, 'b');  // 64-bit length form
  const std::string mid(300, 'm');    // 16-bit length form
  const Bytes stream = Cat({Frame(0x82, "one", true), Frame(0x89, "ping", true), Frame(0x82, mid, true),
                            // A message in three fragments (first, continuation, last).
                            Frame(0x02, "fr", true), Frame(0x00, "ag", true), Frame(0x80, "ment", true),
                            Frame(0x82, big, true), Frame(0x82, "", true)});
  // Giving the buffers back between pieces (a quiet connection) keeps a
  // frame's start and a message's first fragments.
  for (bool release : {false, true}) {
    // Step 1 stops the decoder at every offset inside headers and payloads, 7 puts the cuts at odd
    // places, 4096 cuts the 70000-byte frame many times, and the full size delivers everything in
    // one piece.
    for (size_t step : {stream.size(), size_t{1}, size_t{7}, size_t{4096}}) {
      auto [msgs, st] = Decode(true, stream, step, release);
      EXPECT_EQ(st, Decoder::Status::kNeedMore) << step << " " << release;
      // Eight frames give five messages: the ping yields none, three fragments join into one, and
      // the empty frame still counts as a message.
      EXPECT_EQ(msgs, (std::vector<std::string>{"one", mid, "fragment", big, ""})) << step << " " << release;
    }
  }
}

TEST(WsFrameTest, DecoderRefusesWhatBreaksTheRulesOfItsSide) {
  struct Case {
    const char* name;
    bool server;
    Bytes in;
    Decoder::Status want;
  } cases[] = {
      {"unmasked frame from a client", true, Frame(0x82, "x", false), Decoder::Status::kError},
      {"masked frame from a server", false, Frame(0x82, "x", true), Decoder::Status::kError},
      {"reserved bit set", false, Frame(0xc2, "x", false), Decoder::Status::kError},
      {"unknown opcode", false, Frame(0x83, "x", false), Decoder::Status::kError},
      {"continuation without a start", false, Frame(0x80, "x", false), Decoder::Status::kError},
      {"new message inside a fragmented one", false, Cat({Frame(0x02, "a", false), Frame(0x82, "b", false)}),
       Decoder::Status::kError},
      {"fragmented control frame", false, Frame(0x09, "x", false), Decoder::Status::kError},
      {"control frame over 125 bytes", false, Frame(0x89, std::string(126, 'p'), false), Decoder::Status::kError},
      {"message longer than any datagram frame", false, Frame(0x82, std::string(kMaxWsMessage + 1, 'x'), false),
       Decoder::Status::kError},
      {"close frame", false, Cat({Frame(0x82, "a", false), Frame(0x88, "", false)}), Decoder::Status::kClose},
  };
  for (const auto& c : cases) {
    // The whole input arrives in one piece, so the status comes from the rule under test and not
    // from missing bytes. Messages decoded before the stop, such as "a" ahead of the close frame,
    // are not compared.
    auto [msgs, st] = Decode(c.server, c.in, c.in.size());
    EXPECT_EQ(st, c.want) << c.name;
  }
}

TEST(WsFrameTest, HeaderSizesAndMask) {
  // 14 bytes hold the longest header: 10 with the 64-bit length, plus the 4-byte key.
  uint8_t h[14];
  const uint8_t key[4] = {1, 2, 3, 4};
  EXPECT_EQ(PutFrameHeader(h, true, false, 125, nullptr), 2u);
  EXPECT_EQ(PutFrameHeader(h, true, false, 126, key), 8u);
  // 126 is the smallest payload that needs the 16-bit length. 0xfe is the mask bit 0x80 plus the
  // marker 126, and 0x007e is the length itself.
  EXPECT_EQ((Bytes(h, h + 8)), (Bytes{0x82, 0xfe, 0x00, 0x7e, 1, 2, 3, 4}));
  EXPECT_EQ(PutFrameHeader(h, false, true, 65536, nullptr), 10u);
  EXPECT_EQ((Bytes(h, h + 10)), (Bytes{0x00, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}));
  // Zero bytes turn into the key when masked. A length of 21 runs two 8-byte steps and a 5-byte
  // tail, so the tail's key offset is checked too.
  Bytes data(21, 0);
  ApplyMask(data.data(), data.size(), key);
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i], key[i % 4]) << i;
}

}  // namespace
}  // namespace tervane::pipe::ws
