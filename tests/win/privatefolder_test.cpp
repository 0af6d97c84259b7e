// The folders the stand-ins and the log keep their files in belong to the user alone.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "atomicfile.h"
#include "test_env.h"
#include "test_files.h"
#include "test_process.h"

namespace {

class PrivateFolders : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(scratch_.remove()); }
  dovel::testfiles::ScratchDir scratch_{"private-folders"};
  const std::string dir_ = scratch_.path();
};

// Another user's id for the ownership cases; they need root to hand a folder over.
bool canChown() { return geteuid() == 0; }
constexpr uid_t kOtherUser = 65534;

TEST_F(PrivateFolders, OnlyTheUsersOwnRealFoldersAreAccepted) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> prepare;  // makes dir_/state (or not)
    bool accepted;
    const char* reason;  // in the message on stderr
  } cases[] = {
      {"missing: made private", [](const std::string&) {}, true, nullptr},
      {"own, 0700", [](const std::string& p) { mkdir(p.c_str(), 0700); }, true, nullptr},
      {"own, 0755", [](const std::string& p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0755); },
       true, nullptr},
      {"writable by all",
       [](const std::string& p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0777); }, false,
       "writable by group or others"},
      {"writable by the group",
       [](const std::string& p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0770); }, false,
       "writable by group or others"},
      {"symbolic link to a private folder",
       [this](const std::string& p) {
         mkdir((dir_ + "/real").c_str(), 0700);
         symlink((dir_ + "/real").c_str(), p.c_str());
       },
       false, "symbolic link"},
      {"a regular file", [](const std::string& p) { std::ofstream(p) << "x"; }, false,
       "not a directory"},
      {"owned by another user",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         if (canChown()) chown(p.c_str(), kOtherUser, kOtherUser);
       },
       !canChown(), "owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ + "/state";
    ASSERT_EQ(0, dovel::testprocess::run({"rm", "-rf", path, dir_ + "/real"}).status);
    c.prepare(path);
    testing::internal::CaptureStderr();
    const bool made = dovel::win::makePrivateFolders(path, "sub/leaf");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(made, c.accepted);
    if (c.accepted) {
      struct stat st {};
      ASSERT_EQ(0, lstat((path + "/sub/leaf").c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(0700u, st.st_mode & 0777);
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find("refusing the folder " + path + ": "), std::string::npos) << said;
      EXPECT_NE(said.find(c.reason), std::string::npos) << said;
      EXPECT_NE(0, access((path + "/sub").c_str(), F_OK));  // nothing made inside
    }
  }
}

TEST_F(PrivateFolders, EveryFolderBelowTheRootIsCheckedAndReadingMakesNothing) {
  const std::string root = dir_ + "/root";
  ASSERT_TRUE(dovel::win::makePrivateFolders(root, "a"));
  // A folder below the root that someone made writable by all, or replaced by a link.
  ASSERT_EQ(0, chmod((root + "/a").c_str(), 0777));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dovel::win::makePrivateFolders(root, "a/b"));
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find(root + "/a: it is writable by group or others"),
      std::string::npos);
  ASSERT_EQ(0, rmdir((root + "/a").c_str()));
  ASSERT_EQ(0, symlink(dir_.c_str(), (root + "/a").c_str()));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dovel::win::makePrivateFolders(root, "a"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("symbolic link"), std::string::npos);
  // Checking tells a refused folder, even with a missing one below it, from a missing one.
  using dovel::win::FolderState;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dovel::win::checkPrivateFolders(root, "a/missing"), FolderState::Refused);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("symbolic link"), std::string::npos);
  // Without creating, a missing folder is simply not there: no message, nothing made.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dovel::win::makePrivateFolders(root, "missing/deeper", false));
  EXPECT_EQ(dovel::win::checkPrivateFolders(root, "missing/deeper"), FolderState::Missing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(0, access((root + "/missing").c_str(), F_OK));
  EXPECT_TRUE(dovel::win::makePrivateFolders(root, std::string(), false));
  EXPECT_EQ(dovel::win::checkPrivateFolders(root), FolderState::Private);
}

// The stand-ins' state lives under the home directory, never under a folder all users share.
TEST(StateRoot, HomeOrTheUserDatabasesHome) {
  dovel::testenv::SavedEnv home("HOME");
  passwd* entry = getpwuid(geteuid());
  ASSERT_NE(nullptr, entry);
  const std::string databaseHome = std::string(entry->pw_dir) + "/.dovel";
  struct Case {
    const char* home;  // null: unset
    std::string expected;
  } cases[] = {
      {"/home/someone", "/home/someone/.dovel"}, {"", databaseHome}, {nullptr, databaseHome}};
  for (const Case& c : cases) {
    home.set(c.home);
    EXPECT_EQ(dovel::win::defaultStateRoot(), c.expected);
  }
}

}  // namespace
