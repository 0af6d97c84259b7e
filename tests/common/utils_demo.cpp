// dovel-utils-demo: shows the plug-in's text utilities on real input.
//   dovel-utils-demo cert FILE      FILE holds a certificate (PEM or DER); prints its subject
//                                   and issuer and their common names as the plug-in reads them
//   dovel-utils-demo fio NAME       prints a name-prefixed UUID for a UTF-8 name
//   dovel-utils-demo base64 TEXT    encodes TEXT and decodes it again
// The log lines go to $TMPDIR/Dovel.log.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base64.h"
#include "certnames.h"
#include "cli.h"
#include "logger.h"
#include "ossl_ptr.h"
#include "textconv.h"
#include "uuidgen.h"

namespace {

// Prints as UTF-8 on stdout. A TextConversionError thrown on the way is caught in main and turned
// into a failure status.
std::string toUtf8(const std::u16string& text) { return wideToUtf8String(text.c_str()); }

namespace cli = dovel::cli;
const char* const kTool = "dovel-utils-demo";

const char* const kUsageText =
    "usage: dovel-utils-demo cert FILE | fio NAME | base64 TEXT\n"
    "  cert FILE     subject, issuer and common names of a certificate (PEM or DER)\n"
    "  fio NAME      a UUID prefixed with the transliterated first word of a UTF-8 name\n"
    "  base64 TEXT   TEXT encoded to Base64 and decoded again\n"
    "The log lines go to $TMPDIR/Dovel.log.\n";

// Reads the whole file in binary, then tries PEM first and DER second, so either form is accepted
// without a flag. Failing both gives kFailed with a message.
int showCertificate(const char* fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    cli::error(kTool, std::string("cannot read ") + fileName + ": " + std::strerror(errno));
    return cli::kFailed;
  }
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string bytes = raw.str();
  dovel::ossl::X509Ptr certificate;
  // BIO_new_mem_buf takes an int length, so a file longer than INT_MAX skips the PEM attempt and
  // goes straight to DER.
  if (bytes.size() <= size_t(INT_MAX)) {
    dovel::ossl::BioPtr pem(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
    if (pem) certificate.reset(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
  }
  if (!certificate) {
    // d2i_X509 advances the pointer it is given, so it gets a separate copy of the data pointer.
    const unsigned char* der = reinterpret_cast<const unsigned char*>(bytes.data());
    certificate.reset(d2i_X509(nullptr, &der, long(bytes.size())));
  }
  if (!certificate) {
    cli::error(kTool, std::string(fileName) + " holds no certificate in PEM or DER");
    return cli::kFailed;
  }
  // The same readers the token back end applies to a certificate on a token.
  const X509_NAME* subject = X509_get_subject_name(certificate.get());
  const X509_NAME* issuer = X509_get_issuer_name(certificate.get());
  // The subject's common name also goes through the logger's wide-message path, so the log line
  // can be compared with the printed one.
  Logger logger(Logger::LEVEL_DEBUG, "Dovel.log");
  logger.setWideMessage((u"Subject common name: " + commonName(subject)).c_str());
  logger.debugWideMessage();
  std::cout << "subject:             " << toUtf8(distinguishedName(subject)) << "\n"
            << "subject common name: " << toUtf8(commonName(subject)) << "\n"
            << "issuer:              " << toUtf8(distinguishedName(issuer)) << "\n"
            << "issuer common name:  " << toUtf8(commonName(issuer)) << "\n";
  return 0;
}

// The generator holds the address of a Logger pointer, not the logger itself, so both logger and
// current must outlive it; all three live until the function returns.
int showFio(const char* name) {
  Logger logger(Logger::LEVEL_DEBUG, "Dovel.log");
  Logger* current = &logger;
  UuidGenerator generator(&current);
  // Invalid UTF-8 in the name throws TextConversionError here, and main reports it.
  std::unique_ptr<char16_t[]> wide = utf8ToWide(name);
  std::cout << "genUuidByFio(\"" << name << "\") = " << toUtf8(generator.genUuidByFio(wide.get()))
            << "\n";
  return 0;
}

int showBase64(const char* text) {
  uint32_t length = static_cast<uint32_t>(std::strlen(text));
  // The buffer starts all zero, so strlen below measures only the characters the encoder wrote.
  std::vector<char> encoded(base64EncodedSize(length), '\0');
  if (!base64Encode(reinterpret_cast<const unsigned char*>(text), length, encoded.data(),
                    static_cast<uint32_t>(encoded.size())))
    return cli::kFailed;
  std::vector<unsigned char> decoded(base64DecodedSize(std::strlen(encoded.data())), 0);
  // base64Decode returns the number of bytes written, or a negative value on failure; only that
  // many decoded bytes are printed.
  int32_t n = base64Decode(encoded.data(), decoded.data(), static_cast<uint32_t>(decoded.size()));
  if (n < 0) return 1;
  std::cout << "encoded: " << encoded.data() << "\n"
            << "decoded: " << std::string(decoded.begin(), decoded.begin() + n) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Parsed parsed;
  // Every status other than kGoOn is returned as it is, so option handling and help end the
  // program here.
  if (int status = cli::start(kTool, argc, argv, {}, kUsageText, true, parsed);
      status != cli::kGoOn)
    return status;
  const std::string& verb = parsed.words[0];
  // The verb is checked before the argument count, so an unknown word gets its own message even
  // when the count is also wrong.
  if (verb != "cert" && verb != "fio" && verb != "base64") {
    cli::error(kTool, "unknown command \"" + verb + "\" (try --help)");
    return cli::kUsage;
  }
  if (parsed.words.size() != 2) {
    cli::error(kTool, verb + " takes one argument (try --help)");
    return cli::kUsage;
  }
  const char* argument = parsed.words[1].c_str();
  // Only text conversion errors are caught here. The show functions report other failures
  // themselves and return a status.
  try {
    if (verb == "cert") return showCertificate(argument);
    if (verb == "fio") return showFio(argument);
    return showBase64(argument);
  } catch (const TextConversionError& e) {
    cli::error(kTool, e.what());
    return cli::kFailed;
  }
}
