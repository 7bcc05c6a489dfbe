#include "control/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/default_log.h"
#include "gtest/gtest.h"

namespace tervane::logger {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own directory and a file standing in for stdout.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logger_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    stdout_path_ = dir_ / "stdout";
    stdout_fd_ = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(stdout_fd_, 0);
  }
  void TearDown() override {
    InitLogger("", "debug", STDOUT_FILENO);  // releases the test's log file
    SetDefaultLogFd(2);
    ::close(stdout_fd_);
    fs::remove_all(dir_);
  }
  std::string Stdout() { return ReadFile(stdout_path_); }

  fs::path dir_;
  fs::path stdout_path_;
  int stdout_fd_ = -1;
};

TEST_F(LoggerTest, LinesCarryStampPrefixAndOneNewline) {
  const fs::path log = dir_ / "t.log";
  InitLogger(log.string(), "debug", stdout_fd_);
  Infof("hello {}", 42);
  Errorf("bad thing: {}\n", "boom");  // already ends with a newline
  Debugf("dbg");
  const std::string out = Stdout();
  const std::regex shape(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[INFO\\] hello 42\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[ERROR\\] bad thing: boom\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[DEBUG\\] dbg\n");
  EXPECT_TRUE(std::regex_match(out, shape)) << out;
  // The file gets the very same bytes.
  EXPECT_EQ(ReadFile(log), out);
}

TEST_F(LoggerTest, LevelFilter) {
  struct Case {
    const char* level;
    Level want;
    bool info_shown;
  };
  const Case cases[] = {
      {"debug", DEBUG, true}, {"DEBUG", DEBUG, true}, {"info", INFO, true},
      {"verbose", INFO, true}, {"", INFO, true},      {"WARN", WARN, false},
      {"warn", WARN, false},   {"Error", ERROR, false}, {"error", ERROR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_EQ(ftruncate(stdout_fd_, 0), 0);
    ASSERT_EQ(lseek(stdout_fd_, 0, SEEK_SET), 0);
    InitLogger("", c.level, stdout_fd_);
    EXPECT_EQ(CurrentLevel(), c.want);
    Infof("info-line");
    Errorf("error-line");
    const std::string out = Stdout();
    EXPECT_EQ(out.find("[INFO] info-line") != std::string::npos, c.info_shown) << out;
    // Error lines pass every threshold.
    EXPECT_NE(out.find("[ERROR] error-line"), std::string::npos) << out;
  }
}

TEST_F(LoggerTest, MissingDirectoryFallsBackToStdout) {
  const fs::path stderr_path = dir_ / "stderr";
  int err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err_fd, 0);
  SetDefaultLogFd(err_fd);
  const fs::path log = dir_ / "logs" / "tervane.log";
  InitLogger(log.string(), "info", stdout_fd_);
  Infof("still logging");
  ::close(err_fd);

  EXPECT_FALSE(fs::exists(dir_ / "logs")) << "the directory must not be created";
  const std::string err = ReadFile(stderr_path);
  const std::regex shape("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 无法打开日志文件 " +
                         log.string() + "，使用stdout: open " + log.string() + ": .+\n");
  EXPECT_TRUE(std::regex_match(err, shape)) << err;
  EXPECT_NE(Stdout().find("[INFO] still logging\n"), std::string::npos);
}

TEST_F(LoggerTest, ExistingFileIsAppendedAndNewFileIs0644) {
  const fs::path log = dir_ / "t.log";
  const mode_t old_mask = ::umask(022);
  InitLogger(log.string(), "info", stdout_fd_);
  ::umask(old_mask);
  Infof("first");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  InitLogger(log.string(), "info", stdout_fd_);  // a restart of the daemon
  Infof("second");
  const std::string text = ReadFile(log);
  const size_t first = text.find("[INFO] first\n");
  const size_t second = text.find("[INFO] second\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
}

TEST_F(LoggerTest, FailedStdoutWriteIsNotPassedToFile) {
  const fs::path log = dir_ / "t.log";
  int ro = ::open("/dev/null", O_RDONLY);  // every write fails with EBADF
  ASSERT_GE(ro, 0);
  InitLogger(log.string(), "info", ro);
  Infof("lost");
  Errorf("lost too");
  ::close(ro);
  EXPECT_EQ(ReadFile(log), "");
}

TEST_F(LoggerTest, ConcurrentLinesStayWholeAndInTheSameOrderInBothCopies) {
  const fs::path log = dir_ / "t.log";
  InitLogger(log.string(), "info", stdout_fd_);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < 200; i++) Infof("t{} i{} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = Stdout();
  EXPECT_EQ(ReadFile(log), out);
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  const std::regex shape("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[INFO\\] t\\d i\\d+ x{300}");
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
    count++;
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(LoggerDeathTest, FatalfLogsAndExitsWithOne) {
  EXPECT_EXIT(
      {
        InitLogger("", "error", STDERR_FILENO);
        Fatalf("Failed to create WireGuard manager: {}", "no tun");
      },
      ::testing::ExitedWithCode(1), "\\[ERROR\\] Failed to create WireGuard manager: no tun");
}

}  // namespace
}  // namespace tervane::logger
