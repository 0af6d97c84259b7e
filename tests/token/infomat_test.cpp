// Certificates kept as a chain of data objects of at most 200 bytes: stored, read back, deleted,
// and every chain that would give a wrong certificate refused.
#include <algorithm>
#include <functional>
#include <optional>

#include "token_fixture.h"

namespace tokentest {
namespace {

// The chain's layout on the token, written here independently of the code under test.
constexpr CK_ATTRIBUTE_TYPE kChunk = 0x11111111;
constexpr CK_ATTRIBUTE_TYPE kIndex = 0x22222222;
constexpr CK_ATTRIBUTE_TYPE kMarker = 0x33333333;
const std::vector<uint8_t> kMarkerValue = {0x44, 0x44, 0x44, 0x44};

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + i / 200);
  return bytes;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

template <typename T>
Bytes valueBytes(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return Bytes(p, p + sizeof value);
}

// A read-write session of the test's own on one token, for looking at and planting chains.
class Direct {
 public:
  Direct(SoftLibrary& library, CK_SLOT_ID slot) : f_(library.functions) {
    EXPECT_EQ(
        f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
        CKR_OK);
  }
  ~Direct() { f_->C_CloseSession(session_); }

  std::vector<CK_OBJECT_HANDLE> chain() {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    Bytes marker = kMarkerValue;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                             {kMarker, marker.data(), marker.size()}};
    std::vector<CK_OBJECT_HANDLE> found(512);
    CK_ULONG count = 0;
    EXPECT_EQ(f_->C_FindObjectsInit(session_, search, 2), CKR_OK);
    EXPECT_EQ(f_->C_FindObjects(session_, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(session_), CKR_OK);
    found.resize(count);
    return found;
  }

  Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (f_->C_GetAttributeValue(session_, object, &a, 1) != CKR_OK) return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(f_->C_GetAttributeValue(session_, object, &a, 1), CKR_OK);
    return value;
  }

  // A chain object as another writer might leave it; a missing value leaves its attribute out.
  void plant(std::optional<Bytes> index, std::optional<Bytes> chunk) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    Bytes marker = kMarkerValue;
    std::vector<CK_ATTRIBUTE> attributes = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                            {CKA_TOKEN, &yes, 1},
                                            {kMarker, marker.data(), marker.size()}};
    if (index) attributes.push_back({kIndex, index->data(), index->size()});
    if (chunk) attributes.push_back({kChunk, chunk->data(), chunk->size()});
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(f_->C_CreateObject(session_, attributes.data(), attributes.size(), &handle), CKR_OK);
  }

 private:
  CK_FUNCTION_LIST_PTR f_;
  CK_SESSION_HANDLE session_ = 0;
};

class InfomatTest : public TokenApiTest {
 protected:
  // Slot 1 is the one token of the given library.
  SoftLibrary& useLibrary(bool rutokenSide) {
    if (rutokenSide) {
      layout(1, 1, 1, 0);
    } else {
      layout(1, 0, 1, 1);
    }
    api();  // initialises the libraries that the test then uses directly
    return rutokenSide ? rutoken() : zeltak();
  }
  size_t chainLength(SoftLibrary& library) { return Direct(library, 0).chain().size(); }
  CK_ULONG calls(SoftLibrary& library, const char* function) {
    CK_ULONG count = 0;
    library.control->callCount(function, &count);
    return count;
  }
  bool put(const Bytes& der, const std::u16string& id = u"5") {
    return api().putCertificateInfomat(1, id, wide(kUserPin), wide(base64Of(der)));
  }
};

