#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "atomicfile.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AtomicFile, ReplacesWholeFilesPrivatelyAndNeverThroughALink) {
  char dir[] = "/tmp/atomicfile-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/state";

  ASSERT_TRUE(dovel::win::writeFileAtomic(path, "first"));
  ASSERT_TRUE(dovel::win::writeFileAtomic(path, "second, longer"));
  EXPECT_EQ("second, longer", readAll(path));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A link put in place of the file is replaced, and what it pointed at is left alone.
  const std::string victim = std::string(dir) + "/victim";
  std::ofstream(victim) << "untouched";
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
  ASSERT_TRUE(dovel::win::writeFileAtomic(path, "third"));
  EXPECT_EQ("untouched", readAll(victim));
  EXPECT_EQ("third", readAll(path));

  // A write that cannot be made reports it.
  EXPECT_FALSE(dovel::win::writeFileAtomic(std::string(dir) + "/missing/state", "x"));

  std::string cleanup = std::string("rm -rf ") + dir;
  EXPECT_EQ(0, std::system(cleanup.c_str()));
}

}  // namespace
