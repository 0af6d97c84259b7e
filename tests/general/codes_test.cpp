// The codes the page author's reference lists for each name (docs/page-api.md, the tables of the
// codes each token and each provider name can leave) against what the names leave: each name run
// on a token or a container that serves it, with each argument refused or naming nothing, and
// with each library call it makes failing in turn. Every code a name leaves must be listed for it.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "capi_control.h"
#include "cryptoapi.h"
#include "fixture.h"
#include "test_paths.h"

namespace generaltest {
namespace {

namespace fs = std::filesystem;
using API = DovelPluginGeneralAPI;

// A row of the reference's table of codes: the codes its names can leave.
struct Row {
  // Position of the row among the table's data rows, counted from 1 and shared by every name the
  // row lists. expectListed keys its fault sweep on it, so the names of one row are swept only
  // once.
  size_t number = 0;
  // Every run of digits to the right of the row's first " | ", with duplicates dropped. Digits
  // anywhere in that cell count as codes.
  std::set<int32_t> codes;
};

// The reference's table whose header is `header`: each listed name with its row.
std::map<std::string, Row> documentedCodes(const std::string& header) {
  // Read afresh from the source tree on every call, so each test instance parses the reference
  // itself.
  const std::string text =
      dovel::testfiles::readFile(dovel::testpaths::sourceDir() + "/docs/page-api.md");
  std::map<std::string, Row> codes;
  size_t number = 0;
  // The header must stand as a whole line after a newline. When it is absent the map comes back
  // empty, and every name is reported as not in the table.
  size_t at = text.find("\n" + header + "\n");
  if (at == std::string::npos) return codes;
  // Skips the newline, the header and its own newline: for a header of 23 characters found at 100,
  // reading starts at 100 + 23 + 2 = 125.
  std::istringstream lines(text.substr(at + header.size() + 2));
  static const std::regex name("`([A-Za-z_0-9]+)`"), digits("[0-9]+");
  // The table ends at the first line that does not start with "|", such as a blank line.
  for (std::string line; std::getline(lines, line) && line.rfind("|", 0) == 0;) {
    // The separator line takes no row number.
    if (line.rfind("|---", 0) == 0) continue;
    // The first " | " splits the cell of names, with its leading "|", from the cell of codes. A
    // line without one is skipped and takes no number.
    const size_t bar = line.find(" | ");
    if (bar == std::string::npos) continue;
    const std::string names = line.substr(0, bar), listed = line.substr(bar + 3);
    Row row{++number, {}};
    for (std::sregex_iterator n(listed.begin(), listed.end(), digits), end; n != end; ++n)
      row.codes.insert(std::stoi(n->str()));
    // Each backquoted name in the first cell gets a copy of the row, so a name listed in two rows
    // keeps the later one.
    for (std::sregex_iterator n(names.begin(), names.end(), name), end; n != end; ++n)
      codes[(*n)[1]] = row;
  }
  return codes;
}

// What a call is given; each variation changes one thing.
struct Args {
  // The defaults name what SetUp makes: slot 1 holding the token, id "1" with its key and
  // certificate, and container "box" whose PIN is the one in the pin file. file and certificate
  // stay empty until SetUp fills them.
  int32_t slot = 1;
  std::u16string id = u"1";
  std::u16string pin = kPin;
  std::u16string data = u"data";
  std::u16string base64 = u"ZGF0YQ==";
  std::u16string file;
  std::u16string subject = u"CN=Codes";
  std::u16string certificate;
  // The provider changes try 0 and 1 in its place.
  int32_t cspNumber = 2;
  std::u16string container = u"box";
  std::u16string containerPin = u"1234";
  // codeOf appends these to the answers file before each call, the certificate answer first. A
  // cleared answer still writes an empty line.
  std::string pinAnswer = "pin 1234";
  std::string certificateAnswer = "certificate 1";
};

using Changes = std::vector<std::pair<const char*, std::function<void(Args&)>>>;

// The name as the reference's table spells it, with the call that runs it. The name, not the API
// member, is what the table lookup and the test's parameter name use.
struct Named {
  const char* name;
  std::function<void(Instance&, const Args&)> call;
};

const std::vector<Named>& tokenNames() {
  // Built once. The order matters: of the names that share a row, only the first in this list gets
  // the fault sweep.
  static const std::vector<Named> names = {
      {"zlgSignData",
       [](Instance& i, const Args& a) {
         i.call(&API::zlgSignData, a.slot, a.id, a.pin, a.data, 0);
       }},
      {"zlgSignDataAny",
       [](Instance& i, const Args& a) {
         // The Any variants take the data as UTF-8 bytes.
         i.call(&API::zlgSignDataAny, a.slot, a.id, a.pin, narrow(a.data), 1);
       }},
      {"zlgSignDataBase64",
       [](Instance& i, const Args& a) {
         i.call(&API::zlgSignDataBase64, a.slot, a.id, a.pin, a.base64, 0);
       }},
      {"zlgSignFile",
       [](Instance& i, const Args& a) {
         i.call(&API::zlgSignFile, a.slot, a.id, a.pin, a.file, 0);
       }},
      {"zlgHashSignData",
       [](Instance& i, const Args& a) {
         i.call(&API::zlgHashSignData, a.slot, a.id, a.pin, a.data);
       }},
      {"zlgHashSignDataAny",
       [](Instance& i, const Args& a) {
         i.call(&API::zlgHashSignDataAny, a.slot, a.id, a.pin, narrow(a.data));
       }},
      {"zlgHashSignDataBase64",
       [](Instance& i, const Args& a) {
         i.call(&API::zlgHashSignDataBase64, a.slot, a.id, a.pin, a.base64);
       }},
      {"zlgHashSignFile",
       [](Instance& i, const Args& a) {
         i.call(&API::zlgHashSignFile, a.slot, a.id, a.pin, a.file);
       }},
      {"zlgGetCertificate",
       [](Instance& i, const Args& a) { i.call(&API::zlgGetCertificate, a.slot, a.id); }},
      {"zlgGetCertInfo",
       [](Instance& i, const Args& a) { i.call(&API::zlgGetCertInfo, a.slot, a.id); }},
      {"zlgGetSubjectName",
       [](Instance& i, const Args& a) { i.call(&API::zlgGetSubjectName, a.slot, a.id); }},
      {"zlgGetSubjectDN",
       [](Instance& i, const Args& a) { i.call(&API::zlgGetSubjectDN, a.slot, a.id); }},
      {"zlgGetKeyList", [](Instance& i, const Args& a) { i.call(&API::zlgGetKeyList, a.slot); }},
      {"zlgGetKeyCount", [](Instance& i, const Args& a) { i.call(&API::zlgGetKeyCount, a.slot); }},
      {"zlgGenKeyCSR",
       [](Instance& i, const Args& a) { i.call(&API::zlgGenKeyCSR, a.slot, a.pin, a.subject); }},
      {"zlgGenKeyCSRById",
       [](Instance& i, const Args& a) {
         // An id of its own: "1" holds a key already.
         i.call(&API::zlgGenKeyCSRById, a.slot, a.id == u"1" ? u"2" : a.id, a.pin, a.subject, 1);
       }},
      {"zlgPutCertificate",
       [](Instance& i, const Args& a) {
         // The certificate is the one SetUp read back from id "1", unless a change replaces it.
         i.call(&API::zlgPutCertificate, a.slot, a.id, a.pin, a.certificate);
       }},
      {"zlgDelCertificate",
       [](Instance& i, const Args& a) { i.call(&API::zlgDelCertificate, a.slot, a.id, a.pin); }},
      {"zlgDelKey",
       [](Instance& i, const Args& a) { i.call(&API::zlgDelKey, a.slot, a.id, a.pin); }},
      {"zlgSetUserPin",
       [](Instance& i, const Args& a) { i.call(&API::zlgSetUserPin, a.slot, a.pin, kPin); }},
      {"zlgGetTokenSerial",
       [](Instance& i, const Args& a) { i.call(&API::zlgGetTokenSerial, a.slot); }},
      {"zlgTokenSerialList",
       [](Instance& i, const Args&) { i.call(&API::get_zlgTokenSerialList); }},
      {"zlgSlotCount", [](Instance& i, const Args&) { i.call(&API::get_zlgSlotCount); }},
  };
  return names;
}

const Changes& tokenChanges() {
  // Each change is applied to a fresh copy of args_ and alters one field. "nothing Base64" is the
  // exception: it spoils both the Base64 data and the certificate. Names that do not use the
  // changed field simply run as they are.
  static const Changes changes = {
      {"slot 0", [](Args& a) { a.slot = 0; }},
      {"slot 2", [](Args& a) { a.slot = 2; }},
      {"empty id", [](Args& a) { a.id.clear(); }},
      {"an id without objects", [](Args& a) { a.id = u"9"; }},
      {"wrong PIN", [](Args& a) { a.pin = u"000000"; }},
      {"empty PIN", [](Args& a) { a.pin.clear(); }},
      {"no such file", [](Args& a) { a.file += u".none"; }},
      {"nothing Base64", [](Args& a) { a.base64 = a.certificate = u"!"; }},
      {"a request, not a certificate", [](Args& a) { a.certificate = u"MAMCAQA="; }},
      {"empty subject", [](Args& a) { a.subject.clear(); }},
  };
  return changes;
}

const std::vector<Named>& providerNames() {
  // Some names differ from the API members they run (cspCertificate, cspSubjectName,
  // cspKeyContainerCount, cspDeleteKeyById); the table's spelling is the one kept.
  static const std::vector<Named> names = {
      {"cspSignData", [](Instance& i, const Args& a) { i.call(&API::cspSignData, a.data, 0); }},
      {"cspSignDataAny",
       [](Instance& i, const Args& a) { i.call(&API::cspSignDataAny, narrow(a.data), 1); }},
      {"cspSignFile", [](Instance& i, const Args& a) { i.call(&API::cspSignFile, a.file, 0); }},
      {"cspSignDataById",
       [](Instance& i, const Args& a) {
         i.call(&API::cspSignDataById, a.cspNumber, a.container, a.containerPin, a.data, 0);
       }},
      {"cspSignFileById",
       [](Instance& i, const Args& a) {
         i.call(&API::cspSignFileById, a.cspNumber, a.container, a.containerPin, a.file, 1);
       }},
      {"cspHashSignData",
       [](Instance& i, const Args& a) { i.call(&API::cspHashSignData, a.data); }},
      {"cspHashSignDataAny",
       [](Instance& i, const Args& a) { i.call(&API::cspHashSignDataAny, narrow(a.data)); }},
      {"cspHashSignFile",
       [](Instance& i, const Args& a) { i.call(&API::cspHashSignFile, a.file); }},
      {"cspHashSignDataById",
       [](Instance& i, const Args& a) {
         i.call(&API::cspHashSignDataById, a.cspNumber, a.container, a.containerPin, a.data);
       }},
      {"cspHashSignDataAnyById",
       [](Instance& i, const Args& a) {
         i.call(&API::cspHashSignDataAnyById, a.cspNumber, a.container, a.containerPin,
                narrow(a.data));
       }},
      {"cspGetCertificateById",
       [](Instance& i, const Args& a) {
         i.call(&API::cspGetCertificateById, a.cspNumber, a.container);
       }},
      {"cspCertificate",
       [](Instance& i, const Args& a) {
         // The code read afterward is whatever cspCode holds once both calls have run.
         i.call(&API::cspSignData, a.data, 0);  // a certificate chosen first
         i.call(&API::cspGetCertificate);
       }},
      {"cspSubjectName",
       [](Instance& i, const Args& a) {
         i.call(&API::cspSignData, a.data, 0);
         i.call(&API::cspGetSubjectName);
       }},
      {"cspGetKeyList", [](Instance& i, const Args&) { i.call(&API::cspGetKeyList); }},
      {"cspKeyContainerCount", [](Instance& i, const Args&) { i.call(&API::get_cspKeyCount); }},
      {"cspDeleteKeyById",
       [](Instance& i, const Args& a) {
         i.call(&API::cspDeleteKey, a.cspNumber, a.container, a.containerPin);
       }},
      {"cspClearStore", [](Instance& i, const Args&) { i.call(&API::cspClearStore); }},
      {"cspFillStore", [](Instance& i, const Args&) { i.call(&API::cspFillStore); }},
      {"cspPrepareStore", [](Instance& i, const Args&) { i.call(&API::cspPrepareStore); }},
  };
  return names;
}

const Changes& providerChanges() {
  // "no PIN, no answer" clears both the container PIN and the PIN answer, so a PIN prompt finds
  // only an empty line. "dialog cancelled" replaces the answer for the certificate choice.
  static const Changes changes = {
      {"provider 0", [](Args& a) { a.cspNumber = 0; }},
      {"provider 1, not installed", [](Args& a) { a.cspNumber = 1; }},
      {"no such container", [](Args& a) { a.container = u"none"; }},
      {"empty container name", [](Args& a) { a.container.clear(); }},
      {"wrong PIN", [](Args& a) { a.containerPin = u"9999"; }},
      {"no PIN, no answer", [](Args& a) { a.containerPin.clear(), a.pinAnswer.clear(); }},
      {"dialog cancelled", [](Args& a) { a.certificateAnswer = "certificate cancel"; }},
      {"no such file", [](Args& a) { a.file += u".none"; }},
      {"empty data", [](Args& a) { a.data.clear(); }},
  };
  return changes;
}

// Shared by both parameterised suites. SetUp builds a token key and a provider container once per
// test, and restore() returns to that state before each of the many calls one name makes.
class CodesTest : public OneInstanceTest {
 protected:
  // Each name runs some hundred times, and the soft token writes its file through to the disk at
  // every login: the tests' folders go to memory where the system has a folder there.
  static void SetUpTestSuite() {
    // Saved so that TearDownTestSuite can put TMPDIR back; an unset TMPDIR leaves this empty.
    if (const char* tmpdir = std::getenv("TMPDIR")) savedTmpdir_ = tmpdir;
    // mkdtemp fills in the XXXXXX in place. Without /dev/shm, or if mkdtemp fails, memoryDir_
    // stays empty and TMPDIR is left alone.
    std::string memory = "/dev/shm/dovel-codes.XXXXXX";
    if (fs::is_directory("/dev/shm") && mkdtemp(memory.data()) != nullptr) {
      memoryDir_ = memory;
      setenv("TMPDIR", memory.c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    // A TMPDIR that was unset, or set but empty, ends up unset.
    if (savedTmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", savedTmpdir_.c_str(), 1);
    }
    std::error_code ignored;
    if (!memoryDir_.empty()) fs::remove_all(memoryDir_, ignored);
  }
  // Static so they outlive each test and span the suite; CodesTest holds one pair for both derived
  // suites.
  static inline std::string savedTmpdir_, memoryDir_;

  // Calls GeneralTest::SetUp itself and makes the one instance with makeInstance. The token file
  // and the provider folder are snapshotted last, after the key, certificate and container exist,
  // so restore() brings all of them back.
  void SetUp() override {
    GeneralTest::SetUp();
    Instance& dovel = makeInstance();
    tokenKey(dovel, u"1", "Codes User");
    // The certificate SetUp just put on the token, in Base64, kept for zlgPutCertificate.
    args_.certificate = dovel.call(&API::zlgGetCertificate, 1, u"1");
    writeFile("data.bin", "data");
    args_.file = wide(file("data.bin"));
    // The PIN in this file matches args_.containerPin, so container "box" opens with the default
    // arguments.
    writeFile("pin", "1234\n");
    run({dovel::testpaths::outDir() + "/dovel-capi", "create-container", "--provider",
         narrow(kRutokenCsp), "--container", "box", "--keys", "both", "--pin-file", file("pin"),
         "--store"});
    token_ = dovel::testfiles::readFile(tokenFile());
    fs::copy(file("capi"), file("capi-saved"), fs::copy_options::recursive);
  }

  void TearDown() override {
    OneInstanceTest::TearDown();
    // GeneralTest::SetUp points TMPDIR at each test's own folder; this sets it back to the memory
    // folder between tests.
    if (!memoryDir_.empty()) setenv("TMPDIR", memoryDir_.c_str(), 1);
  }

  // The soft token's file under the folder that DOVEL_TOKEN_DIR names; restore() overwrites it.
  std::string tokenFile() const { return file("tokens/rtPKCS11ZMR/token-0"); }

  // The token and the provider folder as SetUp left them, every fault disarmed.
  void restore() {
    // Disarms whatever the previous call's arm set, in both the token library and the provider
    // control.
    rutoken_->reset();
    dovel::capi::control::clearFaults();
    // Written under another name and then renamed, so the token file is replaced whole.
    writeFile("token.new", token_);
    fs::rename(file("token.new"), tokenFile());
    // The folder is replaced from capi-saved, which SetUp took before any fault. This also undoes
    // the others_write permission that one provider fault adds.
    fs::remove_all(file("capi"));
    fs::copy(file("capi-saved"), file("capi"), fs::copy_options::recursive);
    // Truncated so that answers the last call left unread do not feed this one.
    std::ofstream(file("answers"), std::ios::trunc);
  }

  // Runs the call after restore(), with the answers it may need; the code it left.
  int32_t codeOf(const Named& named, const Args& args, bool token,
                 const std::function<void()>& arm = {}) {
    // Order matters. restore() clears faults, so arm runs after it, and the answers go in before
    // the call that reads them. The code comes from tokenCode or cspCode, chosen by the token
    // flag.
    restore();
    answer(args.certificateAnswer);
    answer(args.pinAnswer);
    if (arm) arm();
    named.call(dovel(), args);
    return token ? dovel().tokenCode() : dovel().cspCode();
  }

  // Every code the names leave is listed for them in the table under `header`. The names of one
  // row share their back-end operation: its library calls fail in turn for the first of them,
  // and every name meets each change of its arguments.
  void expectListed(const std::string& header, const std::string& only,
                    const std::vector<Named>& names, const Changes& changes,
                    const std::vector<std::function<void()>>& faults, bool token) {
    // Parses the table once per test instance.
    const auto documented = documentedCodes(header);
    std::set<size_t> swept;
    for (const Named& named : names) {
      SCOPED_TRACE(named.name);
      auto row = documented.find(named.name);
      // A name missing from the table still runs, with nothing listed, so any nonzero code it
      // leaves is reported as well.
      if (row == documented.end()) ADD_FAILURE() << named.name << " is not in the table " << header;
      const std::set<int32_t> listed =
          row != documented.end() ? row->second.codes : std::set<int32_t>();
      // True for a name without a row, or for the first name in the list with its row number. The
      // loop goes over every name, so names before `only` fill swept even though they never run.
      const bool sweep = row == documented.end() || swept.insert(row->second.number).second;
      // Only the test's parameter runs. The checks above run for every name, so a name missing
      // from the table fails every instance of the suite.
      if (named.name != only) continue;
      // emplace keeps the first way a code was reached; later runs that leave the same code add
      // nothing.
      std::map<int32_t, std::string> left;  // each code with the first way it was left
      left.emplace(codeOf(named, args_, token), "as it is");
      for (const auto& [what, change] : changes) {
        Args changed = args_;
        change(changed);
        left.emplace(codeOf(named, changed, token), what);
      }
      // Faults run only for the swept name of a row, and the library call sweep runs only for
      // token names.
      for (size_t k = 0; k < faults.size() && sweep; ++k)
        left.emplace(codeOf(named, args_, token, faults[k]), "fault " + std::to_string(k));
      if (token && sweep) sweepTokenCalls(named, left);
      std::ostringstream unlisted;
      for (const auto& [code, how] : left)
        if (code != 0 && !listed.count(code)) unlisted << " " << code << " (" << how << ")";
      // Compared as text, so a failure lists each unlisted code together with the change, fault or
      // failed call that first left it.
      EXPECT_EQ(unlisted.str(), "") << named.name << " leaves codes its row does not list";
    }
  }

  // Each library call the name makes, failing in turn. Not the releases (C_EX_FreeBuffer, and
  // CryptReleaseContext on the provider road): one that fails keeps what it was to release, and
  // leaves no code.
  void sweepTokenCalls(const Named& named, std::map<int32_t, std::string>& left) {
    static const char* const functions[] = {"C_GetSlotList",
                                            "C_GetTokenInfo",
                                            "C_OpenSession",
                                            "C_Login",
                                            "C_FindObjectsInit",
                                            "C_FindObjects",
                                            "C_FindObjectsFinal",
                                            "C_GetAttributeValue",
                                            "C_CreateObject",
                                            "C_DestroyObject",
                                            "C_GenerateKeyPair",
                                            "C_DigestInit",
                                            "C_Digest",
                                            "C_SignInit",
                                            "C_Sign",
                                            "C_SetPIN",
                                            "C_EX_CreateCSR",
                                            "C_EX_PKCS7Sign",
                                            "C_EX_GetCertificateInfoText"};
    // One unfaulted run first counts how often the call reaches each function, as the token
    // library's control reports it. Each count then fixes how many faulted runs follow.
    std::map<std::string, CK_ULONG> made;
    codeOf(named, args_, true);
    for (const char* function : functions) made[function] = calls(function);
    for (const auto& [function, count] : made) {
      // For a count of 3, three more runs fail the first, second and third call in turn with
      // CKR_DEVICE_ERROR. A function with count 0 adds no run. The map visits the functions in
      // alphabetical order.
      for (CK_ULONG nth = 1; nth <= count; ++nth) {
        // function points into a key of made, and nth is taken by reference; both are used only
        // while codeOf runs within this iteration.
        auto arm = [&, function = function.c_str()] {
          // ASSERT_EQ here returns only from the lambda, failing the test if the library refuses
          // to arm the fault.
          ASSERT_EQ(rutoken_->failCall(function, nth, CKR_DEVICE_ERROR), CKR_OK);
        };
        left.emplace(codeOf(named, args_, true, arm), function + " #" + std::to_string(nth));
      }
    }
  }

  // The baseline arguments; each change alters a copy, never this.
  Args args_;
  // The token file's bytes as SetUp left them, written back by restore().
  std::string token_;
};

// Keeps the list's order, so the test instances follow it.
std::vector<std::string> namesOf(const std::vector<Named>& names) {
  std::vector<std::string> out;
  for (const Named& named : names) out.push_back(named.name);
  return out;
}

// The name itself becomes the test's suffix. The table's names are letters, digits and underscores
// only, as test names need.
std::string paramName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

class TokenCodes : public CodesTest, public ::testing::WithParamInterface<std::string> {};
class ProviderCodes : public CodesTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TokenCodes, LeavesOnlyTheCodesItsRowLists) {
  const std::vector<std::function<void()>> faults = {
      // No token in the slot, and a token without objects.
      [this] { ASSERT_EQ(rutoken_->setSlots(1, 0), CKR_OK); },
      [this] { ASSERT_EQ(rutoken_->initToken(0, "empty", kSoPin, narrow(kPin).c_str()), CKR_OK); },
      // A locked PIN.
      [this] { ASSERT_EQ(rutoken_->setPinTries(0, CKU_USER, 0), CKR_OK); },
  };
  // The header must match the reference's header line exactly, spaces and bars included. The three
  // faults above appear as fault 0 to fault 2 in failure messages.
  expectListed("| token name | codes |", GetParam(), tokenNames(), tokenChanges(), faults, true);
}

TEST_P(ProviderCodes, LeavesOnlyTheCodesItsRowLists) {
  std::vector<std::function<void()>> faults;
  static const char* const entries[] = {"CertAddCertificateContextToStore",
                                        "CertCreateCertificateContext",
                                        "CertDeleteCertificateFromStore",
                                        "CertDuplicateCertificateContext",
                                        "CertEnumCertificatesInStore",
                                        "CertGetCertificateContextProperty",
                                        "CertSetCertificateContextProperty",
                                        "CertOpenStore",
                                        "CryptCreateHash",
                                        "CryptGetHashParam",
                                        "CryptGetKeyParam",
                                        "CryptGetProvParam",
                                        "CryptGetUserKey",
                                        "CryptHashData",
                                        "CryptMsgCalculateEncodedLength",
                                        "CryptMsgGetParam",
                                        "CryptMsgOpenToEncode",
                                        "CryptMsgUpdate",
                                        "CryptSetProvParam",
                                        "CertGetNameStringW",
                                        "CryptAcquireContextW",
                                        "CryptSignHashW",
                                        "CryptUIDlgSelectCertificateFromStore",
                                        "CryptEnumProvidersW"};
  // The provider folder refused (writable by others).
  faults.push_back(
      [this] { fs::permissions(file("capi"), fs::perms::others_write, fs::perm_options::add); });
  // Fault 0 is the folder permission. Faults 1 to 24 fail the first call of each entry in list
  // order, so fault 3 is CertDeleteCertificateFromStore. Faults 25 to 30 fail the second call of
  // the six entries below.
  for (const char* entry : entries)
    faults.push_back([entry] { dovel::capi::control::failCall(entry, 1, NTE_FAIL); });
  // The second call of the entries an operation calls twice or more.
  for (const char* entry :
       {"CryptAcquireContextW", "CryptGetUserKey", "CryptGetKeyParam", "CryptGetHashParam",
        "CertGetNameStringW", "CertEnumCertificatesInStore"})
    faults.push_back([entry] { dovel::capi::control::failCall(entry, 2, NTE_FAIL); });
  expectListed("| provider name | codes |", GetParam(), providerNames(), providerChanges(), faults,
               false);
}

// One test per name, such as Each/TokenCodes.LeavesOnlyTheCodesItsRowLists/zlgSignData.
INSTANTIATE_TEST_SUITE_P(Each, TokenCodes, ::testing::ValuesIn(namesOf(tokenNames())), paramName);
INSTANTIATE_TEST_SUITE_P(Each, ProviderCodes, ::testing::ValuesIn(namesOf(providerNames())),
                         paramName);

}  // namespace
}  // namespace generaltest
