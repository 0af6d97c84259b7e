// Certificate selection through the dialog, and certificates and subject names of containers.
#include "csp_fixture.h"

namespace csptest {
namespace {

using Texts = std::vector<std::u16string>;

TEST_F(CspTest, SelectionGivesNumberAndContainerAndCancelKeepsIt) {
  Bytes der = makeContainer(
      {4, u"magistra-key", "", {AT_SIGNATURE}, u"CN=Magistra User, C=RU", true, true});
  makeContainer({1, u"other-key", "", {AT_KEYEXCHANGE}, u"CN=Other User, C=RU", true, true});

  answer("certificate subject:Magistra User");
  testing::internal::CaptureStderr();
  EXPECT_EQ(csp().selectCertificate(), (Texts{u"4", u"magistra-key"}));
  // The dialog's title, then its text.
  std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      shown.find("Выбор сертификата\nВыберите сертификат для авторизации или регистрации по ЭЦП\n"),
      std::string::npos)
      << shown;
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(csp().getSelectedCspNumber(), 4);
  EXPECT_EQ(csp().getSelectedContainer(), u"magistra-key");
  std::string log = newLog();
  EXPECT_NE(log.find("Provider Name: [GOST R 34.10-2001 Magistra CSP]"), std::string::npos) << log;
  EXPECT_NE(log.find("Container uuid: [magistra-key]"), std::string::npos);

  // The selection's certificate and subject name.
  auto certificate =
      csp().getCertificate(csp().getSelectedCspNumber(), csp().getSelectedContainer());
  ASSERT_TRUE(certificate.has_value());
  EXPECT_EQ(unbase64(*certificate), der);
  EXPECT_EQ(csp().getSubjectName(4, u"magistra-key"), u"Magistra User");

  answer("certificate cancel");
  EXPECT_EQ(csp().selectCertificate(), Texts{});
  EXPECT_EQ(code(), 20);
  EXPECT_EQ(csp().getSelectedCspNumber(), 4);
  EXPECT_EQ(csp().getSelectedContainer(), u"magistra-key");

  // Other failures leave it too.
  EXPECT_FALSE(csp().getCertificate(4, u"no-such-container").has_value());
  EXPECT_EQ(code(), 7);
  EXPECT_EQ(csp().getSelectedContainer(), u"magistra-key");
}

TEST_F(CspTest, CleanupFreesTheChosenContextBeforeTheForcedCloseOfItsStore) {
  makeContainer({1, u"chosen", "", {AT_KEYEXCHANGE}, u"CN=Chosen, C=RU", true, true});
  int staleBefore = dovel::capi::control::misuse().staleCertificateUses;
  newLog();
  answer("certificate 1");
  EXPECT_EQ(csp().selectCertificate(), (Texts{u"1", u"chosen"}));
  // The chosen context came from the store: a forced close first would have freed it, and the
  // stand-in would have refused and counted the free that followed.
  EXPECT_EQ(dovel::capi::control::misuse().staleCertificateUses, staleBefore);
  EXPECT_EQ(dovel::capi::control::liveHandles().total(), 0);
  std::string log = newLog();
  size_t freed = log.find("Freeing certificate context");
  ASSERT_NE(freed, std::string::npos) << log;
  EXPECT_NE(log.find("Closing store CU-MY", freed), std::string::npos) << log;

  // A context that could not be freed is released all the same: the close is forced, and a
  // forced close frees what is left of the store's contexts.
  answer("certificate 1");
  dovel::capi::control::failCall("CertFreeCertificateContext", 1, E_INVALIDARG);
  EXPECT_EQ(csp().selectCertificate(), (Texts{u"1", u"chosen"}));
  EXPECT_EQ(dovel::capi::control::liveHandles().total(), 0);
}

TEST_F(CspTest, CertificateWithoutKeyProviderRecordGives48) {
  makeContainer({1, u"bare", "", {AT_KEYEXCHANGE}, u"CN=Bare, C=RU", true, true, false});
  answer("certificate 1");
  EXPECT_EQ(csp().selectCertificate(), Texts{});
  EXPECT_EQ(code(), 48);
  EXPECT_EQ(csp().getSelectedCspNumber(), -1);
}

TEST_F(CspTest, ProviderOutsideTheTableIsSelectedAsNumberZero) {
  makeContainer({1, u"foreign", "", {AT_KEYEXCHANGE}, u"CN=Foreign, C=RU", true, true});
  {
    capitest::Store store;
    store.h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    capitest::Cert cert;
    cert.c = CertEnumCertificatesInStore(store.h, nullptr);
    ASSERT_NE(cert.c, nullptr);
    std::u16string container = u"foreign", provider = u"Some Other CSP";
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_GOST_2001_DH, 0, 0,
                             nullptr,          AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  }
  answer("certificate 1");
  EXPECT_EQ(csp().selectCertificate(), (Texts{u"0", u"foreign"}));
  EXPECT_EQ(code(), 0);
  // Signing with that selection then fails the provider number check.
  EXPECT_FALSE(csp().signDataA(0, u"foreign", u"", "data", 0).has_value());
  EXPECT_EQ(code(), 33);
  EXPECT_NE(logText().find("### errorCode [19] ###"), std::string::npos);
}

TEST_F(CspTest, LongCommonNameIsCutTo249Characters) {
  std::u16string longName(300, u'Ж');
  makeContainer({3, u"long-name", "", {AT_SIGNATURE}, u"CN=" + longName + u", C=RU"});
  auto name = csp().getSubjectName(3, u"long-name");
  ASSERT_TRUE(name.has_value()) << logText();
  EXPECT_EQ(*name, longName.substr(0, 249));
  EXPECT_EQ(code(), 0);
}

TEST_F(CspTest, CertificateWithoutDisplayNamePartGivesEmptyName) {
  makeContainer({1, u"unnamed", "", {AT_KEYEXCHANGE}, u"L=Moscow"});
  EXPECT_EQ(csp().getSubjectName(1, u"unnamed"), u"");
  EXPECT_EQ(code(), 0);
}

}  // namespace
}  // namespace csptest
