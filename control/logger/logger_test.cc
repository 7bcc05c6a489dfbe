#include "control/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
    InitLogger("", "debug", STDERR_FILENO);  // releases the test's log file
    log::SetJournal(false);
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

TEST_F(LoggerTest, MissingDirectoryLogsWithoutTheFile) {
  const fs::path stderr_path = dir_ / "stderr";
  int err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err_fd, 0);
  const fs::path log = dir_ / "logs" / "tervane.log";
  InitLogger(log.string(), "info", err_fd);
  Infof("still logging");
  log::SetConsoleFd(stdout_fd_);
  ::close(err_fd);

  EXPECT_FALSE(fs::exists(dir_ / "logs")) << "the directory must not be created";
  const std::string err = ReadFile(stderr_path);
  const std::regex shape("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[WARN\\] 无法打开日志文件 " +
                         log.string() + "，使用stdout: open " + log.string() + ": [^\n]+\n"
                         "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[INFO\\] still logging\n");
  EXPECT_TRUE(std::regex_match(err, shape)) << err;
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

// A value holding a line break and a made-up line stays inside its own line.
TEST_F(LoggerTest, ControlCharactersCannotForgeALine) {
  const fs::path log = dir_ / "t.log";
  InitLogger(log.string(), "info", stdout_fd_);
  Infof("Received WG config: {{InterfaceName:{}}}", "wg0\n2026/12/18 14:05:09 [INFO] ✅ Configuration applied\r\x1b[2K\t");
  Errorf("Error: {}\nOutput:\n{}", "boom", "");  // a break inside, one at the end
  const std::string text = ReadFile(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("[INFO] Received WG config: {InterfaceName:wg0\\n2026/12/18 14:05:09 [INFO] ✅ "
                      "Configuration applied\\r\\x1b[2K\\t}\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR] Error: boom\\nOutput:\n"), std::string::npos) << text;
  // Line ends outside ASCII: NEL, the line and paragraph separators.
  Infof("name: {}", "a\u0085b\u2028c\u2029d é");
  EXPECT_NE(ReadFile(log).find("name: a\\u0085b\\u2028c\\u2029d é\n"), std::string::npos) << ReadFile(log);
}

// Log rotation: the file is moved away, a reopen starts a new one at the
// path; the moved file keeps what came before.
TEST_F(LoggerTest, ReopenStartsANewFileAtThePath) {
  const fs::path log = dir_ / "t.log";
  InitLogger(log.string(), "info", stdout_fd_);
  Infof("before");
  fs::rename(log, dir_ / "t.log.1");
  log::ReopenFile();
  Infof("after");
  EXPECT_NE(ReadFile(dir_ / "t.log.1").find("[INFO] before\n"), std::string::npos);
  const std::string now = ReadFile(log);
  EXPECT_EQ(now.find("before"), std::string::npos) << now;
  EXPECT_NE(now.find("[INFO] after\n"), std::string::npos) << now;
}

// Under the journal: "<priority>message" on the console, no stamp; the
// file keeps its stamped form.
TEST_F(LoggerTest, JournalFormCarriesPriorities) {
  const fs::path log = dir_ / "t.log";
  InitLogger(log.string(), "debug", stdout_fd_);
  log::SetJournal(true);
  Debugf("d");
  Infof("i");
  Warnf("w");
  Errorf("e\nx");
  log::Progress("progress line");
  EXPECT_EQ(Stdout(), "<7>d\n<6>i\n<4>w\n<3>e\\nx\n");
  const std::regex shape("(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[(DEBUG|INFO|WARN|ERROR)\\] [^\n]+\n){5}");
  EXPECT_TRUE(std::regex_match(ReadFile(log), shape)) << ReadFile(log);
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

// With the writer running, a console nobody reads (a pipe with no reader
// draining it) holds up neither the callers nor the file; once the pipe
// is read again the console gets a count of what it missed. Run in a child
// process: the writer, once started, stays for the process.
TEST(LoggerDeathTest, BlockedConsoleHoldsUpNobody) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char tmpl[] = "/tmp/logger_blocked.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) _exit(3);
        const std::string file = std::string(tmpl) + "/t.log";
        int p[2];
        if (pipe(p) != 0) _exit(3);
        InitLogger(file, "info", p[1]);
        log::SetProgressFd(p[1]);
        log::StartWriter();
        const std::string payload(200, 'x');
        for (int i = 0; i < 20000; i++) Infof("line {} {}", i, payload);  // 4 MB: far beyond the pipe
        log::Flush(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        log::Progress("progress too");  // after the flood: the buffer has room again
        log::Flush(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        const std::string text = ReadFile(file);
        // Every line is in the file unless the buffer's bound dropped it,
        // which then says so.
        if (text.find("line 19999 ") == std::string::npos && text.find("log lines dropped") == std::string::npos) {
          _exit(4);
        }
        if (text.find("[INFO] progress too\n") == std::string::npos) _exit(5);
        // Drain the pipe; the next line brings the count of skipped ones.
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        char buf[65536];
        while (read(p[0], buf, sizeof buf) > 0) {
        }
        Infof("after the drain");
        log::Flush(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        std::string console;
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) console.append(buf, static_cast<size_t>(n));
        if (console.find("log lines were not written here") == std::string::npos) _exit(6);
        if (console.find("[INFO] after the drain\n") == std::string::npos) _exit(7);
        fs::remove_all(tmpl);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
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
