// The soft token's standard PKCS#11 interface and its test control entry, for both vendor builds.
#include "token_fixture.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

using namespace softtoken_test;

namespace {

// The SO PIN and user PIN that initToken hands to the control entry. Tests that log in with kPin,
// or that call C_InitToken and then C_InitPIN with these strings, depend on both PINs being set
// this way.
const std::string kSoPin = "87654321";
const std::string kPin = "1234";
// Passed as CKA_GOSTR3410_PARAMS to key generation and key import, and compared byte for byte when
// read back. In engineVerifies, its bytes at index 7 and 8 (0x23 and 0x01) select paramset "A".
const Bytes kParamA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
// Accepted as the CKM_GOSTR3411 mechanism parameter. With its last byte changed to 2 it is
// refused, and given to the raw signing mechanism it is refused too.
const Bytes kDigestOid = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

// Turns each byte into two lower-case hex digits, so {0x0A, 0xFF} gives "0aff". The three-byte
// buffer holds both digits and the terminating NUL that snprintf writes. It is used to compare
// digests and to search the token file for a private value or a PIN written as hex.
std::string hex(const Bytes& b) {
  std::string out;
  char buf[3];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Parameterised by a library name from kLibraries. Each test object builds its own TempDir and
// Library, and every test case runs against each vendor build.
class TokenTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Declared before lib, so the language destroys lib first and the directory object is still
  // alive while the library is torn down.
  TempDir dir;
  std::unique_ptr<Library> lib;
  // f and ctl are copies of pointers held by lib. After lib.reset() they must not be used until
  // load() sets them again.
  CK_FUNCTION_LIST* f = nullptr;
  DovelTokenControl* ctl = nullptr;

  void SetUp() override { load(); }
  // Also called after lib.reset() to load the library afresh. The new instance has only what it
  // reads back from the state folder, much as a new process would.
  void load() {
    lib = std::make_unique<Library>(GetParam());
    f = lib->f;
    ctl = lib->control;
  }
  // Builds the per-library folder tokens/<library name> under the temp directory. Tests read
  // token-0, lock and armed from it, and give each vendor build a separate one.
  std::string stateDir() const { return dir.path() + "/tokens/" + GetParam(); }

  // Sets up the token through the control entry, so both the SO and the user PIN exist without any
  // session. The ASSERT inside this void helper only returns from the helper, so a failing test
  // carries on.
  void initToken(CK_SLOT_ID slot = 0) {
    ASSERT_EQ(ctl->initToken(slot, "test token", kSoPin.c_str(), kPin.c_str()), CKR_OK);
  }
  // CKF_SERIAL_SESSION is always set, and rw adds CKF_RW_SESSION. On failure the EXPECT records it
  // and the handle 0 is returned.
  CK_SESSION_HANDLE open(bool rw = true, CK_SLOT_ID slot = 0) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr,
                               nullptr, &s),
              CKR_OK);
    return s;
  }
  CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot = 0) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f->C_GetTokenInfo(slot, &info), CKR_OK);
    return info;
  }
  // Starts at 99 so that a control call that writes nothing shows up as a wrong count. It always
  // reads slot 0.
  CK_ULONG tries(CK_USER_TYPE user) {
    CK_ULONG n = 99;
    EXPECT_EQ(ctl->getPinTries(0, user, &n), CKR_OK);
    return n;
  }

  // Makes a token key pair whose two halves share the given id and parameter bytes; five
  // attributes are passed for each half. The const_casts exist only because CK_ATTRIBUTE has a
  // non-const pValue. The labels and id must live until the call returns, which locals and
  // parameters here do.
  CK_RV generate(CK_SESSION_HANDLE s, const std::string& id, const Bytes& params,
                 CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_CLASS pc = CKO_PUBLIC_KEY, qc = CKO_PRIVATE_KEY;
    std::string pl = "Public Key", ql = "Private Key";
    CK_ATTRIBUTE pt[] = {
        {CKA_CLASS, &pc, sizeof pc},
        {CKA_TOKEN, &yes, 1},
        {CKA_LABEL, pl.data(), pl.size()},
        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
        {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    CK_ATTRIBUTE qt[] = {
        {CKA_CLASS, &qc, sizeof qc},
        {CKA_TOKEN, &yes, 1},
        {CKA_LABEL, ql.data(), ql.size()},
        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
        {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    CK_MECHANISM m{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    return f->C_GenerateKeyPair(s, &m, pt, 5, qt, 5, &pub, &priv);
  }
  // Gives no CKA_CERTIFICATE_TYPE. AttributeLengthQueryThenValue expects the token to supply one
  // the size of a CK_ULONG.
  CK_RV createCertificate(CK_SESSION_HANDLE s, const std::string& id, const Bytes& der,
                          CK_OBJECT_HANDLE& h) {
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    std::string label = "Certificate";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_LABEL, label.data(), label.size()},
                        {CKA_ID, const_cast<char*>(id.data()), id.size()},
                        {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()}};
    return f->C_CreateObject(s, t, 5, &h);
  }
  // Starts a raw signature and signs in one part a 32-byte hash whose first byte is 1 and the rest
  // zero. The signature is thrown away. The first code other than CKR_OK, from either call, is
  // returned.
  CK_RV signOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{CKM_GOSTR3410, nullptr, 0};
    if (CK_RV rv = f->C_SignInit(s, &m, key); rv != CKR_OK) return rv;
    unsigned char hash[32] = {1}, sig[64];
    CK_ULONG len = sizeof sig;
    return f->C_Sign(s, hash, sizeof hash, sig, &len);
  }
  // Runs the whole Init, FindObjects, Final cycle with a single FindObjects call that has room for
  // 300 handles, then shrinks the vector to the count returned. An empty template matches every
  // object the session can see.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> t) {
    EXPECT_EQ(f->C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out(300);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    out.resize(n);
    return out;
  }
  // Asks for the length with a null pValue, then sizes the vector and asks again for the bytes.
  Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return v;
  }
};

// Each TEST_P below runs once per entry of kLibraries.
INSTANTIATE_TEST_SUITE_P(Vendors, TokenTest, ::testing::ValuesIn(kLibraries));

// ---------------------------------------------------------------- slots and tokens

TEST_P(TokenTest, SlotLayoutFromControlShowsInSlotListAndTokenInfo) {
  // Three slots, with mask 0x5 (binary 101): slots 0 and 2 hold a token and slot 1 is empty. So
  // the present-only list has two entries, {0, 2}, and the full list has three.
  ASSERT_EQ(ctl->setSlots(3, 0x5), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  CK_SLOT_ID slots[2] = {};
  // A one-entry buffer is too small for the two present slots. The call reports
  // CKR_BUFFER_TOO_SMALL and writes back the needed count of 2.
  CK_ULONG small = 1;
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 2u);
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  EXPECT_EQ(slots[0], 0u);
  EXPECT_EQ(slots[1], 2u);
  ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 3u);

  CK_TOKEN_INFO info{};
  // Slot 1 exists without a token and gives CKR_TOKEN_NOT_PRESENT. Slot 3 is past the three slots
  // and gives CKR_SLOT_ID_INVALID.
  EXPECT_EQ(f->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f->C_GetTokenInfo(3, &info), CKR_SLOT_ID_INVALID);
  CK_SLOT_INFO slotInfo{};
  ASSERT_EQ(f->C_GetSlotInfo(1, &slotInfo), CKR_OK);
  EXPECT_FALSE(slotInfo.flags & CKF_TOKEN_PRESENT);

  info = tokenInfo(2);
  EXPECT_FALSE(info.flags & CKF_TOKEN_INITIALIZED);
  initToken(2);
  info = tokenInfo(2);
  EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
  EXPECT_TRUE(info.flags & CKF_USER_PIN_INITIALIZED);
  // The label field is 32 bytes with no terminator, padded with spaces: ten characters plus 22
  // spaces.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32),
            "test token" + std::string(22, ' '));
  // The serial is a fixed 16-byte field. Slot 2's must fill all 16 with no padding space and
  // differ from slot 0's, even though slot 0 was never initialised.
  std::string serial2(reinterpret_cast<char*>(info.serialNumber), 16);
  std::string serial0(reinterpret_cast<char*>(tokenInfo(0).serialNumber), 16);
  EXPECT_EQ(serial2.find(' '), std::string::npos);
  EXPECT_NE(serial0, serial2);
}

