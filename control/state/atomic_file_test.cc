#include "control/state/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tervane::state {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  AtomicFileTest() {
    char tmpl[] = "/tmp/tervane-state-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~AtomicFileTest() override { std::filesystem::remove_all(dir_); }

  std::string Read(const std::string& path) {
    std::string out;
    bool found = false;
    EXPECT_FALSE(ReadFile(path, &out, &found));
    return found ? out : "<none>";
  }

  // Runs a write in a child process that ends at `point`, as a crash would.
  void WriteAndDieAt(const std::string& path, const std::string& content, const char* point) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetCrashPointForTest([point](std::string_view at) {
        if (at == point) _exit(0);
      });
      (void)WriteFileAtomic(path, content, 0600);
      _exit(1);  // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << point;
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, ACrashLeavesTheOldOrTheNewContentNeverAMix) {
  const std::string path = dir_ + "/sub/state";
  EXPECT_EQ(Read(path), "<none>");
  ASSERT_FALSE(WriteFileAtomic(path, "old\n", 0600));
  // The directory was made, for the owner only.
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  WriteAndDieAt(path, "new\n", "written");  // before the rename
  EXPECT_EQ(Read(path), "old\n");
  WriteAndDieAt(path, "newer\n", "renamed");  // after it
  EXPECT_EQ(Read(path), "newer\n");

  // A temporary file a crash left behind, even one readable by all, is
  // overwritten and never shows its mode on the result.
  std::ofstream(path + ".tmp") << "left over";
  chmod((path + ".tmp").c_str(), 0644);
  ASSERT_FALSE(WriteFileAtomic(path, "secret", 0600));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(path), "secret");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  ASSERT_FALSE(RemoveFile(path));
  EXPECT_EQ(Read(path), "<none>");
  EXPECT_FALSE(RemoveFile(path));  // already gone
}

TEST_F(AtomicFileTest, Errors) {
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_TRUE(WriteFileAtomic(dir_ + "/file/below", "x", 0600));  // a file where a directory must be
  std::string out;
  bool found = true;
  EXPECT_TRUE(ReadFile(dir_, &out, &found));  // a directory is no file
}

}  // namespace
}  // namespace tervane::state
