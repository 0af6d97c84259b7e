// A PIN that a page hands to a signing call leaves no readable copy in memory given back to the
// heap, wide or 8-bit: from the list of values the kit makes of the page's arguments, through
// the argument binding, the scripting member and the general API's body, to the back end and the
// library behind it. Every block this program frees while the call runs is searched
// (freed_memory.h).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dovel_api.h"
#include "dovel_plugin.h"
#include "freed_memory.h"
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;

// Longer than any text kept inside a string object, so that every copy lives on the heap.
const std::u16string kWidePin = u"Qx7-wipe-me-PIN-4820";
const std::string kPin(kWidePin.begin(), kWidePin.end());
// Its UTF-16 bytes in memory.
const std::string kPinUnits(reinterpret_cast<const char*>(kWidePin.data()),
                            kWidePin.size() * sizeof(char16_t));

class PinCopiesOnThePage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dovel-pin-page.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("DOVEL_TOKEN_DIR", (dir_ + "/tokens").c_str(), 1);
    setenv("DOVEL_CAPI_HOME", (dir_ + "/capi").c_str(), 1);
    setenv("DOVEL_REGISTRY", (dir_ + "/registry").c_str(), 1);
    setenv("TMPDIR", dir_.c_str(), 1);
    dovel::testprocess::Options options;
    options.outputFile = dir_ + "/make_keys.out";
    int status = dovel::testprocess::run({"/bin/bash", dovel::testpaths::testSourceDir() + "/make_keys.sh",
                                          dovel::testpaths::outDir(), dir_ + "/work", kPin},
                                         options).status;
    ASSERT_EQ(status, 0) << dovel::testfiles::readFile(dir_ + "/make_keys.out");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string dir_;
};

TEST_F(PinCopiesOnThePage, SigningWithAPinLeavesNoCopyInFreedMemory) {
  auto api = std::make_shared<DovelAPI>(std::make_shared<Dovel>(), nullptr);
  struct Row {
    const char* name;
    FB::VariantList arguments;  // as the kit makes them of the page's values: texts as UTF-8
  } rows[] = {
      {"zlgSignData", {int32_t{1}, std::string("1"), kPin, std::string("data"), int32_t{0}}},
      {"cspSignDataById", {int32_t{1}, std::string("page-user"), kPin, std::string("data"), int32_t{0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string signature;
    std::vector<size_t> copies = dovel::testmemory::freedCopies({kPinUnits, kPin}, [&] {
      FB::VariantList arguments = row.arguments;  // the kit's list, dropped when the call ends
      signature = api->Invoke(row.name, arguments).convert_cast<std::string>();
    });
    EXPECT_FALSE(signature.empty()) << dovel::testfiles::readFile(dir_ + "/Dovel.log");
    EXPECT_EQ(copies[0], 0u) << "UTF-16";
    EXPECT_EQ(copies[1], 0u) << "8-bit";
  }
}

}  // namespace
