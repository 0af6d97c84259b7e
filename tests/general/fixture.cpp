/*
 * Sets up and checks each general test. SetUp points the token, provider, registry, answer and
 * temporary folders into the test's own folder, opens the two token libraries through their
 * control entries with one token in the first, installs the provider, and records the live handles
 * and misuse counts; TearDown compares against those before it resets and closes the libraries.
 * Instance acquires the shared general API under its context and releases it on destruction. The
 * helpers make keys and CA-signed certificates with the openssl command line, verify signatures,
 * read logs piece by piece and count library calls, using the control tables SetUp opens.
 */
#include "fixture.h"

#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "answers.h"
#include "capi_counts.h"
#include "base64_text.h"
#include "winapi.h"
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace generaltest {

using dovel::testfiles::readFile;

// The constructor and destructor pair the acquire and the release. An Instance that outlives the
// test leaves sharedGeneralApi set, and TearDown reports that.
Instance::Instance(const std::string& name) : context(name) {
  ApiGuard guard(context);
  guard.acquireGeneralApi();
}

Instance::~Instance() {
  ApiGuard guard(context);
  ApiGuard::releaseGeneralApi();
}

// Every item must hold a UTF-16 string; std::get throws otherwise.
std::vector<std::u16string> texts(const FB::VariantList& list) {
  std::vector<std::u16string> out;
  for (const FB::variant& value : list) out.push_back(std::get<std::u16string>(value.value()));
  return out;
}

std::string narrow(const std::u16string& text) { return dovel::win::toUtf8(text); }
std::u16string wide(const std::string& text) { return dovel::win::fromUtf8(text); }

std::string base64(const std::string& bytes) { return dovel::testbase64::encode(bytes); }
std::string unbase64(const std::u16string& text) {
  return dovel::testbase64::decode<std::string>(text);
}

std::vector<LogLine> logLines(const std::string& log) {
  // "YYYY-MM-DD HH:MM:SS(mmm)   [LEVEL] text"
  std::vector<LogLine> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // The level is the five characters after "   [" and the text starts six places past them. With
    // the marker at 23, the level is 27 to 31 and the text starts at 34. A line without the
    // marker, or too short to hold a level, keeps its whole text under the level "?".
    size_t open = line.find("   [");
    if (open == std::string::npos || line.size() < open + 11) {
      lines.push_back({"?", line});
      continue;
    }
    lines.push_back({line.substr(open + 4, 5), line.substr(open + 11)});
  }
  return lines;
}

namespace {

// handle is set whenever dlopen succeeds, even if the entry is missing, so TearDown can close it.
// The result is null if the library, its entry or its table is missing.
DovelTokenControl* openControl(const char* name, void*& handle) {
  std::string path = dovel::testpaths::outDir() + "/" + name;
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto control =
      reinterpret_cast<DovelTokenControlFunction>(dlsym(handle, DOVEL_TOKEN_CONTROL_NAME));
  DovelTokenControl* table = nullptr;
  if (control != nullptr) control(&table);
  return table;
}

}  // namespace

void GeneralTest::SetUp() {
  char cwd[PATH_MAX];
  // Saved so TearDown can return to this working directory.
  if (getcwd(cwd, sizeof cwd) != nullptr) savedCwd_ = cwd;
  // Set before any library loads, so the token, provider, registry and answer files all fall
  // inside this test's folder.
  setenv("TMPDIR", dir_.c_str(), 1);
  setenv("DOVEL_TOKEN_DIR", file("tokens").c_str(), 1);
  setenv("DOVEL_CAPI_HOME", file("capi").c_str(), 1);
  setenv("DOVEL_REGISTRY", file("registry").c_str(), 1);
  setenv("DOVEL_ANSWERS", file("answers").c_str(), 1);
  // Creates the answers file empty.
  std::ofstream(file("answers"));
  ASSERT_EQ(sharedGeneralApi, nullptr) << "a general API object left by an earlier test";

  rutoken_ = openControl("rtPKCS11ZMR.so", rutokenHandle_);
  zeltak_ = openControl("qvpkcs11.so", zeltakHandle_);
  ASSERT_NE(rutoken_, nullptr) << "rtPKCS11ZMR.so with its control entry is needed";
  ASSERT_NE(zeltak_, nullptr) << "qvpkcs11.so with its control entry is needed";
  ASSERT_EQ(rutoken_->reset(), CKR_OK);
  ASSERT_EQ(zeltak_->reset(), CKR_OK);
  // One token, in the first slot of rtPKCS11ZMR.so; the qvpkcs11.so slot is empty.
  ASSERT_EQ(rutoken_->setSlots(1, 1), CKR_OK);
  ASSERT_EQ(rutoken_->initToken(0, "general", kSoPin, narrow(kPin).c_str()), CKR_OK);
  ASSERT_EQ(zeltak_->setSlots(1, 0), CKR_OK);

  for (const std::u16string& provider : {kRutokenCsp})
    run({dovel::testpaths::outDir() + "/dovel-capi", "install-provider", narrow(provider)});
  // The baselines are taken after the provider install, so TearDown compares only what the test
  // itself left.
  liveAtStart_ = dovel::capi::control::liveHandles();
  misuseAtStart_ = dovel::capi::control::misuse();
}

