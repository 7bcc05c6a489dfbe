#include "control/cli/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tervane::cli {
namespace {

// A directory that cannot be listed is an error to show, not "no interface":
// `tervane show` as a user who may not read it must say why.
TEST(SocketNamesTest, ListsSocketsAndReportsAnUnreadableDirectory) {
  char tmpl[] = "/tmp/tervane-cli-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const char* f : {"utun9.sock", "utun1.sock", "notes.txt", ".sock"}) std::ofstream(dir + "/" + f) << "";

  std::vector<std::string> names;
  EXPECT_FALSE(SocketNames(dir, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"utun1", "utun9"}));

  for (const std::string bad : {dir + "/missing", dir + "/notes.txt"}) {
    names = {"stale"};
    Error err = SocketNames(bad, &names);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.message().find(bad), std::string::npos) << err.message();
    EXPECT_TRUE(names.empty());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tervane::cli
