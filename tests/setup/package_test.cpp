// The plug-in package: where it is found, how its version meets the installed one, and the
// msiexec command line each case gives.
#include "fixture.h"

namespace setuptest {
namespace {

// Adds nothing to SetupTest; each test places its own packages.
class Package : public SetupTest {};

// The cases show the rules. Parts compare as numbers (10 > 9), and missing parts equal zero ("1.0"
// = "1.0.0"). A non-digit tail still orders ("1.0.1b" > "1.0.1a"), and empty sorts before "1".
// Parts of twenty digits, past the 64-bit range, still compare.
TEST(VersionCompare, PartByPartAsNumbers) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int order;
  } cases[] = {
      {u"1.0.10", u"1.0.9", 1},
      {u"1.0.9", u"1.0.10", -1},
      {u"1.0.12", u"1.0.12", 0},
      {u"1.0", u"1.0.0", 0},
      {u"2", u"1.9.9", 1},
      {u"1.0.1", u"1.0", 1},
      {u"1.0.1b", u"1.0.1a", 1},
      {u"", u"1", -1},
      {u"99999999999999999999.1", u"99999999999999999999.2", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.order, dovel::setup::compareVersions(c.a, c.b))
        << toUtf8(c.a) << " vs " << toUtf8(c.b);
  }
}

// Hidden sub-directories, directories named like packages and files directly in the working
// directory are skipped. Sub-directories and names sort case-blind, so a, B and c come in that
// order. Inside B, "Trelmix-1" comes before "TRELMIX-2", and the first match wins.
TEST_F(Package, SearchIsSortedCaseBlindAndTakesRegularFilesOnly) {
  fs::create_directories(work + "/.hidden");
  addPackage("1.0.9", "trelmix-0-x64.msi", ".hidden");      // never searched
  fs::create_directories(work + "/a/trelmix-dir-x64.msi");  // a directory, not a package
  addPackage("1.0.9", "trelmix-win32.msi", "a");            // another architecture
  addPackage("1.0.10", "TRELMIX-2-X64.MSI", "B");
  addPackage("1.0.10", "Trelmix-1-x64.msi", "B");
  addPackage("1.0.9", "trelmix-0-x64.msi", "c");
  std::ofstream(work + "/trelmix-top-x64.msi") << "not in a sub-directory";
  std::u16string path;
  EXPECT_EQ(ERROR_SUCCESS, dovel::setup::findPackageInSubdirectories(u"trelmix*x64*", path));
  EXPECT_EQ(fromUtf8(work + "\\B\\Trelmix-1-x64.msi"), path);
  EXPECT_EQ(ERROR_SUCCESS, dovel::setup::findPackageInSubdirectories(u"trelmix*win32*", path));
  EXPECT_EQ(fromUtf8(work + "\\a\\trelmix-win32.msi"), path);
  // 232 comes back when no file in any sub-directory matches.
  EXPECT_EQ(232u, dovel::setup::findPackageInSubdirectories(u"trelmix*arm64*", path));
  // A name that a command line cannot quote is passed over.
  fs::create_directories(work + "/0\"quoted");
  addPackage("1.0.10", "trelmix-x64.msi", "0\"quoted");
  // "0\"quoted" would sort first, but a name holding a quote is passed over, so B still wins.
  EXPECT_EQ(ERROR_SUCCESS, dovel::setup::findPackageInSubdirectories(u"trelmix*x64*", path));
  EXPECT_EQ(fromUtf8(work + "\\B\\Trelmix-1-x64.msi"), path);
  // A "*" in a name is matched by the pattern's "*" like any other character.
  addPackage("1.0.10", "trelmix*-x64.msi", "0star");
  EXPECT_EQ(ERROR_SUCCESS, dovel::setup::findPackageInSubdirectories(u"trelmix*x64*", path));
  // "0star" sorts first and its literal "*" is matched, so it now wins.
  EXPECT_EQ(fromUtf8(work + "\\0star\\trelmix*-x64.msi"), path);
}