// Put then get gives back the same bytes on both libraries, for chains of one chunk up to the
// longest a search can see, also once the token was read again from its file; every chunk
// object carries the seven attributes; delete removes the whole chain.
TEST_F(InfomatTest, PutGetDeleteRoundTripOnBothLibraries) {
  for (bool rutokenSide : {true, false}) {
    SCOPED_TRACE(rutokenSide ? "rtPKCS11ZMR" : "qvpkcs11");
    SoftLibrary& library = useLibrary(rutokenSide);
    for (size_t size : {size_t(1), size_t(200), size_t(1000), size_t(1001), size_t(25600)}) {
      SCOPED_TRACE(size);
      const Bytes der = pattern(size);
      ASSERT_TRUE(put(der, u"id 5")) << newLog();
      EXPECT_EQ(code(), 0);
      {
        Direct direct(library, 0);
        std::vector<CK_OBJECT_HANDLE> chain = direct.chain();
        ASSERT_EQ(chain.size(), (size + 199) / 200);
        std::vector<bool> seen(chain.size());
        for (CK_OBJECT_HANDLE object : chain) {
          EXPECT_EQ(direct.attribute(object, CKA_CLASS), valueBytes(CK_OBJECT_CLASS(CKO_DATA)));
          EXPECT_EQ(direct.attribute(object, CKA_TOKEN), Bytes{CK_TRUE});
          EXPECT_EQ(direct.attribute(object, CKA_LABEL), bytesOf("Certificate"));
          EXPECT_EQ(direct.attribute(object, CKA_ID), bytesOf("id 5"));
          EXPECT_EQ(direct.attribute(object, kMarker), kMarkerValue);
          Bytes index = direct.attribute(object, kIndex);
          ASSERT_EQ(index.size(), 1u);
          ASSERT_LT(index[0], chain.size());
          seen[index[0]] = true;
          size_t from = index[0] * 200u, to = std::min(size, from + 200);
          EXPECT_EQ(direct.attribute(object, kChunk), Bytes(der.begin() + from, der.begin() + to));
        }
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
      }
      // Read back after the libraries were finalised, so from the token files.
      dropApi();
      auto read = api().getCertificateInfomat(1, u"other id");  // the chain is found by marker
      ASSERT_TRUE(read.has_value()) << newLog();
      EXPECT_EQ(code(), 0);
      EXPECT_EQ(unbase64(*read), der);
      EXPECT_EQ(openSessions(), 0u);

      ASSERT_TRUE(api().deleteCertificateInfomat(1, u"5", wide(kUserPin))) << newLog();
      EXPECT_EQ(code(), 0);
      EXPECT_EQ(chainLength(library), 0u);
      EXPECT_EQ(openSessions(), 0u);
    }
    dropApi();
  }
  std::string log = logText();
  EXPECT_NE(log.find("[DEBUG] =============== PATCH FOR INFOMAT READER ==============="),
            std::string::npos);
  EXPECT_NE(log.find("Creating cert object #[5], size = 1 bytes"), std::string::npos);
  EXPECT_NE(log.find("Deleting cert object #[4]"), std::string::npos);
}

// Chunks are placed by their index, not by the order the token lists them.
TEST_F(InfomatTest, ChunksAreAssembledByTheirIndex) {
  SoftLibrary& library = useLibrary(true);
  const Bytes der = pattern(450);
  {
    Direct direct(library, 0);
    for (uint8_t index : {2, 0, 1}) {
      size_t from = index * 200u, to = std::min<size_t>(der.size(), from + 200);
      direct.plant(Bytes{index}, Bytes(der.begin() + from, der.begin() + to));
    }
  }
  auto read = api().getCertificateInfomat(1, u"1");
  ASSERT_TRUE(read.has_value()) << newLog();
  EXPECT_EQ(unbase64(*read), der);
}

