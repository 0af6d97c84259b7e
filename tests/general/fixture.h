// Test fixture for the general API object: the real token back end on the soft token libraries
// (linked beside testout/dovel_general_tests.so) and the real provider back end on the CryptoAPI
// stand-in, each test with state folders of its own.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api_guard.h"
#include "capi_control.h"
#include "dovel_token_control.h"
#include "general_api.h"
#include "test_files.h"

namespace generaltest {

inline const char* const kSoPin = "87654321";
inline const std::u16string kPin = u"12345678";
inline const std::u16string kRutokenCsp = u"GOST R 34.10-2001 Rutoken CSP";

// One scripting object as the general API sees it: a session that holds the shared object from
// construction to destruction, and calls made under a guard on that session.
class Instance {
 public:
  explicit Instance(const std::string& name = "Dovel");
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  template <class Method, class... Args>
  auto call(Method method, Args&&... args) {
    ApiGuard guard(context);
    return (guard.api->*method)(std::forward<Args>(args)...);
  }
  int32_t tokenCode() const { return context.tokenErrorCode; }
  int32_t cspCode() const { return context.cspErrorCode; }

  SessionContext context;
};

// The elements of a script list, as texts.
std::vector<std::u16string> texts(const FB::VariantList& list);
std::string narrow(const std::u16string& text);  // UTF-8
std::u16string wide(const std::string& text);    // from UTF-8
std::string base64(const std::string& bytes);
std::string unbase64(const std::u16string& text);

// A log split into lines of level and text ("INFO ", "...").
struct LogLine {
  std::string level;
  std::string text;
};
std::vector<LogLine> logLines(const std::string& log);

class GeneralTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string logOf(const std::string& name = "Dovel") const;
  // The lines written to name's log since the last call for that name.
  std::vector<LogLine> newLines(const std::string& name = "Dovel");
  void answer(const std::string& line);
  std::string file(const std::string& name) const { return scratch_.file(name); }
  void writeFile(const std::string& name, const std::string& bytes) const;

  // Runs a program; its status must be 0. Returns what it wrote.
  std::string run(const std::vector<std::string>& argv);
  std::string openssl(const std::vector<std::string>& args);
  std::string caPath();  // a GOST test CA, made on first use

  // A key pair with a certificate from the test CA under `id` on the token in slot 1, made through
  // the bodies of `instance`.
  void tokenKey(Instance& instance, const std::u16string& id, const std::string& commonName);
  // A container of `provider` with both keys and a self-signed certificate "CN=<container>",
  // also added to the "MY" store.
  void cspContainer(const std::u16string& provider, const std::string& container);
  // Checks a CMS/PKCS#7 signature (Base64 of its DER) over `content` with openssl.
  void verifySignature(const std::u16string& signature, const std::string& content, bool detached,
                       bool chainToCa);

  CK_ULONG calls(const char* function);  // calls made to rtPKCS11ZMR.so
  CK_ULONG openSessions();

  dovel::testfiles::ScratchDir scratch_{"dovel-general-test"};
  const std::string dir_ = scratch_.path();
  DovelTokenControl* rutoken_ = nullptr;
  DovelTokenControl* zeltak_ = nullptr;

 private:
  void* rutokenHandle_ = nullptr;
  void* zeltakHandle_ = nullptr;
  std::string savedCwd_;
  // The CryptoAPI stand-in's counts when the test began: the bodies must leave no handle open
  // and misuse none.
  dovel::capi::control::LiveHandles liveAtStart_;
  dovel::capi::control::Misuse misuseAtStart_;
  std::vector<std::pair<std::string, size_t>> seen_;
  int serial_ = 1;
};

// A general test with one plug-in instance, "Dovel": the subclass's SetUp makes it (makeInstance)
// once the state it needs is ready; it goes before the rest of the test's world.
class OneInstanceTest : public GeneralTest {
 protected:
  void TearDown() override {
    instance_.reset();
    GeneralTest::TearDown();
  }
  Instance& makeInstance() {
    instance_ = std::make_unique<Instance>();
    return *instance_;
  }
  Instance& dovel() { return *instance_; }

 private:
  std::unique_ptr<Instance> instance_;
};

}  // namespace generaltest