TEST_F(Package, NoPackage) {
  answers("messagebox yes\n");
  // The search's 232 becomes the run's result. Box 139 reports it, and box 106 then repeats the
  // code.
  EXPECT_EQ(232u, run(u""));
  EXPECT_EQ((std::vector<int>{103, 139, 106}), shownIds());
  EXPECT_EQ(u"Ошибка", boxes.at(1).caption);
  EXPECT_EQ(dovel::setup::loadString(106) + u": 232.\n", boxes.at(2).text);
  boxes.clear();
  EXPECT_EQ(232u, run(u"-silent"));
  EXPECT_TRUE(boxes.empty());
}

// The double space in " REBOOT=R  /qb" is the empty reinstall part. Each extra argument is
// appended with a trailing space, and a missing feature adds ADDLOCAL=NPSIGNET. When silent with a
// newer version installed, msiexec still runs the reinstall.
TEST_F(Package, MsiexecCommandLines) {
  struct Case {
    const char* name;
    const char* installed;  // version, or null
    bool feature;
    std::u16string args;
    const char* answers;
    std::string tail;  // after the quoted log path
  } cases[] = {
      {"first installation", nullptr, true, u"", "yes", " REBOOT=R  /qb"},
      {"first installation, extra arguments", nullptr, true,
       u"-VesskaArgs A=1 -VesskaArgs \"B=\\\"x y\\\"\"", "yes", " REBOOT=R  /qb A=1  B=\"x y\" "},
      {"same version, Yes to reinstall", "1.0.10", true, u"", "yes\nmessagebox yes",
       " REBOOT=R REINSTALL=ALL REINSTALLMODE=vomus /qb"},
      {"same version, -reinstall", "1.0.10", true, u"-reinstall", "yes",
       " REBOOT=R REINSTALL=ALL REINSTALLMODE=vomus /qb"},
      {"older version installed", "1.0.9", true, u"", "yes",
       " REBOOT=R REINSTALL=ALL REINSTALLMODE=vomus /qb"},
      {"feature missing, extra arguments", "1.0.9", false, u"-VesskaArgs V=1", "yes",
       " REBOOT=R REINSTALL=ALL REINSTALLMODE=vomus /qb ADDLOCAL=NPSIGNET V=1 "},
      {"newer version installed, silent", "1.0.11", true, u"-silent", "",
       " REBOOT=R REINSTALL=ALL REINSTALLMODE=vomus /qb"},
  };
  const std::string package = addPackage("1.0.10", "trelmix-1.0.10-x64.msi");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no product and no calls.log, so exactly one msiexec line belongs to
    // this case.
    forgetInstalled();
    if (c.installed != nullptr)
      installed(c.installed,
                c.feature ? std::vector<std::string>{"NPSIGNET"} : std::vector<std::string>{});
    answers(std::string("messagebox ") + c.answers + "\n");
    fs::remove(dir + "/msi/calls.log");
    EXPECT_EQ(0u, run(c.args));
    auto calls = msiexecLines();
    ASSERT_EQ(1u, calls.size());
    // The timestamp comes from the call itself because the run picks the time. TMP is joined to
    // the log name with a backslash.
    std::string log = dir + "/tmp\\trelmix-1.0.10-x64.msi_" + timestampIn(calls[0]) + ".log";
    std::string quotedPackage = work + "\\pkg\\trelmix-1.0.10-x64.msi";
    EXPECT_EQ("msiexec /i \"" + quotedPackage + "\" /Lv! \"" + log + "\"" + c.tail, calls[0]);
    // The log is the one the stand-in wrote; the product is installed with its feature.
    EXPECT_NE(std::string::npos,
              readFile(dir + "/tmp/trelmix-1.0.10-x64.msi_" + timestampIn(calls[0]) + ".log")
                  .find("Installation completed successfully"));
    // After every case the product is 1.0.10 with NPSIGNET, even in the case that began without
    // the feature.
    auto product = dovel::msi::findProduct(toUtf8(dovel::setup::kPluginProductCode));
    ASSERT_TRUE(product.has_value());
    EXPECT_EQ("1.0.10", product->version);
    EXPECT_EQ(std::vector<std::string>{"NPSIGNET"}, product->features);
    // Before installing, the product's source list is cleared and then set to the package's file
    // name.
    std::string calls_log = readFile(dir + "/msi/calls.log");
    EXPECT_NE(std::string::npos,
              calls_log.find("MsiSourceListClearAllW {2B8E5D71-C46F-4A03-8E19-F5A2D0C7B634} "
                             "user=(null) reserved=0"));
    EXPECT_NE(
        std::string::npos,
        calls_log.find("MsiSourceListSetInfoW {2B8E5D71-C46F-4A03-8E19-F5A2D0C7B634} sid=(null) "
                       "context=4 options=0 PackageName=trelmix-1.0.10-x64.msi"));
  }
}

