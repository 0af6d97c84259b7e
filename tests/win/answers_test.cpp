#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "answers.h"

namespace {

TEST(Answers, TakesLinesOfTheAskedKindInOrder) {
  char dir[] = "/tmp/answers-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string path = std::string(dir) + "/answers";
  std::ofstream(path) << "# script\nmessagebox yes\npin 1234\nmessagebox no\nempty\n";
  setenv("DOVEL_ANSWERS", path.c_str(), 1);

  EXPECT_EQ("1234", dovel::win::askAnswer("pin", "PIN?").value());
  EXPECT_EQ("yes", dovel::win::askAnswer("messagebox", "Q1").value());
  EXPECT_EQ("no", dovel::win::askAnswer("messagebox", "Q2").value());
  EXPECT_EQ("", dovel::win::askAnswer("empty", "E").value());
  EXPECT_FALSE(dovel::win::askAnswer("messagebox", "Q3").has_value());  // none left: cancel

  std::ifstream in(path);
  std::stringstream rest;
  rest << in.rdbuf();
  EXPECT_EQ("# script\n", rest.str());
  unsetenv("DOVEL_ANSWERS");
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
