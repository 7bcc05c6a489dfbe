/*
 * Runs real child processes through ProcessRunner, mostly small sh scripts, to pin down what is
 * captured, how failures read, that arguments arrive unchanged and which descriptors the child
 * inherits. The last test points a runner at a directory of recording stubs and compares the
 * logged calls with those made.
 */
#include "control/hostexec/hostexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "control/hostexec/stub_programs.h"

namespace tervane::hostexec {
namespace {

TEST(ProcessRunner, CapturesBothStreamsOrOnlyStdout) {
  ProcessRunner r;
  Result both = r.Run({"sh", "-c", "echo out; echo err >&2; echo out2"}, Capture::kCombined);
  EXPECT_FALSE(both.err);
  // Both streams share one pipe, so the text keeps the order in which the shell wrote it.
  EXPECT_EQ(both.output, "out\nerr\nout2\n");
  Result out = r.Run({"sh", "-c", "echo out; echo err >&2"}, Capture::kStdoutOnly);
  EXPECT_EQ(out.output, "out\n");
}

TEST(ProcessRunner, ReportsFailuresLikeTheirCause) {
  ProcessRunner r;
  Result exit3 = r.Run({"sh", "-c", "echo partial; exit 3"});
  EXPECT_EQ(exit3.err.message(), "exit status 3");
  EXPECT_EQ(exit3.output, "partial\n");
  // The shell kills itself, so the wait status holds a signal and not an exit code.
  EXPECT_EQ(r.Run({"sh", "-c", "kill -9 $$"}).err.message(), "signal: killed");
  EXPECT_EQ(r.Run({"no-such-program-tervane"}).err.message(),
            "exec: \"no-such-program-tervane\": executable file not found in $PATH");
  EXPECT_TRUE(r.Run({}).err);
}

TEST(ProcessRunner, ArgumentsAreNeverInterpretedByAShell) {
  ProcessRunner r;
  // printf reuses its format for each argument, so every item ends in "|"; the final "||" shows
  // that the empty argument arrived too.
  Result res = r.Run({"printf", "%s|", "a b", "$(echo x)", "; rm -rf /", ""});
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.output, "a b|$(echo x)|; rm -rf /||");
}

TEST(ProcessRunner, ChildGetsOnlyTheStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  ProcessRunner r;
  // What the child's descriptor of that number refers to, if anything.
  std::string script = "readlink /proc/$$/fd/" + std::to_string(leaked) + " || echo closed";
  Result res = r.Run({"sh", "-c", script});
  close(leaked);
  // "closed\n" is seven characters; comparing only the tail allows for a readlink message before
  // it.
  EXPECT_EQ(res.output.substr(res.output.size() - 7), "closed\n") << res.output;
}

TEST(ProcessRunner, SearchPathOverridesPathAndStubsRecord) {
  StubPrograms stubs({"route"});
  stubs.Answer({"route", "-n", "get", "-inet", "default"}, "   gateway: 10.0.0.1\n");
  // The last argument sends this text to standard error; Run still returns it because it combines
  // both streams by default.
  stubs.Answer({"route", "-n", "delete", "-inet", "-host", ""}, "route: bad address\n", 68, true);
  Runner& r = stubs.runner();
  EXPECT_TRUE(r.Has("route"));
  EXPECT_EQ(r.Run({"route", "-n", "get", "-inet", "default"}).output, "   gateway: 10.0.0.1\n");
  Result bad = r.Run({"route", "-n", "delete", "-inet", "-host", ""});
  EXPECT_EQ(bad.err.message(), "exit status 68");
  EXPECT_EQ(bad.output, "route: bad address\n");
  std::vector<Argv> want = {{"route", "-n", "get", "-inet", "default"},
                            {"route", "-n", "delete", "-inet", "-host", ""}};
  EXPECT_EQ(stubs.Calls(), want);
  stubs.Remove("route");
  EXPECT_FALSE(stubs.runner().Has("route-x"));
}

}  // namespace
}  // namespace tervane::hostexec