// The chain is found by its marker whatever its id, so a second put beside a first gives two
// chains whose indexes repeat: reading refuses them rather than mixing two certificates, and
// one delete removes both.
TEST_F(InfomatTest, SecondChainIsNeverMixedWithTheFirst) {
  SoftLibrary& library = useLibrary(true);
  ASSERT_TRUE(put(pattern(600), u"1"));
  ASSERT_TRUE(put(Bytes(300, 0x5A), u"2"));
  EXPECT_EQ(chainLength(library), 5u);
  EXPECT_FALSE(api().getCertificateInfomat(1, u"1").has_value());
  EXPECT_EQ(code(), 31);
  ASSERT_TRUE(api().deleteCertificateInfomat(1, u"1", wide(kUserPin)));
  EXPECT_EQ(chainLength(library), 0u);
}

// A chain that would give a certificate with holes, overlaps or bytes from outside its chunks is
// refused with 31, whichever library holds it.
TEST_F(InfomatTest, UnsoundChainsAreRefused) {
  using Chunk = std::pair<std::optional<Bytes>, std::optional<Bytes>>;  // index, value
  const Bytes full(200, 0xAB);
  struct Case {
    const char* name;
    std::vector<Chunk> chain;
    const char* logged;
  } cases[] = {
      {"repeated index", {{Bytes{0}, full}, {Bytes{0}, full}}, "chunk index 0 repeated"},
      {"index past the chain",
       {{Bytes{0}, full}, {Bytes{200}, Bytes(10, 1)}},
       "chunk index 200 outside the chain found"},
      {"chunk over 200 bytes", {{Bytes{0}, Bytes(201, 1)}}, "CKR_BUFFER_TOO_SMALL"},
      {"short chunk before the last",
       {{Bytes{0}, Bytes(100, 1)}, {Bytes{1}, Bytes(50, 2)}},
       "Chunk #[0] has 100 bytes"},
      {"missing first chunk",
       {{Bytes{1}, full}, {Bytes{2}, Bytes(5, 1)}},
       "outside the chain found"},
      {"empty chunk", {{Bytes{0}, Bytes{}}}, "chunk of 0 bytes"},
      {"index of two bytes", {{Bytes{0, 0}, full}}, "CKR_BUFFER_TOO_SMALL"},
      {"no index", {{std::nullopt, full}}, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {"no chunk", {{Bytes{0}, std::nullopt}}, "CKR_ATTRIBUTE_TYPE_INVALID"},
  };
  for (bool rutokenSide : {true, false}) {
    SoftLibrary& library = useLibrary(rutokenSide);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(rutokenSide ? "rtPKCS11ZMR: " : "qvpkcs11: ") + c.name);
      {
        Direct direct(library, 0);
        for (const Chunk& chunk : c.chain) direct.plant(chunk.first, chunk.second);
      }
      newLog();
      EXPECT_FALSE(api().getCertificateInfomat(1, u"1").has_value());
      EXPECT_EQ(code(), 31);
      std::string log = newLog();
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_NE(log.find("Error in function C_GetAttributeValue"), std::string::npos) << log;
      EXPECT_EQ(openSessions(), 0u);
      // The same chain stops the text and the signature in the same way.
      EXPECT_FALSE(api().getCertificateTextInfomat(1, u"1").has_value());
      EXPECT_EQ(code(), 31);
      ASSERT_TRUE(api().deleteCertificateInfomat(1, u"1", wide(kUserPin)));
      ASSERT_EQ(chainLength(library), 0u);
    }
    dropApi();
  }
}

// A library that reports a chunk longer than the buffer it was given: nothing is copied past
// the chunk buffer (the sanitizer build would see it) and the chain is refused.
CK_C_GetAttributeValue realGetAttributeValue = nullptr;
CK_RV overlongChunk(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                    CK_ULONG count) {
  CK_RV rv = realGetAttributeValue(session, object, attributes, count);
  for (CK_ULONG i = 0; i < count; ++i)
    if (attributes[i].type == kChunk && attributes[i].pValue != nullptr)
      attributes[i].ulValueLen = 4096;
  return rv;
}