TEST_P(TokenTest, InitTokenAndInitPinThroughStandardCalls) {
  // C_InitToken takes a 32-byte label padded with spaces, so the array is filled with blanks
  // before "fresh" is copied in.
  unsigned char label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "fresh", 5);
  auto so = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kSoPin.data()));
  ASSERT_EQ(f->C_InitToken(0, so, kSoPin.size(), label), CKR_OK);
  CK_SESSION_HANDLE s = open();
  // Re-initialising is refused while any session on the token is open.
  EXPECT_EQ(f->C_InitToken(0, so, kSoPin.size(), label), CKR_SESSION_EXISTS);
  // C_InitToken sets only the SO PIN. The user PIN exists only after the SO calls C_InitPIN.
  EXPECT_EQ(login(f, s, CKU_USER, kPin), CKR_USER_PIN_NOT_INITIALIZED);
  ASSERT_EQ(login(f, s, CKU_SO, kSoPin), CKR_OK);
  auto pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data()));
  ASSERT_EQ(f->C_InitPIN(s, pin, kPin.size()), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(generate(s, "1", kParamA, pub, priv), CKR_OK);
  ASSERT_EQ(f->C_CloseSession(s), CKR_OK);

  // Initialising again needs the SO PIN and leaves an empty token without a user PIN.
  auto wrong = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("00000000"));
  // A wrong SO PIN leaves the token and its key pair untouched.
  EXPECT_EQ(f->C_InitToken(0, wrong, 8, label), CKR_PIN_INCORRECT);
  ASSERT_EQ(f->C_InitToken(0, so, kSoPin.size(), label), CKR_OK);
  s = open();
  // Without a login only public objects would show. Since the public key that generate made is
  // gone too, the re-initialisation erased the objects.
  EXPECT_TRUE(find(s, {}).empty());
  EXPECT_EQ(login(f, s, CKU_USER, kPin), CKR_USER_PIN_NOT_INITIALIZED);
}