void GeneralTest::TearDown() {
  dovel::win::setAnswerObserver(nullptr);
  // Forces the user count to zero and releases under a context of its own, so the next test's
  // SetUp check does not fail as well.
  if (sharedGeneralApi != nullptr) {
    ADD_FAILURE() << "the general API object outlived the test's instances";
    SessionContext cleanup("cleanup");
    ApiGuard guard(cleanup);
    sharedGeneralApiUsers = 0;
    ApiGuard::releaseGeneralApi();
  }
  dovel::testcapi::expectNothingLeftOrMisused(liveAtStart_, misuseAtStart_);
  if (!savedCwd_.empty() && chdir(savedCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back";
  // Each control table is reset before its library is closed.
  for (auto [control, handle] :
       {std::pair{rutoken_, rutokenHandle_}, std::pair{zeltak_, zeltakHandle_}}) {
    if (control != nullptr) control->reset();
    if (handle != nullptr) dlclose(handle);
  }
  rutoken_ = zeltak_ = nullptr;
  rutokenHandle_ = zeltakHandle_ = nullptr;
  unsetenv("DOVEL_ANSWERS");
}

std::string GeneralTest::logOf(const std::string& name) const {
  return readFile(file(name + ".log"));
}

// Returns only the part of the named log written since the last call for that name, keeping the
// offset per name in seen_. For example, a 120-byte log comes back whole and 120 is recorded; once
// the log grows to 200 bytes, bytes 120 to 199 come back.
std::vector<LogLine> GeneralTest::newLines(const std::string& name) {
  std::string log = logOf(name);
  size_t* seen = nullptr;
  for (auto& entry : seen_)
    if (entry.first == name) seen = &entry.second;
  if (seen == nullptr) {
    seen_.emplace_back(name, 0);
    seen = &seen_.back().second;
  }
  // A log shorter than the recorded offset is read again in full.
  std::string fresh = *seen <= log.size() ? log.substr(*seen) : log;
  *seen = log.size();
  return logLines(fresh);
}

void GeneralTest::answer(const std::string& line) {
  // Appends, so answers queue in the order they are given.
  std::ofstream(file("answers"), std::ios::app) << line << "\n";
}

void GeneralTest::writeFile(const std::string& name, const std::string& bytes) const {
  dovel::testfiles::writeFile(file(name), bytes);
}

std::string GeneralTest::run(const std::vector<std::string>& argv) {
  dovel::testprocess::Result result = dovel::testprocess::run(argv);
  // A nonzero status is a nonfatal failure, and the output is returned anyway.
  EXPECT_EQ(result.status, 0) << argv[0] << " " << argv[1] << "\n" << result.output;
  return result.output;
}

std::string GeneralTest::openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string GeneralTest::caPath() {
  std::string ca = file("ca.pem");
  // The CA is made once per test folder and then reused, with its key beside it in ca.key.
  if (!std::filesystem::exists(ca)) {
    openssl({"req", "-engine", "gost", "-x509", "-newkey", "gost2001", "-pkeyopt", "paramset:A",
             "-nodes", "-keyout", file("ca.key"), "-out", ca, "-subj", "/CN=Test CA/O=Dovel Test",
             "-days", "30"});
  }
  return ca;
}

void GeneralTest::tokenKey(Instance& instance, const std::u16string& id,
                           const std::string& commonName) {
  // Makes the key pair and request on slot 1, has openssl sign the request with the test CA, and
  // puts the certificate back under the same id. The ASSERTs end the helper early on failure.
  std::u16string request = instance.call(&DovelPluginGeneralAPI::zlgGenKeyCSRById, 1, id, kPin,
                                         u"CN=" + wide(commonName), 0);
  ASSERT_FALSE(request.empty()) << logOf(instance.context.name);
  std::string stem = file("request-" + narrow(id));
  writeFile("request-" + narrow(id) + ".der", unbase64(request));
  openssl(
      {"req", "-engine", "gost", "-inform", "DER", "-in", stem + ".der", "-out", stem + ".pem"});
  // serial_ grows with each certificate signed here, so the certificates made in one test have
  // distinct serials.
  openssl({"x509", "-engine", "gost", "-req", "-in", stem + ".pem", "-CA", caPath(), "-CAkey",
           file("ca.key"), "-set_serial", std::to_string(serial_++), "-days", "30", "-outform",
           "DER", "-out", stem + ".crt"});
  std::u16string certificate = wide(base64(readFile(stem + ".crt")));
  ASSERT_EQ(instance.call(&DovelPluginGeneralAPI::zlgPutCertificate, 1, id, kPin, certificate), 1);
}

void GeneralTest::cspContainer(const std::u16string& provider, const std::string& container) {
  run({dovel::testpaths::outDir() + "/dovel-capi", "create-container", "--provider",
       narrow(provider), "--container", container, "--keys", "exchange", "--store"});
}

void GeneralTest::verifySignature(const std::u16string& signature, const std::string& content,
                                  bool detached, bool chainToCa) {
  writeFile("verify.sig", unbase64(signature));
  writeFile("verify.content", content);
  std::vector<std::string> args = {
      "cms", "-verify", "-engine",          "gost", "-binary",         "-inform",
      "DER", "-in",     file("verify.sig"), "-out", file("verify.out")};
  // A detached signature needs the content passed separately; in both cases the output is compared
  // to the content.
  if (detached) args.insert(args.end(), {"-content", file("verify.content")});
  if (chainToCa) {
    args.insert(args.end(), {"-CAfile", caPath()});
  } else {
    args.push_back("-noverify");  // a self-signed certificate: the signature alone is checked
  }
  openssl(args);
  EXPECT_EQ(readFile(file("verify.out")), content);
}

CK_ULONG GeneralTest::calls(const char* function) {
  CK_ULONG count = 0;
  // The count stays 0 if the library reports none.
  rutoken_->callCount(function, &count);
  return count;
}

CK_ULONG GeneralTest::openSessions() {
  CK_ULONG rutoken = 0, zeltak = 0;
  rutoken_->openSessionCount(&rutoken);
  zeltak_->openSessionCount(&zeltak);
  // The sessions still open in either library.
  return rutoken + zeltak;
}

}  // namespace generaltest