TEST_F(InfomatTest, ChunkLengthBeyondTheBufferIsRefused) {
  SoftLibrary& library = useLibrary(true);
  ASSERT_TRUE(put(pattern(500)));
  realGetAttributeValue = library.functions->C_GetAttributeValue;
  library.functions->C_GetAttributeValue = &overlongChunk;
  auto read = api().getCertificateInfomat(1, u"5");
  library.functions->C_GetAttributeValue = realGetAttributeValue;
  EXPECT_FALSE(read.has_value());
  EXPECT_EQ(code(), 31);
  EXPECT_NE(logText().find("chunk of 4096 bytes, not 1 to 200"), std::string::npos);
  EXPECT_EQ(openSessions(), 0u);
}

// A real certificate of several chunks reads back whole; the text and the PKCS#7 signature
// assemble the chain (and the signature logs in to find the key) but never call the library's
// extension, and give no result.
TEST_F(InfomatTest, TextAndSignatureStopBeforeTheExtension) {
  struct Side {
    bool rutoken;
    const char* textExtension;
    const char* signExtension;
  } sides[] = {{true, "C_EX_GetCertificateInfoText", "C_EX_PKCS7Sign"},
               {false, "getCertificateInfo", "pkcs7Sign"}};
  const std::u16string pin = wide(kUserPin);
  const uint8_t data[] = {'d', 'a', 't', 'a'};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.signExtension);
    SoftLibrary& library = useLibrary(side.rutoken);
    std::string subject = "/CN=Chunked/O=Dovel Test";
    for (char unit = 'A'; unit < 'M'; ++unit) subject += "/OU=Unit " + std::string(55, unit);
    Bytes der = issueCertificate(makeKeyPair(library, 0, "5"), subject);
    ASSERT_GT(der.size(), 1000u);
    ASSERT_TRUE(put(der));
    auto read = api().getCertificateInfomat(1, u"5");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(unbase64(*read), der);

    newLog();
    EXPECT_FALSE(api().getCertificateTextInfomat(1, u"5").has_value());
    EXPECT_EQ(code(), 0);
    EXPECT_NE(newLog().find("Assemblying certificate from data objects"), std::string::npos);

    CK_ULONG logins = calls(library, "C_Login");
    for (int32_t detached : {0, 1}) {
      EXPECT_FALSE(api().signPkcs7Infomat(1, u"5", pin, data, sizeof data, detached).has_value());
      EXPECT_EQ(code(), 0);
      EXPECT_NE(newLog().find(detached ? "Generating PKCS7 signature, DETACHED"
                                       : "Generating PKCS7 signature, ATTACHED"),
                std::string::npos);
    }
    EXPECT_EQ(calls(library, "C_Login"), logins + 2);
    // A key must exist for the signature; a wrong PIN stops it at the login.
    EXPECT_FALSE(api().signPkcs7Infomat(1, u"6", pin, data, sizeof data, 1).has_value());
    EXPECT_EQ(code(), 35);
    EXPECT_FALSE(api().signPkcs7Infomat(1, u"5", u"wrong", data, sizeof data, 1).has_value());
    EXPECT_EQ(code(), 6);

    EXPECT_EQ(calls(library, side.textExtension), 0u);
    EXPECT_EQ(calls(library, side.signExtension), 0u);
    EXPECT_EQ(openSessions(), 0u);
    dropApi();
  }
}