// These cases end from the installed version alone. msiexec never runs and the installed version
// stays as it was.
TEST_F(Package, InstalledVersionDecidesWithoutRunningMsiexec) {
  addPackage("1.0.9", "trelmix-1.0.9-x64.msi");
  struct Case {
    const char* name;
    const char* installed;
    std::u16string args;
    const char* answers;
    std::vector<int> shown;
  } cases[] = {
      // Nothing to install counts as done.
      {"same version, No to reinstall", "1.0.9", u"", "yes\nmessagebox no", {103, 147, 110}},
      {"same version, silent", "1.0.9", u"-silent", "", {}},
      {"newer installed, numbers compared", "1.0.10", u"", "yes", {103, 150, 110}},
      {"newer installed, -reinstall", "1.0.10", u"-reinstall", "yes", {103, 150, 110}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetInstalled();
    installed(c.installed);
    answers(std::string("messagebox ") + c.answers + "\n");
    boxes.clear();
    EXPECT_EQ(0u, run(c.args));
    EXPECT_EQ(c.shown, shownIds());
    for (const auto& box : boxes) {
      // 147 is the reinstall question, 150 the box for a newer installed version, and both carry
      // the "Обновление" caption.
      if (box.text == dovel::setup::loadString(147)) {
        EXPECT_EQ(MB_YESNO, box.type);
      }
      if (box.text == dovel::setup::loadString(150)) {
        EXPECT_EQ(MB_OK | MB_ICONERROR, box.type);
      }
      if (box.text == dovel::setup::loadString(147) || box.text == dovel::setup::loadString(150)) {
        EXPECT_EQ(u"Обновление", box.caption);
      }
    }
    EXPECT_TRUE(msiexecLines().empty());
    EXPECT_EQ(c.installed,
              dovel::msi::findProduct(toUtf8(dovel::setup::kPluginProductCode))->version);
  }
}

TEST_F(Package, VersionOfThePackageToInstallIsCompared) {
  // An older package of the other architecture sorts first; the x64 one is what gets installed.
  addPackage("1.0.9", "trelmix-1.0.9-win32.msi", "a");
  addPackage("1.0.10", "trelmix-1.0.10-x64.msi", "b");
  // The installed 1.0.10 equals the x64 package, so the reinstall question 147 appears. Comparing
  // with the win32 1.0.9, which sorts first, would show 150 instead.
  installed("1.0.10");
  answers("messagebox yes\nmessagebox no\n");
  EXPECT_EQ(0u, run(u""));
  EXPECT_EQ((std::vector<int>{103, 147, 110}), shownIds());
}

TEST_F(Package, ComparisonFailuresAreShownEvenWhenSilent) {
  installed("1.0.9");
  // Installed, but no package of this architecture to compare with.
  addPackage("1.0.10", "trelmix-1.0.10-win32.msi");
  // Only a win32 package exists, so the x64 search fails with 232, and box 139 appears despite
  // -silent.
  EXPECT_EQ(232u, run(u"-silent"));
  EXPECT_EQ(std::vector<int>{139}, shownIds());
  EXPECT_EQ(u"Ошибка", boxes.back().caption);
  EXPECT_EQ(MB_OK | MB_ICONERROR, boxes.back().type);
  // A file that is no package.
  std::ofstream(work + "/pkg/trelmix-broken-x64.msi") << "not a package";
  boxes.clear();
  EXPECT_EQ(ERROR_INSTALL_PACKAGE_OPEN_FAILED, run(u"-silent"));
  EXPECT_EQ(std::vector<int>{133}, shownIds());
  EXPECT_TRUE(msiexecLines().empty());
}

}  // namespace
}  // namespace setuptest
