// The real programs together: signsetup starting the msiexec stand-in and provider setups.
#include "fixture.h"
#include "test_paths.h"
#include "test_process.h"

namespace setuptest {
namespace {

// Runs the built signsetup program as its own process instead of calling runSetup here, so the
// program reads the fixture's environment and each test's setenv values the way it would from a
// shell.
class EndToEnd : public SetupTest {
 protected:
  // The program path is quoted so that a space in the build directory cannot split it. The
  // arguments follow the closing quote, and the process's exit code is the result.
  DWORD signsetup(const std::string& args) {
    return dovel::setup::runProcessAndWait(
        fromUtf8("\"" + dovel::testpaths::outDir() + "/signsetup\" " + args));
  }
};

TEST_F(EndToEnd, SecondRunFindsTheInstalledVersion) {
  addPackage("1.0.10", "trelmix-1.0.10-x64.msi");
  answers("messagebox yes\n");
  EXPECT_EQ(0u, signsetup(""));
  auto product = dovel::msi::findProduct(toUtf8(dovel::setup::kPluginProductCode));
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ("1.0.10", product->version);
  EXPECT_EQ("trelmix-1.0.10-x64.msi", product->packageName);
  ASSERT_EQ(1u, msiexecLines().size());

  // The same package again: the question about reinstalling, and No leaves it be.
  answers("messagebox yes\nmessagebox no\n");
  EXPECT_EQ(0u, signsetup(""));
  EXPECT_EQ("", readFile(dir + "/answers"));
  EXPECT_EQ(1u, msiexecLines().size());

  // Installed 1.0.9: the package (1.0.10) is newer and updates it without asking.
  installed("1.0.9");
  // Only the confirmation is asked here. The yes left in the answers file proves that no reinstall
  // question came, and the one new call carries the reinstall properties.
  answers("messagebox yes\nmessagebox yes\n");
  EXPECT_EQ(0u, signsetup(""));
  EXPECT_EQ("messagebox yes\n", readFile(dir + "/answers"));
  ASSERT_EQ(2u, msiexecLines().size());
  EXPECT_NE(std::string::npos,
            msiexecLines()[1].find(" REBOOT=R REINSTALL=ALL REINSTALLMODE=vomus /qb"));
}

TEST_F(EndToEnd, FullExitCodeAndNoRebootOfThisMachine) {
  addPackage("1.0.10", "trelmix-1.0.10-x64.msi");
  // A failure code such as 1603 comes back unchanged. A 3010 becomes 0, and the restart request is
  // only written to the record file, so the reboot marker is left cleared.
  setenv("DOVEL_MSIEXEC_EXIT", "1603", 1);
  EXPECT_EQ(1603u, signsetup("-silent"));
  setenv("DOVEL_MSIEXEC_EXIT", "3010", 1);
  EXPECT_EQ(0u, signsetup("-silent"));
  EXPECT_NE(std::string::npos,
            readFile(dir + "/record").find("ExitWindowsEx flags=0x6 reason=0x40000 recorded"));
  EXPECT_FALSE(rebootMarker());
}

TEST_F(EndToEnd, ArchitectureChoosesThePackage) {
  addPackage("1.0.9", "trelmix-1.0.9-win32.msi");
  addPackage("1.0.10", "trelmix-1.0.10-x64.msi");
  // An absent or 0 WOW64 setting picks the win32 package, and 1 picks the x64 package.
  struct Case {
    const char* wow64;
    const char* package;
  } cases[] = {{"absent", "trelmix-1.0.9-win32.msi"},
               {"0", "trelmix-1.0.9-win32.msi"},
               {"1", "trelmix-1.0.10-x64.msi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wow64);
    // Forgetting the product makes each case a first installation, so the previous case's install
    // is never compared against.
    forgetInstalled();
    setenv("DOVEL_WIN_WOW64", c.wow64, 1);
    EXPECT_EQ(0u, signsetup("-silent"));
    EXPECT_NE(std::string::npos,
              msiexecLines().back().find(std::string("\\pkg\\") + c.package + "\""));
  }
}

TEST_F(EndToEnd, ProviderSetupBeforeThePackage) {
  addPackage("1.0.10", "trelmix-1.0.10-x64.msi");
  addProvider("csp");
  setenv("DOVEL_TEST_CSP_EXIT", "1641", 1);
  // The provider's 1641 becomes the result, and the run ends before msiexec starts.
  EXPECT_EQ(1641u, signsetup("-silent -csp -CSPArgs \"A=1 B=2\""));
  EXPECT_TRUE(msiexecLines().empty());
  // The log path's timestamp is taken from the provider's recorded command line. The substr drops
  // the newline that ends the recorded argument.
  EXPECT_EQ("/qb /Lv! \"" + dir + "/tmp\\csp_" + timestampIn(providerLines("csp").back()) +
                ".log\" A=1 B=2 ",
            readFile(dir + "/csp-args").substr(0, readFile(dir + "/csp-args").size() - 1));
}

// The program's own exit status on a Linux shell: never 0 for a failure, the full code printed.
TEST_F(EndToEnd, ExitStatusOfTheProgramItself) {
  addPackage("1.0.10", "trelmix-1.0.10-x64.msi");
  struct Case {
    const char* msiexecCode;
    int status;
  } cases[] = {{"0", 0}, {"7", 7}, {"256", 255}, {"1602", 255}, {"1603", 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msiexecCode);
    forgetInstalled();
    setenv("DOVEL_MSIEXEC_EXIT", c.msiexecCode, 1);
    dovel::testprocess::Result ran =
        dovel::testprocess::run({dovel::testpaths::outDir() + "/signsetup", "-silent"});
    // Without a normal exit the status is meaningless, so the case stops here.
    ASSERT_TRUE(ran.exited());
    EXPECT_EQ(c.status, ran.status);
    EXPECT_NE(std::string::npos,
              ran.output.find(std::string("signsetup: exit code ") + c.msiexecCode))
        << ran.output;
  }
}

}  // namespace
}  // namespace setuptest
