#include "engine/ipc/read_only_op.h"

#include <gtest/gtest.h>

namespace tervane::ipc {
namespace {

// The wrapped protocol: every line is an operation, answered "inner".
ConnServer::Options Wrapped() {
  ConnServer::Options o;
  o.frame = [](std::string_view in, bool eof, size_t*) {
    const size_t nl = in.find('\n');
    return nl == std::string_view::npos ? (eof ? ConnServer::kClose : ConnServer::kNeedMore) : nl + 1;
  };
  o.serve = [](std::string_view op, std::string* out) {
    out->append("inner ").append(op);
    return op != "bye\n";
  };
  AddReadOnlyOperation(&o, "show", [] { return std::string("public_key=A\nlast_handshake_time_sec=7\n"); });
  return o;
}

TEST(ReadOnlyOpTest, FramesAndAnswersBesideTheProtocol) {
  ConnServer::Options o = Wrapped();
  struct Case {
    std::string in;
    bool eof;
    size_t want;
  };
  const Case cases[] = {
      {"show=1\n\n", false, 8},
      {"show=1\nget=1\n", false, 8},  // the byte after it is served as its end (and refused)
      {"show=1\n", false, ConnServer::kNeedMore},
      {"show=1\n", true, ConnServer::kClose},
      {"show", false, ConnServer::kNeedMore},  // not a whole line yet: the inner frame decides
      {"shows=1\n\n", false, 8},               // another operation: the inner one
      {"get=1\n", false, 6},
  };
  for (const Case& c : cases) {
    size_t resume = 0;
    EXPECT_EQ(o.frame(c.in, c.eof, &resume), c.want) << c.in;
  }
  std::string out;
  EXPECT_TRUE(o.serve("show=1\n\n", &out));
  EXPECT_EQ(out, "public_key=A\nlast_handshake_time_sec=7\nerrno=0\n\n");
  out.clear();
  EXPECT_TRUE(o.serve("show=1\nx", &out));
  EXPECT_EQ(out, "errno=-22\n\n");
  out.clear();
  EXPECT_FALSE(o.serve("bye\n", &out));
  EXPECT_EQ(out, "inner bye\n");
}

}  // namespace
}  // namespace tervane::ipc
