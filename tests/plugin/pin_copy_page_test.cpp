// A PIN that a page hands to a signing call leaves no readable copy behind, wide or 8-bit, long or
// short: neither in memory given back to the heap nor on the stack the call ran on
// (freed_memory.h).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovel_api.h"
#include "dovel_plugin.h"
#include "freed_memory.h"
#include "secret_text.h"
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

using dovel::testmemory::freedCopies;
using dovel::testmemory::stackCopies;

// Longer than any text kept inside a string object, so that every copy lives on the heap.
const std::u16string kLongPin = u"Qx7-wipe-me-PIN-4820";
// The common kind: short enough to live inside the string object itself, wherever that is.
const std::u16string kShortPin = u"5849";

std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
// UTF-16 bytes as they stand in memory.
std::string units(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

// What to search for, UTF-16 and 8-bit. Moving a string that holds its text inside the object
// leaves the text there with only its first character cleared, so the PIN without its first
// character stands for a copy and for such a remnant alike. Where other texts may hold the same
// digits (freed blocks hold the signature's Base64; 8-bit numbers are formatted for the log on
// the stack), a short PIN is searched with the zero characters that a string object keeps around
// it: its terminator after it, the cleared character or the length's high bytes before it.
std::vector<std::string> forms(const std::u16string& pin, bool onStack) {
  const std::u16string tail = pin.substr(1);
  if (pin.size() > 7) return {units(tail), narrow(tail)};
  const std::string zero8(1, '\0'), zero16(2, '\0');
  const std::string narrowForms[] = {zero8 + narrow(tail) + zero8, zero8 + narrow(pin) + zero8};
  if (onStack) return {units(tail), narrowForms[0], narrowForms[1]};
  return {zero16 + units(tail) + zero16, zero16 + units(pin) + zero16, narrowForms[0],
          narrowForms[1]};
}

class PinCopiesOnThePage : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DOVEL_REGISTRY", (dir_ + "/registry").c_str(), 1);
    setenv("TMPDIR", dir_.c_str(), 1);
  }

  // A token and a provider container of their own that take `pin`, made the process's state.
  void useKeysFor(const std::u16string& pin) {
    const std::string keys = dir_ + "/keys-" + std::to_string(pin.size());
    setenv("DOVEL_TOKEN_DIR", (keys + "/tokens").c_str(), 1);
    setenv("DOVEL_CAPI_HOME", (keys + "/capi").c_str(), 1);
    dovel::testprocess::Options options;
    options.outputFile = keys + ".out";
    int status =
        dovel::testprocess::run({"/bin/bash", dovel::testpaths::testSourceDir() + "/make_keys.sh",
                                 dovel::testpaths::outDir(), keys + "/work", narrow(pin)},
                                options)
            .status;
    ASSERT_EQ(status, 0) << dovel::testfiles::readFile(keys + ".out");
  }

  dovel::testfiles::ScratchDir scratch_{"dovel-pin-page"};
  const std::string dir_ = scratch_.path();
};

// The call runs on a thread whose stack is searched after it returned, while every block freed
// meanwhile is searched too: from the values the kit makes of the page's texts, through the
// argument binding, the scripting member and the general API's body, to the back end and the
// library behind it.
TEST_F(PinCopiesOnThePage, SigningWithAPinLeavesNoCopyInFreedMemoryOrOnTheStack) {
  for (const std::u16string& pin : {kLongPin, kShortPin}) {
    SCOPED_TRACE(narrow(pin));
    useKeysFor(pin);
    if (HasFatalFailure()) return;
    // The plug-in's objects for these keys: the token library reads its folder when it starts.
    auto api = std::make_shared<DovelAPI>(std::make_shared<Dovel>(), nullptr);
    for (const char* name : {"zlgSignData", "cspSignDataById"}) {
      SCOPED_TRACE(name);
      const std::string key = std::string(name) == "zlgSignData" ? "1" : "page-user";
      const std::vector<std::string> freedForms = forms(pin, false), stackForms = forms(pin, true);
      FB::variant signature;
      std::vector<size_t> onStack;
      std::vector<size_t> freed = freedCopies(freedForms, [&] {
        // The kit's list of the page's values (texts as UTF-8), dropped when the call ends.
        std::optional<FB::VariantList> arguments;
        // The thread does nothing after the call, so that no later work covers what it left.
        onStack = stackCopies(stackForms, [&] {
          arguments.emplace(FB::VariantList{
              FB::variant(int32_t{1}), FB::variant(std::string(key)), FB::variant(narrow(pin)),
              FB::variant(std::string("data")), FB::variant(int32_t{0})});
          signature = api->Invoke(name, *arguments);
        });
      });
      EXPECT_FALSE(signature.convert_cast<std::string>().empty())
          << dovel::testfiles::readFile(dir_ + "/Dovel.log");
      EXPECT_EQ(freed, std::vector<size_t>(freed.size(), 0)) << "freed memory";
      EXPECT_EQ(onStack, std::vector<size_t>(onStack.size(), 0)) << "the call's stack";
    }
  }
}

// The bytes of a string object itself, where a short text lives.
template <class Text>
std::string objectBytes(const Text& text) {
  return std::string(reinterpret_cast<const char*>(&text), sizeof text);
}

// Each holder that takes a PIN over from a string leaves nothing of it in that string object, so
// that a short PIN is not left behind on whatever stack the object lives on.
TEST(PinTakenOver, NothingStaysInTheStringItCameFrom) {
  for (const std::u16string& pin : {kLongPin, kShortPin}) {
    SCOPED_TRACE(narrow(pin));
    const std::string tail16 = units(pin.substr(1)), tail8 = narrow(pin.substr(1));
    std::u16string forSecret = pin, forWideValue = pin;
    std::string forNarrowValue = narrow(pin);
    SecretText secret(std::move(forSecret));
    FB::variant wideValue(std::move(forWideValue)), narrowValue(std::move(forNarrowValue));
    EXPECT_EQ(static_cast<const std::u16string&>(secret), pin);
    EXPECT_EQ(wideValue.cast<std::u16string>(), pin);
    EXPECT_EQ(narrowValue.cast<std::string>(), narrow(pin));
    EXPECT_EQ(objectBytes(forSecret).find(tail16), std::string::npos) << "SecretText";
    EXPECT_EQ(objectBytes(forWideValue).find(tail16), std::string::npos) << "FB::variant, UTF-16";
    EXPECT_EQ(objectBytes(forNarrowValue).find(tail8), std::string::npos) << "FB::variant, 8-bit";
  }
}

}  // namespace