TEST_P(TokenTest, SessionCountsLoginsAndCloseAllKeepToTheirSlot) {
  using Counts = std::pair<CK_ULONG, CK_ULONG>;  // all sessions, read-write ones
  // Reads both counters from C_GetTokenInfo, so the counts come from the token's view of a slot
  // and not from a session.
  auto counts = [&](CK_SLOT_ID slot) {
    CK_TOKEN_INFO info = tokenInfo(slot);
    return Counts(info.ulSessionCount, info.ulRwSessionCount);
  };
  auto state = [&](CK_SESSION_HANDLE s) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
    return info.state;
  };
  // Two slots, mask 0x3: both hold a token.
  ASSERT_EQ(ctl->setSlots(2, 0x3), CKR_OK);
  initToken(0);
  initToken(1);
  CK_SESSION_HANDLE ro = open(false, 0), rw = open(true, 0), other = open(true, 1);
  // Slot 0 has ro and rw, one of them read-write. Slot 1 has only other, which is read-write.
  EXPECT_EQ(counts(0), Counts(2, 1));
  EXPECT_EQ(counts(1), Counts(1, 1));
  ASSERT_EQ(login(f, rw, CKU_USER, kPin), CKR_OK);
  ASSERT_EQ(login(f, other, CKU_USER, kPin), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE mine = 0, theirs = 0;
  ASSERT_EQ(f->C_CreateObject(rw, data, 2, &mine), CKR_OK);
  ASSERT_EQ(f->C_CreateObject(other, data, 2, &theirs), CKR_OK);

  // Closing one session keeps the login, because rw is still open on the slot.
  ASSERT_EQ(f->C_CloseSession(ro), CKR_OK);
  EXPECT_EQ(counts(0), Counts(1, 1));
  EXPECT_EQ(state(rw), CKS_RW_USER_FUNCTIONS);  // the slot still has a session

  // Every session of slot 0 ends, with its objects and its login; slot 1 keeps all of its own.
  open(false, 0);
  // Ends rw and the unnamed read-only session opened just before. The login and session object of
  // slot 0 go with them, while slot 1's session, login and object stay.
  ASSERT_EQ(f->C_CloseAllSessions(0), CKR_OK);
  EXPECT_EQ(counts(0), Counts(0, 0));
  EXPECT_EQ(counts(1), Counts(1, 1));
  CK_SESSION_INFO info{};
  EXPECT_EQ(f->C_GetSessionInfo(rw, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(state(other), CKS_RW_USER_FUNCTIONS);
  // other's session object survives, because only slot 0's sessions were closed.
  EXPECT_EQ(find(other, {{CKA_CLASS, &cls, sizeof cls}}), std::vector<CK_OBJECT_HANDLE>{theirs});
  CK_SESSION_HANDLE again = open(true, 0);
  // A new session on slot 0 starts public: the login ended with the slot's sessions, and rw's
  // session object mine is gone.
  EXPECT_EQ(state(again), CKS_RW_PUBLIC_SESSION);
  EXPECT_TRUE(find(again, {{CKA_CLASS, &cls, sizeof cls}}).empty());

  // The last session of a slot ends its login; a token taken out and put back has no sessions.
  ASSERT_EQ(f->C_CloseSession(other), CKR_OK);
  EXPECT_EQ(counts(1), Counts(0, 0));
  // Opens a session and checks it in one step. Its handle is not kept, and the token removal below
  // ends it.
  EXPECT_EQ(state(open(false, 1)), CKS_RO_PUBLIC_SESSION);
  // Mask 0x1 takes slot 1's token out and 0x3 puts it back. The session just opened on slot 1 is
  // gone, while slot 0 keeps again, so its counts stay at (1, 1).
  ASSERT_EQ(ctl->setSlots(2, 0x1), CKR_OK);
  ASSERT_EQ(ctl->setSlots(2, 0x3), CKR_OK);
  EXPECT_EQ(counts(1), Counts(0, 0));
  EXPECT_EQ(counts(0), Counts(1, 1));
}

// ---------------------------------------------------------------- PINs

TEST_P(TokenTest, WrongPinsCountDownLockAndSoResetsUserPin) {
  initToken();
  CK_SESSION_HANDLE s = open();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  ASSERT_EQ(generate(s, "1", kParamA, pub, priv), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  // One wrong PIN lowers the user count by one and raises CKF_USER_PIN_COUNT_LOW. The right PIN
  // then restores the full count and clears the flag.
  EXPECT_EQ(login(f, s, CKU_USER, "0000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(tries(CKU_USER), DOVEL_TOKEN_PIN_TRIES - 1);
  EXPECT_TRUE(tokenInfo().flags & CKF_USER_PIN_COUNT_LOW);
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  EXPECT_EQ(tries(CKU_USER), DOVEL_TOKEN_PIN_TRIES);
  EXPECT_FALSE(tokenInfo().flags & CKF_USER_PIN_COUNT_LOW);
  // A second login of the same user is refused. So is an SO login while the user is logged in,
  // with a different code.
  EXPECT_EQ(login(f, s, CKU_USER, kPin), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login(f, s, CKU_SO, kSoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  EXPECT_EQ(f->C_Logout(s), CKR_USER_NOT_LOGGED_IN);

  // The last try locks the PIN, after which even the right PIN is refused.
  ASSERT_EQ(ctl->setPinTries(0, CKU_USER, 2), CKR_OK);
  // With two tries left, the first wrong PIN leaves one and sets CKF_USER_PIN_FINAL_TRY. The
  // second wrong PIN uses it up and is already answered with CKR_PIN_LOCKED rather than
  // CKR_PIN_INCORRECT.
  EXPECT_EQ(login(f, s, CKU_USER, "0000"), CKR_PIN_INCORRECT);
  EXPECT_TRUE(tokenInfo().flags & CKF_USER_PIN_FINAL_TRY);
  EXPECT_EQ(login(f, s, CKU_USER, "0000"), CKR_PIN_LOCKED);
  EXPECT_EQ(login(f, s, CKU_USER, kPin), CKR_PIN_LOCKED);
  EXPECT_TRUE(tokenInfo().flags & CKF_USER_PIN_LOCKED);

  // The SO can log in while the user PIN is locked. C_InitPIN sets a new user PIN and lifts the
  // lock, and the user's key pair stays.
  ASSERT_EQ(login(f, s, CKU_SO, kSoPin), CKR_OK);
  auto pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("5678"));
  ASSERT_EQ(f->C_InitPIN(s, pin, 4), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  EXPECT_EQ(login(f, s, CKU_USER, "5678"), CKR_OK);
  EXPECT_EQ(signOnce(s, priv), CKR_OK);  // the key is still usable under the new PIN
}

TEST_P(TokenTest, SoLoginNeedsNoReadOnlySessionAndCountsToo) {
  initToken();
  CK_SESSION_HANDLE ro = open(false);
  CK_SESSION_HANDLE rw = open(true);
  // An SO login is refused while a read-only session exists on the token. Once it is closed, the
  // same call goes through to the PIN check.
  EXPECT_EQ(login(f, rw, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(f->C_CloseSession(ro), CKR_OK);
  EXPECT_EQ(login(f, rw, CKU_SO, "1"), CKR_PIN_INCORRECT);
  // A wrong SO PIN counts down the SO's own tries, read here through the control entry.
  EXPECT_EQ(tries(CKU_SO), DOVEL_TOKEN_PIN_TRIES - 1);
  ASSERT_EQ(login(f, rw, CKU_SO, kSoPin), CKR_OK);
  CK_SESSION_HANDLE other = 0;
  // While the SO is logged in, a new read-only session is refused.
  EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other),
            CKR_SESSION_READ_WRITE_SO_EXISTS);
  CK_SESSION_INFO info{};
  ASSERT_EQ(f->C_GetSessionInfo(rw, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_SO_FUNCTIONS);
}

TEST_P(TokenTest, SetPinChecksTheOldPin) {
  initToken();
  CK_SESSION_HANDLE ro = open(false), s = open();
  auto p = [](const char* t) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(t)); };
  // The order of checks shown here: a read-only session is refused first, then a wrong old PIN,
  // then an empty new PIN. None of the three changes the PIN, as the next login shows.
  EXPECT_EQ(f->C_SetPIN(ro, p("1234"), 4, p("9999"), 4), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(f->C_SetPIN(s, p("0000"), 4, p("9999"), 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_SetPIN(s, p("1234"), 4, p(""), 0), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);  // unchanged so far
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(generate(s, "1", kParamA, pub, priv), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  // C_SetPIN works in a public session after logout, taking the old PIN as its proof. A key made
  // under the old PIN still signs under the new one.
  ASSERT_EQ(f->C_SetPIN(s, p("1234"), 4, p("9999"), 4), CKR_OK);
  EXPECT_EQ(login(f, s, CKU_USER, kPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(f, s, CKU_USER, "9999"), CKR_OK);
  EXPECT_EQ(signOnce(s, priv), CKR_OK);
}

// Each build exports its own vendor's extension names and no other's.
TEST_P(TokenTest, ExportsTheVendorsExtensionNames) {
  // Only the build named "rtPKCS11ZMR" is expected to export the C_EX_ names. Every other build is
  // expected to export the plain names.
  bool rutoken = std::string(GetParam()) == "rtPKCS11ZMR";
  const struct {
    const char* name;
    bool inRutoken;
    // clang-format off
  } names[] = {{"createCSR", false}, {"pkcs7Sign", false}, {"getCertificateInfo", false},
               {"freeBuffer", false}, {"C_EX_CreateCSR", true}, {"C_EX_PKCS7Sign", true},
               {"C_EX_GetCertificateInfoText", true}, {"C_EX_FreeBuffer", true},
               {"C_EX_UnblockUserPIN", true}};
  // clang-format on
  for (const auto& n : names) {
    // The name must be exported exactly when it belongs to this build. failCall accepts only names
    // the build has and answers CKR_ARGUMENTS_BAD for the other vendor's names.
    EXPECT_EQ(lib->symbol(n.name) != nullptr, n.inRutoken == rutoken) << n.name;
    EXPECT_EQ(ctl->failCall(n.name, 1, CKR_OK), n.inRutoken == rutoken ? CKR_OK : CKR_ARGUMENTS_BAD)
        << n.name;
  }
  // C_Initialize is not exported by name.
  EXPECT_EQ(lib->symbol("C_Initialize"), nullptr);  // reached through the function list only
}

// Only the rtPKCS11ZMR build has user PIN unblocking.
TEST(RutokenTest, UnblockUserPinNeedsTheSo) {
  // Not parameterised: it loads the one build that has the unblock call. The TempDir is declared
  // first, so it outlives the Library.
  TempDir dir;
  Library lib("rtPKCS11ZMR");
  // Casts the exported symbol to a function that takes only a session handle.
  auto unblock = reinterpret_cast<CK_RV (*)(CK_SESSION_HANDLE)>(lib.symbol("C_EX_UnblockUserPIN"));
  ASSERT_NE(unblock, nullptr);
  ASSERT_EQ(lib.control->initToken(0, "test", kSoPin.c_str(), kPin.c_str()), CKR_OK);
  // Setting the user tries to 0 locks the PIN at once, without any wrong logins.
  ASSERT_EQ(lib.control->setPinTries(0, CKU_USER, 0), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(lib.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
  EXPECT_EQ(login(lib.f, s, CKU_USER, kPin), CKR_PIN_LOCKED);
  // Unblocking without an SO login is refused. After the SO unblocks it, the old user PIN works
  // again.
  EXPECT_EQ(unblock(s), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(lib.f, s, CKU_SO, kSoPin), CKR_OK);
  ASSERT_EQ(unblock(s), CKR_OK);
  ASSERT_EQ(lib.f->C_Logout(s), CKR_OK);
  EXPECT_EQ(login(lib.f, s, CKU_USER, kPin), CKR_OK);
}

// ---------------------------------------------------------------- objects

TEST_P(TokenTest, PrivateObjectsHiddenUntilLoginAndPrivateValueNeverRead) {
  initToken();
  CK_SESSION_HANDLE s = open();
  CK_OBJECT_HANDLE pub = 0, priv = 0, cert = 0;
  // Generating token keys without a login is refused, since the private half is a private object.
  EXPECT_EQ(generate(s, "1", kParamA, pub, priv), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  ASSERT_EQ(generate(s, "1", kParamA, pub, priv), CKR_OK);
  ASSERT_EQ(createCertificate(s, "1", Bytes(100, 0x30), cert), CKR_OK);
  // Three objects: the public key, the private key and the certificate.
  EXPECT_EQ(find(s, {}).size(), 3u);

  // The private value is refused while the rest of the same template is filled in.
  unsigned char value[64], id[8];
  CK_ATTRIBUTE t[] = {{CKA_VALUE, value, sizeof value}, {CKA_ID, id, sizeof id}};
  // One sensitive attribute fails the whole call with CKR_ATTRIBUTE_SENSITIVE. Its length is set
  // to CK_UNAVAILABLE_INFORMATION, while CKA_ID in the same template is still filled with its one
  // byte.
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, t, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[1].ulValueLen, 1u);
  EXPECT_EQ(id[0], '1');
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  Bytes anyValue(32, 0);
  EXPECT_TRUE(find(s, {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, anyValue.data(), 32}}).empty());
  // The public value is 64 bytes, and the parameter bytes come back exactly as given.
  EXPECT_EQ(attribute(s, pub, CKA_VALUE).size(), 64u);
  EXPECT_EQ(attribute(s, pub, CKA_GOSTR3410_PARAMS), kParamA);
  EXPECT_EQ(attribute(s, priv, CKA_SENSITIVE), Bytes{CK_TRUE});
  EXPECT_EQ(attribute(s, priv, CKA_EXTRACTABLE), Bytes{CK_FALSE});

  // After logout the private key is hidden, not forbidden. Reading or destroying it by handle
  // answers CKR_OBJECT_HANDLE_INVALID, as for a handle that never existed.
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  std::set<CK_OBJECT_HANDLE> seen;
  for (CK_OBJECT_HANDLE h : find(s, {})) seen.insert(h);
  EXPECT_EQ(seen, (std::set<CK_OBJECT_HANDLE>{pub, cert}));
  CK_ATTRIBUTE idOnly{CKA_ID, id, sizeof id};
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, &idOnly, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f->C_DestroyObject(s, priv), CKR_OBJECT_HANDLE_INVALID);
}

TEST_P(TokenTest, EveryHandleFindsItsOwnObjectInAnyFileOrder) {
  initToken();
  CK_SESSION_HANDLE s = open();
  // Token objects, and session objects made between them; some of each destroyed again.
  std::map<CK_OBJECT_HANDLE, Bytes> live;
  std::vector<CK_OBJECT_HANDLE> gone, sessionObjects;
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  // Objects with i % 5 == 4, that is i = 4, 9, 14 and 19, are session objects; the other 20 are
  // token certificates. Each value is ten bytes of i, so every object's value is different.
  for (unsigned char i = 0; i < 24; ++i) {
    CK_OBJECT_HANDLE h = 0;
    Bytes value(10, i);
    if (i % 5 == 4) {
      CK_ATTRIBUTE t[] = {
          {CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &no, 1}, {CKA_VALUE, value.data(), 10}};
      ASSERT_EQ(f->C_CreateObject(s, t, 3, &h), CKR_OK);
      sessionObjects.push_back(h);
    } else {
      ASSERT_EQ(createCertificate(s, "1", value, h), CKR_OK);
    }
    live[h] = value;
  }
  // live is ordered by handle. This destroys the 1st, 8th, 9th, last and second-to-last handles,
  // leaving 19 objects.
  for (CK_OBJECT_HANDLE h :
       {live.begin()->first, std::next(live.begin(), 7)->first, std::next(live.begin(), 8)->first,
        live.rbegin()->first, std::prev(live.end(), 2)->first}) {
    ASSERT_EQ(f->C_DestroyObject(s, h), CKR_OK);
    live.erase(h);
    gone.push_back(h);
  }
  // Every remaining handle must return its own value, and every destroyed one must be invalid.
  auto check = [&](const char* when) {
    for (const auto& [h, value] : live) EXPECT_EQ(attribute(s, h, CKA_VALUE), value) << when << h;
    for (CK_OBJECT_HANDLE h : gone) {
      CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
      EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OBJECT_HANDLE_INVALID) << when << h;
    }
  };
  check("as made, object ");

  // The same token written with its objects in the reverse order, as another program might.
  lib.reset();
  // Session objects do not outlive the unloaded library, so they are dropped from the expected
  // set.
  for (CK_OBJECT_HANDLE h : sessionObjects) live.erase(h);
  // first is the index just past the newline before the first "object " line. If there is none,
  // npos + 1 wraps to 0, which the ASSERT catches. end is where the last "end\n" begins.
  const std::string file = stateDir() + "/token-0", text = readText(file);
  const size_t first = text.find("\nobject ") + 1, end = text.rfind("end\n");
  ASSERT_NE(first, 0u);
  std::vector<std::string> blocks;
  // Each block runs up to the next "\nobject " (keeping its newline) or up to end. Inserting at
  // the front reverses them, so blocks A, B, C come out as C, B, A.
  for (size_t at = first; at < end;) {
    size_t next = text.find("\nobject ", at);
    next = next == std::string::npos || next >= end ? end : next + 1;
    blocks.insert(blocks.begin(), text.substr(at, next - at));
    at = next;
  }
  // Keeps the text before the first block, appends the reversed blocks and restores the closing
  // "end\n".
  std::string reversed = text.substr(0, first);
  for (const std::string& block : blocks) reversed += block;
  writeFile(file, reversed + "end\n");
  // After reloading, each handle must still reach its own value. So a handle cannot depend on the
  // order in which blocks are read.
  load();
  s = open();
  check("read in reverse order, object ");
}

TEST_P(TokenTest, AttributeLengthQueryThenValue) {
  initToken();
  CK_SESSION_HANDLE s = open();
  Bytes der(300);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<unsigned char>(i);
  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(createCertificate(s, "7", der, cert), CKR_OK);
  // A null pValue asks for the length only: CKR_OK with exactly 300.
  CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
  ASSERT_EQ(f->C_GetAttributeValue(s, cert, &a, 1), CKR_OK);
  ASSERT_EQ(a.ulValueLen, der.size());
  Bytes buf(der.size());
  // One byte short gives CKR_BUFFER_TOO_SMALL and sets the length to CK_UNAVAILABLE_INFORMATION,
  // not to the size needed.
  a = {CKA_VALUE, buf.data(), der.size() - 1};
  EXPECT_EQ(f->C_GetAttributeValue(s, cert, &a, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  a = {CKA_VALUE, buf.data(), buf.size()};
  ASSERT_EQ(f->C_GetAttributeValue(s, cert, &a, 1), CKR_OK);
  EXPECT_EQ(buf, der);
  // An attribute that certificates do not have gives CKR_ATTRIBUTE_TYPE_INVALID.
  a = {CKA_MODULUS, buf.data(), buf.size()};
  EXPECT_EQ(f->C_GetAttributeValue(s, cert, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(attribute(s, cert, CKA_CERTIFICATE_TYPE).size(), sizeof(CK_ULONG));
}

TEST_P(TokenTest, CreateObjectRefusesWhatTheTokenCannotHold) {
  initToken();
  CK_SESSION_HANDLE s = open(), ro = open(false);
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS cert = CKO_CERTIFICATE, priv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY,
                  secret = CKO_SECRET_KEY;
  // A class given as a 4-byte value, where the template otherwise passes sizeof(CK_OBJECT_CLASS).
  // The case below expects it to be refused.
  uint32_t shortClass = CKO_CERTIFICATE;
  Bytes der(50, 0x30), key32(32, 7), key64(64, 7);
  // Differs from kParamA only in its last byte, and is expected to be refused as a parameter set.
  Bytes paramD = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x04};
  // Wraps a const pointer into CK_ATTRIBUTE, whose pValue is not const.
  auto A = [](CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG n) {
    return CK_ATTRIBUTE{t, const_cast<void*>(p), n};
  };
  // Each case names the session it runs in. A private key is accepted with 32 value bytes and
  // refused with 64 or when marked extractable. CKA_LOCAL may not be given at all.
  const struct {
    const char* name;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_SESSION_HANDLE session;
    CK_RV rv;
  } cases[] = {
      {"certificate", {A(CKA_CLASS, &cert, sizeof cert), A(CKA_VALUE, der.data(), 50)}, s, CKR_OK},
      {"no class", {A(CKA_VALUE, der.data(), 50)}, s, CKR_TEMPLATE_INCOMPLETE},
      {"certificate without value", {A(CKA_CLASS, &cert, sizeof cert)}, s, CKR_TEMPLATE_INCOMPLETE},
      {"class of 4 bytes",
       {A(CKA_CLASS, &shortClass, 4), A(CKA_VALUE, der.data(), 50)},
       s,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"secret key",
       {A(CKA_CLASS, &secret, sizeof secret), A(CKA_VALUE, key32.data(), 32)},
       s,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"token object in read-only session",
       {A(CKA_CLASS, &cert, sizeof cert), A(CKA_TOKEN, &yes, 1), A(CKA_VALUE, der.data(), 50)},
       ro,
       CKR_SESSION_READ_ONLY},
      {"private key",
       {A(CKA_CLASS, &priv, sizeof priv), A(CKA_GOSTR3410_PARAMS, kParamA.data(), 9),
        A(CKA_VALUE, key32.data(), 32)},
       s,
       CKR_OK},
      {"extractable private key",
       {A(CKA_CLASS, &priv, sizeof priv), A(CKA_GOSTR3410_PARAMS, kParamA.data(), 9),
        A(CKA_VALUE, key32.data(), 32), A(CKA_EXTRACTABLE, &yes, 1)},
       s,
       CKR_TEMPLATE_INCONSISTENT},
      {"private key of 64 bytes",
       {A(CKA_CLASS, &priv, sizeof priv), A(CKA_GOSTR3410_PARAMS, kParamA.data(), 9),
        A(CKA_VALUE, key64.data(), 64)},
       s,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"unknown parameter set",
       {A(CKA_CLASS, &pub, sizeof pub), A(CKA_GOSTR3410_PARAMS, paramD.data(), 9),
        A(CKA_VALUE, key64.data(), 64)},
       s,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"local given",
       {A(CKA_CLASS, &cert, sizeof cert), A(CKA_VALUE, der.data(), 50), A(CKA_LOCAL, &yes, 1)},
       s,
       CKR_ATTRIBUTE_READ_ONLY},
  };
  for (const auto& c : cases) {
    // The case is const, so its template is copied to get the non-const pointer C_CreateObject
    // takes.
    std::vector<CK_ATTRIBUTE> t = c.tmpl;
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f->C_CreateObject(c.session, t.data(), t.size(), &h), c.rv) << c.name;
  }
}

TEST_P(TokenTest, FindSelectsByTemplateAndSessionObjectsEndWithTheirSession) {
  initToken();
  CK_SESSION_HANDLE s = open();
  CK_OBJECT_HANDLE c1 = 0, c2 = 0, c3 = 0;
  ASSERT_EQ(createCertificate(s, "1", Bytes(10, 1), c1), CKR_OK);
  // Id "10" begins with the same byte as "1". The one-byte CKA_ID in byId does not match it, so
  // ids are compared whole, not by prefix.
  ASSERT_EQ(createCertificate(s, "10", Bytes(10, 2), c2), CKR_OK);
  ASSERT_EQ(createCertificate(s, "1", Bytes(10, 3), c3), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  std::string id = "1";
  std::vector<CK_ATTRIBUTE> byId = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), 1}};
  EXPECT_EQ(find(s, byId), (std::vector<CK_OBJECT_HANDLE>{c1, c3}));  // in creation order

  // One handle at a time, and the operation states around it.
  ASSERT_EQ(f->C_FindObjectsInit(s, byId.data(), byId.size()), CKR_OK);
  // A second init while a search is running is refused, and the running search goes on.
  EXPECT_EQ(f->C_FindObjectsInit(s, byId.data(), byId.size()), CKR_OPERATION_ACTIVE);
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_FindObjects(s, &h, 1, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(h, c1);
  ASSERT_EQ(f->C_FindObjects(s, &h, 1, &n), CKR_OK);
  EXPECT_EQ(h, c3);
  // The end of the results is CKR_OK with a count of 0, not an error.
  ASSERT_EQ(f->C_FindObjects(s, &h, 1, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
  // After C_FindObjectsFinal, no search is running.
  EXPECT_EQ(f->C_FindObjects(s, &h, 1, &n), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(f->C_DestroyObject(s, c1), CKR_OK);
  EXPECT_EQ(find(s, byId), (std::vector<CK_OBJECT_HANDLE>{c3}));

  CK_SESSION_HANDLE other = open();
  CK_BBOOL no = CK_FALSE;
  Bytes der(10, 9);
  CK_ATTRIBUTE t[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}, {CKA_VALUE, der.data(), 10}};
  CK_OBJECT_HANDLE temp = 0;
  ASSERT_EQ(f->C_CreateObject(other, t, 3, &temp), CKR_OK);
  // A session object of another open session shows in s's search: c2, c3 and temp make 3. Closing
  // other removes temp.
  EXPECT_EQ(find(s, {{CKA_CLASS, &cls, sizeof cls}}).size(), 3u);
  ASSERT_EQ(f->C_CloseSession(other), CKR_OK);
  EXPECT_EQ(find(s, {{CKA_CLASS, &cls, sizeof cls}}).size(), 2u);
}

// ---------------------------------------------------------------- digest and signature

TEST_P(TokenTest, Gost94DigestWithAndWithoutItsParameter) {
  initToken();
  // Digesting needs neither a read-write session nor a login.
  CK_SESSION_HANDLE s = open(false);
  const std::string expected = "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c";
  Bytes wrongOid = kDigestOid;
  wrongOid.back() = 2;
  const struct {
    CK_MECHANISM_TYPE type;
    const Bytes* param;
    CK_RV rv;
  } cases[] = {{CKM_GOSTR3411, nullptr, CKR_OK},
               {CKM_GOSTR3411, &kDigestOid, CKR_OK},
               {CKM_GOSTR3411, &wrongOid, CKR_MECHANISM_PARAM_INVALID},
               {CKM_SHA256, nullptr, CKR_MECHANISM_INVALID}};
  for (const auto& c : cases) {
    CK_MECHANISM m{c.type, c.param ? const_cast<unsigned char*>(c.param->data()) : nullptr,
                   c.param ? c.param->size() : 0};
    ASSERT_EQ(f->C_DigestInit(s, &m), c.rv);
    if (c.rv != CKR_OK) continue;
    unsigned char abc[] = {'a', 'b', 'c'};
    Bytes out(32);
    CK_ULONG len = 0;
    // The length-only call and the too-small call both leave the operation running. The call that
    // returns the digest ends it, so the fourth call finds none.
    ASSERT_EQ(f->C_Digest(s, abc, 3, nullptr, &len), CKR_OK);  // length only; still going
    EXPECT_EQ(len, 32u);
    len = 31;
    ASSERT_EQ(f->C_Digest(s, abc, 3, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    len = 32;
    ASSERT_EQ(f->C_Digest(s, abc, 3, out.data(), &len), CKR_OK);
    EXPECT_EQ(hex(out), expected);
    EXPECT_EQ(f->C_Digest(s, abc, 3, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  }
  // In parts, as the GOST module hashes on the token.
  CK_MECHANISM m{CKM_GOSTR3411, nullptr, 0};
  ASSERT_EQ(f->C_DigestInit(s, &m), CKR_OK);
  // A second C_DigestInit is refused while one is running.
  EXPECT_EQ(f->C_DigestInit(s, &m), CKR_OPERATION_ACTIVE);
  unsigned char a = 'a', bc[] = {'b', 'c'};
  // Feeding 'a' and then "bc" gives the same digest as "abc" in one call.
  ASSERT_EQ(f->C_DigestUpdate(s, &a, 1), CKR_OK);
  ASSERT_EQ(f->C_DigestUpdate(s, bc, 2), CKR_OK);
  Bytes out(32);
  CK_ULONG len = 32;
  ASSERT_EQ(f->C_DigestFinal(s, out.data(), &len), CKR_OK);
  EXPECT_EQ(hex(out), expected);
}

// The GOST engine checks the token's raw signatures: it takes them in the order it signs in.
bool engineVerifies(const Bytes& publicValue, const Bytes& params, const unsigned char* hash,
                    const Bytes& signature) {
  // Picks the engine paramset from the parameter bytes. If byte 7 is 0x23, byte 8 selects 1 to
  // "A", 2 to "B" and anything else to "C". Otherwise byte 8 equal to 0 gives "XA" and anything
  // else "XB".
  const char* set = params[7] == 0x23 ? (params[8] == 1   ? "A"
                                         : params[8] == 2 ? "B"
                                                          : "C")
                                      : (params[8] == 0 ? "XA" : "XB");
  // The engine is looked up and initialised once per process by the static initialiser. If no
  // "gost" engine loads, every call returns false, and the signature test fails rather than being
  // skipped.
  OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
  static ENGINE* engine = [] {
    ENGINE* e = ENGINE_by_id("gost");
    if (e) ENGINE_init(e), ENGINE_register_pkey_asn1_meths(e);
    return e;
  }();
  if (!engine) return false;
  // Generates parameters for the named set to get a key of the right curve; the public point is
  // then set on it directly.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
      EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine), &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(pctx.get(), "paramset", set) <= 0 ||
      EVP_PKEY_paramgen(pctx.get(), &raw) <= 0)
    return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  // The 64-byte public value is read as two 32-byte little-endian numbers: X from the first half
  // and Y from the second.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_lebin2bn(publicValue.data(), 32, nullptr),
                                                &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_lebin2bn(publicValue.data() + 32, 32, nullptr),
                                                &BN_free);
  // A get0 call borrows the EC_KEY inside key without taking ownership, so it is not freed
  // separately.
  auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key.get()));
  if (!ec || EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get()) != 1) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vctx(
      EVP_PKEY_CTX_new(key.get(), engine), &EVP_PKEY_CTX_free);
  // The token's 64-byte signature is passed unchanged, with the 32-byte hash as the signed data.
  return vctx && EVP_PKEY_verify_init(vctx.get()) > 0 &&
         EVP_PKEY_verify(vctx.get(), signature.data(), signature.size(), hash, 32) == 1;
}

TEST_P(TokenTest, RawSignaturesVerifyWithTheEngineOnEveryParameterSet) {
  initToken();
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  for (unsigned char last : {0x23, 0x24}) {
    for (unsigned char arc = 0; arc <= 3; ++arc) {
      // The loop keeps five parameter sets. With last byte 0x23 it takes arcs 1, 2 and 3 (sets
      // "A", "B" and "C"). With 0x24 it takes arcs 0 and 1 ("XA" and "XB").
      if ((last == 0x23 && arc == 0) || (last == 0x24 && arc > 1)) continue;
      Bytes params = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, last, arc};
      CK_OBJECT_HANDLE pub = 0, priv = 0;
      // Each set gets its own id, so no two key pairs share a CKA_ID.
      ASSERT_EQ(generate(s, "k" + std::to_string(last) + std::to_string(arc), params, pub, priv),
                CKR_OK);
      unsigned char hash[32];
      // A fresh random hash each round. Flipping one bit below must make the check fail, so a
      // check that always passes would be caught.
      RAND_bytes(hash, sizeof hash);
      CK_MECHANISM m{CKM_GOSTR3410, nullptr, 0};
      ASSERT_EQ(f->C_SignInit(s, &m, priv), CKR_OK);
      Bytes sig(64);
      CK_ULONG len = 0;
      // The length query with a null buffer reports 64 and leaves the operation running for the
      // real call.
      ASSERT_EQ(f->C_Sign(s, hash, 32, nullptr, &len), CKR_OK);
      EXPECT_EQ(len, 64u);
      ASSERT_EQ(f->C_Sign(s, hash, 32, sig.data(), &len), CKR_OK);
      Bytes value = attribute(s, pub, CKA_VALUE);
      EXPECT_TRUE(engineVerifies(value, params, hash, sig)) << hex(params);
      hash[0] ^= 1;
      EXPECT_FALSE(engineVerifies(value, params, hash, sig)) << hex(params);
    }
  }
}

TEST_P(TokenTest, SignRefusesWrongInputAndMissingLogin) {
  initToken();
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(generate(s, "1", kParamA, pub, priv), CKR_OK);
  CK_MECHANISM sign{CKM_GOSTR3410, nullptr, 0};
  CK_MECHANISM withHash{CKM_GOSTR3410_WITH_GOSTR3411, nullptr, 0};
  CK_MECHANISM withParam{CKM_GOSTR3410, const_cast<unsigned char*>(kDigestOid.data()), 9};
  // Only CKM_GOSTR3410 is accepted, and only without a parameter. The hash-and-sign mechanism, a
  // public key and an unknown handle each get their own code.
  EXPECT_EQ(f->C_SignInit(s, &withHash, priv), CKR_MECHANISM_INVALID);
  EXPECT_EQ(f->C_SignInit(s, &withParam, priv), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(f->C_SignInit(s, &sign, pub), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(f->C_SignInit(s, &sign, 9999), CKR_KEY_HANDLE_INVALID);

  unsigned char data[33] = {};
  Bytes sig(64);
  CK_ULONG len = 64;
  ASSERT_EQ(f->C_SignInit(s, &sign, priv), CKR_OK);
  EXPECT_EQ(f->C_SignInit(s, &sign, priv), CKR_OPERATION_ACTIVE);
  // A 63-byte buffer gives CKR_BUFFER_TOO_SMALL with the needed 64 and keeps the operation. A
  // 31-byte input gives CKR_DATA_LEN_RANGE and ends it, so the correct call that follows finds
  // nothing to continue.
  len = 63;
  EXPECT_EQ(f->C_Sign(s, data, 32, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(f->C_Sign(s, data, 31, sig.data(), &len), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(f->C_Sign(s, data, 32, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  // After logout the private key cannot be used for signing.
  EXPECT_EQ(f->C_SignInit(s, &sign, priv), CKR_USER_NOT_LOGGED_IN);
}

// ---------------------------------------------------------------- state files

TEST_P(TokenTest, TokensSurviveReloadAndStayWithTheirLibrary) {
  initToken();
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0, cert = 0;
  ASSERT_EQ(generate(s, "1", kParamA, pub, priv), CKR_OK);
  ASSERT_EQ(createCertificate(s, "1", Bytes(20, 0x30), cert), CKR_OK);
  Bytes publicValue = attribute(s, pub, CKA_VALUE);
  // An SO login while the user is logged in is refused for the login state, even with a wrong PIN.
  EXPECT_EQ(login(f, s, CKU_SO, "x"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  // A private value of our own choosing, to look for in the file afterwards.
  Bytes known(32);
  // A private value of 0xA0 to 0xBF, which hex(known) can then search for in the file.
  for (size_t i = 0; i < known.size(); ++i) known[i] = static_cast<unsigned char>(0xA0 + i);
  CK_OBJECT_CLASS pc = CKO_PRIVATE_KEY;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE imported[] = {{CKA_CLASS, &pc, sizeof pc},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(kParamA.data()), 9},
                             {CKA_VALUE, known.data(), 32}};
  CK_OBJECT_HANDLE importedKey = 0;
  ASSERT_EQ(f->C_CreateObject(s, imported, 4, &importedKey), CKR_OK);

  lib.reset();  // finalised and unloaded
  load();
  s = open();
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  // Four objects after reload: the generated pair, the certificate and the imported key. Their
  // handles from before the reload are still valid.
  EXPECT_EQ(find(s, {}).size(), 4u);
  EXPECT_EQ(attribute(s, pub, CKA_VALUE), publicValue);
  EXPECT_EQ(signOnce(s, priv), CKR_OK);
  EXPECT_EQ(signOnce(s, importedKey), CKR_OK);
  // Neither the private values nor a PIN (one that cannot hide in hex text) are in the file.
  const std::string pin = "pin-not-hex";
  auto p = [](const std::string& t) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(t.data()));
  };
  ASSERT_EQ(f->C_SetPIN(s, p(kPin), kPin.size(), p(pin), pin.size()), CKR_OK);
  std::string file = readText(stateDir() + "/token-0");
  // Both the private value and the new PIN are searched for, as plain text and as hex.
  EXPECT_EQ(file.find(hex(known)), std::string::npos);
  EXPECT_EQ(file.find(pin), std::string::npos);
  EXPECT_EQ(file.find(hex(Bytes(pin.begin(), pin.end()))), std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat(stateDir().c_str(), &st), 0);
  // Only the owner may enter the token folder (0700) or read and write its file (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((stateDir() + "/token-0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The other vendor's library keeps its own tokens.
  const char* other = std::string(GetParam()) == "qvpkcs11" ? "rtPKCS11ZMR" : "qvpkcs11";
  // Loaded beside lib in the same process. Its slot 0 is uninitialised, so the two builds share no
  // token state.
  Library otherLib(other);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(otherLib.f->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_FALSE(info.flags & CKF_TOKEN_INITIALIZED);
  // A session handle taken to the wrong library is refused there, not mistaken for its own.
  CK_SESSION_HANDLE o = 0;
  ASSERT_EQ(otherLib.f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &o), CKR_OK);
  // A handle from either library is refused by the other, even though both opened a session on
  // slot 0.
  EXPECT_EQ(otherLib.f->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_CloseSession(o), CKR_SESSION_HANDLE_INVALID);
}

TEST_P(TokenTest, DamagedTokenFileIsReportedAndLeftAlone) {
  initToken();
  // The library is finalised before the file is edited. The file is then cut just before its last
  // "end", and a stray temporary file is left beside it.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  std::string path = stateDir() + "/token-0";
  std::string whole = readText(path);
  std::string cut = whole.substr(0, whole.rfind("end"));  // a write that stopped short
  writeFile(path, cut);
  writeFile(path + ".tmp.1", "left over");
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO info{};
  // Both calls on the damaged token report CKR_DEVICE_ERROR, and the cut file is not rewritten or
  // repaired.
  EXPECT_EQ(f->C_GetTokenInfo(0, &info), CKR_DEVICE_ERROR);
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_DEVICE_ERROR);
  EXPECT_EQ(readText(path), cut);

  // Once the whole file is back, a new initialisation finds the token again, so the earlier
  // failure is not carried over.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  writeFile(path, whole);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(tokenInfo().flags & CKF_TOKEN_INITIALIZED);
}

// A token that cannot be written reports it, and keeps what it had in memory and on disk.
TEST_P(TokenTest, FailedWriteIsReportedAndUndone) {
  initToken();
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  CK_OBJECT_HANDLE small = 0;
  ASSERT_EQ(createCertificate(s, "1", Bytes(10, 1), small), CKR_OK);
  std::string before = readText(stateDir() + "/token-0");

  // Files may not grow past their present size for a while (this binds root as well).
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process. Each of the three changes below would make the file larger than before.size().
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = before.size();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  CK_OBJECT_HANDLE big = 0, pub = 0, priv = 0;
  CK_RV created = createCertificate(s, "2", Bytes(4000, 2), big);
  CK_RV generated = generate(s, "3", kParamA, pub, priv);
  std::string label(200, 'L');
  CK_ATTRIBUTE relabel{CKA_LABEL, label.data(), label.size()};
  CK_RV changed = f->C_SetAttributeValue(s, small, &relabel, 1);
  // The results are kept and checked only after the old limit is back. Nothing else, including
  // gtest's own output, runs under the limit.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

  EXPECT_EQ(created, CKR_DEVICE_ERROR);
  EXPECT_EQ(generated, CKR_DEVICE_ERROR);
  EXPECT_EQ(changed, CKR_DEVICE_ERROR);
  // In memory, too, the failed changes are gone: only the small certificate remains, still with
  // its old label.
  EXPECT_EQ(find(s, {}), (std::vector<CK_OBJECT_HANDLE>{small}));
  EXPECT_EQ(readText(stateDir() + "/token-0"), before);
  std::string kept = "Certificate";
  EXPECT_EQ(attribute(s, small, CKA_LABEL), Bytes(kept.begin(), kept.end()));
}

// Two processes that change one token at the same time: every change of each is kept. The PIN
// changes here take long (slow PIN hashing), so a process that wrote the token as it had read it
// at the start of its call would drop certificates the other process stored meanwhile.
TEST_P(TokenTest, ChangesOfTwoProcessesAtOnceAreAllKept) {
  initToken();
  // stop carries no data from parent to child; closing its write end tells the child to finish.
  // done carries 'r' after the child's first certificate, then the child's final count.
  int stop[2], done[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child uses the library state it got from fork. Exit codes 2, 3 and 4 tell which of its
  // steps failed.
  if (child == 0) {
    // The child's copy of the library state is its own, as another process's would be.
    close(stop[1]);
    CK_SESSION_HANDLE cs = 0;
    if (f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &cs) != CKR_OK)
      _exit(2);
    // With stop nonblocking, read returns -1 while the parent still holds the write end, and 0
    // once it is closed. The loop ends then, or at 300 certificates.
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    unsigned created = 0;
    char c = 'r';
    do {
      CK_OBJECT_HANDLE h = 0;
      if (createCertificate(cs, "c" + std::to_string(created), Bytes(10, 0x30), h) != CKR_OK)
        _exit(3);
      if (++created == 1 && write(done[1], &c, 1) != 1) _exit(4);  // under way
    } while (read(stop[0], &c, 1) < 0 && created < 300);
    _exit(write(done[1], &created, sizeof created) == sizeof created ? 0 : 4);
  }
  close(stop[0]);
  close(done[1]);
  char ready = 0;
  // The parent waits for 'r' so that its PIN changes overlap the child's writes.
  ASSERT_EQ(read(done[0], &ready, 1), 1);
  CK_SESSION_HANDLE s = open();
  auto p = [](const std::string& t) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(t.data()));
  };
  const std::string other = "5678";
  // Six C_SetPIN calls that end back at kPin, so the final login can check that the PIN survived
  // too.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(f->C_SetPIN(s, p(kPin), kPin.size(), p(other), other.size()), CKR_OK);
    EXPECT_EQ(f->C_SetPIN(s, p(other), other.size(), p(kPin), kPin.size()), CKR_OK);
  }
  // Closing the write end gives the child's read 0, which ends its loop.
  close(stop[1]);
  unsigned created = 0;
  // The child writes its count as a raw unsigned value.
  ASSERT_EQ(read(done[0], &created, sizeof created), static_cast<ssize_t>(sizeof created));
  close(done[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  // Every certificate the child made must be visible, so none was lost when the two processes
  // wrote in turn.
  EXPECT_EQ(find(s, {{CKA_CLASS, &cls, sizeof cls}}).size(), created);
  EXPECT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
}

// ---------------------------------------------------------------- control entry

TEST_P(TokenTest, ArmedFailuresHitTheNthCallOnly) {
  initToken();
  CK_SESSION_HANDLE s = open();
  // Counting from when it is armed, the first C_Login succeeds, the second returns
  // CKR_DEVICE_ERROR and the third succeeds. callCount counts all three, the failed one included.
  ASSERT_EQ(ctl->failCall("C_Login", 2, CKR_DEVICE_ERROR), CKR_OK);
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  EXPECT_EQ(login(f, s, CKU_USER, kPin), CKR_DEVICE_ERROR);
  // The injected failure used up no PIN try.
  EXPECT_EQ(tries(CKU_USER), DOVEL_TOKEN_PIN_TRIES);  // the failed call did nothing
  EXPECT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  CK_ULONG count = 0;
  ASSERT_EQ(ctl->callCount("C_Login", &count), CKR_OK);
  EXPECT_EQ(count, 3u);
  // Only s is open.
  ASSERT_EQ(ctl->openSessionCount(&count), CKR_OK);
  EXPECT_EQ(count, 1u);

  // An unknown name and an Nth call of 0 are both refused.
  EXPECT_EQ(ctl->failCall("C_NoSuchThing", 1, CKR_OK), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(ctl->failCall("C_Login", 0, CKR_OK), CKR_ARGUMENTS_BAD);

  // The armed C_Initialize fails, and the library stays uninitialised until the next C_Initialize
  // succeeds.
  ASSERT_EQ(ctl->failCall("C_Initialize", 1, CKR_GENERAL_ERROR), CKR_OK);
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);

  ASSERT_EQ(ctl->failCall("C_GetSlotList", 1, CKR_FUNCTION_FAILED), CKR_OK);
  // reset clears the armed C_GetSlotList failure and the call counts, so the next call succeeds
  // and C_Login shows 0.
  ASSERT_EQ(ctl->reset(), CKR_OK);
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  ASSERT_EQ(ctl->callCount("C_Login", &count), CKR_OK);
  EXPECT_EQ(count, 0u);
}

// A control ends with the process that armed it, also when a live process has its id now: a
// line names its process by id and start time, and an id is given out again.
TEST_P(TokenTest, AnArmedLineOfAnEndedProcessIsDroppedThoughItsIdIsLive) {
  initToken();
  // The armed line begins with a kind, a process id and a start time, which are read back below.
  // An extra line is then written with this process's id but a start time one greater.
  ASSERT_EQ(ctl->failCall("C_GetSlotList", 5, CKR_DEVICE_ERROR), CKR_OK);
  const std::string armed = stateDir() + "/armed";
  const std::string text = readText(armed);
  std::istringstream words(text);
  std::string kind;
  unsigned long pid = 0, started = 0;
  ASSERT_TRUE(words >> kind >> pid >> started) << text;
  ASSERT_EQ(pid, static_cast<unsigned long>(::getpid()));
  // Armed by an earlier process with this one's id, which has ended.
  writeFile(armed, text + "fail " + std::to_string(pid) + " " + std::to_string(started + 1) +
                       " C_GetTokenInfo 0 30\n");
  CK_TOKEN_INFO info{};
  // The call succeeds: the extra line's start time does not match this process. Reading the file
  // also rewrites it without that line.
  EXPECT_EQ(f->C_GetTokenInfo(0, &info), CKR_OK);
  const std::string after = readText(armed);
  EXPECT_EQ(after.find("C_GetTokenInfo"), std::string::npos) << after;
  EXPECT_NE(after.find("C_GetSlotList"), std::string::npos) << "this process's own line stays";
}

// The function list is gathered from every family of entry points: an empty slot would crash the
// host that calls it, and a function the token lacks must still answer and be counted as itself.
TEST_P(TokenTest, FunctionListFillsEverySlotAndCountsLackingFunctionsByName) {
  CK_FUNCTION_LIST* again = nullptr;
  // C_GetFunctionList hands back the same list the library was loaded with.
  ASSERT_EQ(f->C_GetFunctionList(&again), CKR_OK);
  EXPECT_EQ(again, f);
  // Every slot after the version is a function pointer.
  const size_t first = offsetof(CK_FUNCTION_LIST, C_Initialize);
  // Counts the pointer-sized slots after the version field. memcpy copies them out as integers so
  // each can be checked for null.
  std::vector<uintptr_t> slots((sizeof(CK_FUNCTION_LIST) - first) / sizeof(uintptr_t));
  std::memcpy(slots.data(), reinterpret_cast<const char*>(f) + first,
              slots.size() * sizeof(uintptr_t));
  for (size_t i = 0; i < slots.size(); ++i) ASSERT_NE(slots[i], 0u) << "slot " << i;

  initToken();
  CK_SESSION_HANDLE s = open();
  // Each function the token lacks returns CKR_FUNCTION_NOT_SUPPORTED and is counted once under its
  // own name.
  const std::pair<const char*, std::function<CK_RV()>> lacking[] = {
      {"C_GetOperationState", [&] { return f->C_GetOperationState(s, nullptr, nullptr); }},
      {"C_CopyObject", [&] { return f->C_CopyObject(s, 0, nullptr, 0, nullptr); }},
      {"C_DigestKey", [&] { return f->C_DigestKey(s, 0); }},
      {"C_VerifyInit", [&] { return f->C_VerifyInit(s, nullptr, 0); }},
      {"C_SeedRandom", [&] { return f->C_SeedRandom(s, nullptr, 0); }},
      {"C_WaitForSlotEvent", [&] { return f->C_WaitForSlotEvent(0, nullptr, nullptr); }},
  };
  for (const auto& [name, call] : lacking) {
    EXPECT_EQ(call(), CKR_FUNCTION_NOT_SUPPORTED) << name;
    CK_ULONG count = 0;
    ASSERT_EQ(ctl->callCount(name, &count), CKR_OK) << name;
    EXPECT_EQ(count, 1u) << name;
  }
}

TEST_P(TokenTest, TakingTheTokenOutEndsItsSessionsAndKeepsItsContents) {
  initToken();
  CK_SESSION_HANDLE s = open();
  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(createCertificate(s, "1", Bytes(10, 1), cert), CKR_OK);
  // One slot with mask 0: no token present. The session on it ends at once.
  ASSERT_EQ(ctl->setSlots(1, 0), CKR_OK);
  CK_SESSION_INFO info{};
  EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  CK_ULONG n = 5;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  // With no token, opening a session is refused.
  EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_TOKEN_NOT_PRESENT);

  // The layout is kept with the tokens, so a reload sees it too.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  // The empty layout is still there after a finalise and initialise, so it is stored and not only
  // held in memory.
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  // Putting the token back brings back its certificate.
  ASSERT_EQ(ctl->setSlots(1, 1), CKR_OK);
  s = open();
  EXPECT_EQ(find(s, {}).size(), 1u);
}

// A lock file that cannot be opened (here a symbolic link, which the token never follows) makes
// the token refuse every call instead of going on unlocked, and the token stays as it was; ending
// the library needs no lock. With the lock file back the token works again.
TEST_P(TokenTest, EveryCallIsRefusedWhileTheLockCannotBeTaken) {
  initToken();
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
  const std::string lock = stateDir() + "/lock", token = stateDir() + "/token-0";
  const std::string before = readText(token);
  // The lock is replaced by a symbolic link to an existing empty file.
  writeFile(dir.file("elsewhere"), "");
  ASSERT_EQ(std::remove(lock.c_str()), 0);
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), lock.c_str()), 0);

  CK_OBJECT_HANDLE object = 0, pub = 0, priv = 0;
  CK_SESSION_HANDLE other = 0;
  CK_TOKEN_INFO info{};
  CK_ULONG count = 0;
  const std::pair<const char*, std::function<CK_RV()>> calls[] = {
      {"C_GetSlotList", [&] { return f->C_GetSlotList(CK_TRUE, nullptr, &count); }},
      {"C_GetTokenInfo", [&] { return f->C_GetTokenInfo(0, &info); }},
      {"C_OpenSession",
       [&] { return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other); }},
      {"C_CreateObject", [&] { return createCertificate(s, "1", Bytes(10, 1), object); }},
      {"C_GenerateKeyPair", [&] { return generate(s, "2", kParamA, pub, priv); }},
      {"C_Logout", [&] { return f->C_Logout(s); }},
      {"control initToken",
       [&] { return ctl->initToken(0, "again", kSoPin.c_str(), kPin.c_str()); }},
  };
  // Every listed call, the control initToken included, answers CKR_DEVICE_ERROR. The token file
  // stays byte for byte as before.
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), CKR_DEVICE_ERROR) << name;
  EXPECT_EQ(readText(token), before);
  // C_Finalize succeeds without the lock, but initialising again and the control entry still fail.
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  EXPECT_EQ(ctl->initToken(0, "again", kSoPin.c_str(), kPin.c_str()), CKR_DEVICE_ERROR);
  EXPECT_EQ(readText(token), before);

  // With the link gone, initialisation works again. The refused calls left no objects behind, and
  // the user PIN is unchanged.
  ASSERT_EQ(std::remove(lock.c_str()), 0);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  s = open();
  EXPECT_EQ(find(s, {}).size(), 0u);
  EXPECT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
}

TEST_P(TokenTest, ControlWorksBeforeInitialize) {
  // The library is finalised first, so the control calls below run with no library initialised.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(ctl->setSlots(2, 0x3), CKR_OK);
  ASSERT_EQ(ctl->initToken(1, "second", kSoPin.c_str(), kPin.c_str()), CKR_OK);
  // Three SO tries on slot 1 show as CKF_SO_PIN_COUNT_LOW once the library is initialised.
  ASSERT_EQ(ctl->setPinTries(1, CKU_SO, 3), CKR_OK);
  // Only slots 0 and 1 exist, so slot 2 is invalid.
  EXPECT_EQ(ctl->initToken(2, "none", "1", "2"), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO info = tokenInfo(1);
  EXPECT_TRUE(info.flags & CKF_SO_PIN_COUNT_LOW);
  CK_SESSION_HANDLE s = open(true, 1);
  EXPECT_EQ(login(f, s, CKU_USER, kPin), CKR_OK);
}

}  // namespace