// Failures: each gives its code, leaves no session open and leaves the token's chain as it was
// (a put that fails part-way takes back the chunks it had stored).
TEST_F(InfomatTest, FailuresGiveTheirCodeAndChangeNothing) {
  SoftLibrary& library = useLibrary(true);
  const std::u16string pin = wide(kUserPin);
  const std::u16string certificate = wide(base64Of(pattern(1000)));
  using Call = std::function<bool(TokenApi&)>;
  const Call get = [](TokenApi& a) { return a.getCertificateInfomat(1, u"5").has_value(); };
  const Call putOne = [&](TokenApi& a) {
    return a.putCertificateInfomat(1, u"7", pin, certificate);
  };
  const Call remove = [&](TokenApi& a) { return a.deleteCertificateInfomat(1, u"5", pin); };
  const Call text = [](TokenApi& a) { return a.getCertificateTextInfomat(1, u"5").has_value(); };
  const Call sign = [&](TokenApi& a) {
    return a.signPkcs7Infomat(1, u"5", pin, nullptr, 0, 1).has_value();
  };
  struct Case {
    const char* name;
    const char* failing;  // library call made to fail, or null
    CK_ULONG nth;
    Call call;
    int32_t code;
    const char* logged;
  } cases[] = {
      {"no chain: get", nullptr, 0, get, 36, "Data not found"},
      {"no chain: delete", nullptr, 0, remove, 36, "Data not found"},
      {"no chain: text", nullptr, 0, text, 36, "Data not found"},
      {"no chain: sign", nullptr, 0, sign, 36, "Data not found"},
      {"slot out of range", nullptr, 0,
       [&](TokenApi& a) { return a.putCertificateInfomat(0, u"7", pin, certificate); }, 33,
       "VALIDATOR: Slot number not in [1..10] range"},
      {"no Base64 content", nullptr, 0,
       [&](TokenApi& a) { return a.putCertificateInfomat(1, u"7", pin, u"!!!!"); }, 13,
       "Certificate has no Base64 content"},
      {"more chunks than a search sees", nullptr, 0,
       [&](TokenApi& a) {
         return a.putCertificateInfomat(1, u"7", pin, wide(base64Of(pattern(25601))));
       },
       33, "### errorCode [24] ###"},
      {"login on put", "C_Login", 1, putOne, 6, "Error in function C_Login"},
      {"first chunk", "C_CreateObject", 1, putOne, 14, "Error in function C_CreateObject"},
      {"third chunk", "C_CreateObject", 3, putOne, 14, "Removing the 2 cert objects already"},
  };
  // The rows above run without a chain on the token; the rows below run with one.
  struct Case withChain[] = {
      {"find init", "C_FindObjectsInit", 1, get, 15, "Error in function C_FindObjectsInit"},
      {"find", "C_FindObjects", 1, get, 16, "Error in function C_FindObjects,"},
      {"find final", "C_FindObjectsFinal", 1, get, 17, "Error in function C_FindObjectsFinal"},
      {"first chunk read", "C_GetAttributeValue", 1, get, 31,
       "Error in function C_GetAttributeValue"},
      {"second chunk read", "C_GetAttributeValue", 2, get, 31,
       "Error in function C_GetAttributeValue"},
      {"chunk read for the text", "C_GetAttributeValue", 3, text, 31,
       "Error in function C_GetAttributeValue"},
      {"login on delete", "C_Login", 1, remove, 6, "Error in function C_Login"},
      {"first destroy", "C_DestroyObject", 1, remove, 18, "Error in function C_DestroyObject"},
      {"login on sign", "C_Login", 1, sign, 6, "Error in function C_Login"},
  };
  auto runRow = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    size_t before = chainLength(library);
    if (c.failing != nullptr) {
      ASSERT_EQ(library.control->failCall(c.failing, c.nth, CKR_FUNCTION_FAILED), CKR_OK);
    }
    newLog();
    EXPECT_FALSE(c.call(api()));
    EXPECT_EQ(code(), c.code);
    EXPECT_NE(newLog().find(c.logged), std::string::npos);
    EXPECT_EQ(openSessions(), 0u);
    EXPECT_EQ(chainLength(library), before);
    library.control->reset();  // forgets a failure the row did not reach
    library.control->setSlots(1, 1);
  };
  for (const Case& c : cases) runRow(c);
  ASSERT_TRUE(put(pattern(1000)));
  for (const Case& c : withChain) runRow(c);
}

}  // namespace
}  // namespace tokentest
