// dovel-utils-demo: shows the plug-in's text utilities on real input.
//   dovel-utils-demo cert FILE      FILE holds "openssl x509 -text -nameopt RFC2253" output;
//                                   prints subject/issuer blocks and common names
//   dovel-utils-demo fio NAME       prints a name-prefixed UUID for a UTF-8 name
//   dovel-utils-demo base64 TEXT    encodes TEXT and decodes it again
// The log lines go to $TMPDIR/Dovel.log.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base64.h"
#include "certtext.h"
#include "logger.h"
#include "textconv.h"
#include "uuidgen.h"

namespace {

std::string toUtf8(const std::u16string& text) {
  std::unique_ptr<char[]> bytes = wideToUtf8(text.c_str());
  return bytes ? std::string(bytes.get()) : std::string();
}

int usage() {
  std::cerr << "usage: dovel-utils-demo cert FILE | fio NAME | base64 TEXT\n";
  return 2;
}

int showCertificate(const char* fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << fileName << "\n";
    return 1;
  }
  std::ostringstream raw;
  raw << in.rdbuf();
  // The same steps the token back end applies to a certificate description.
  std::string fixed = fixHexDnValues(trimLines(raw.str().c_str()).c_str());
  std::unique_ptr<char[]> plain = unescapeHexPairs(fixed.c_str());
  std::unique_ptr<char16_t[]> text = utf8ToWide(plain.get());
  Logger logger(Logger::LEVEL_DEBUG, "Dovel.log");
  logger.setWideMessage((u"Subject common name: " + subjectCommonName(text.get())).c_str());
  logger.debugWideMessage();
  std::cout << "subject:             " << toUtf8(extractSubject(text.get())) << "\n"
            << "subject common name: " << toUtf8(subjectCommonName(text.get())) << "\n"
            << "issuer:              " << toUtf8(extractIssuer(text.get())) << "\n"
            << "issuer common name:  " << toUtf8(issuerCommonName(text.get())) << "\n";
  return 0;
}

int showFio(const char* name) {
  Logger logger(Logger::LEVEL_DEBUG, "Dovel.log");
  Logger* current = &logger;
  UuidGenerator generator(&current);
  std::unique_ptr<char16_t[]> wide = utf8ToWide(name);
  std::cout << "genUuidByFio(\"" << name << "\") = " << toUtf8(generator.genUuidByFio(wide.get()))
            << "\n";
  return 0;
}

int showBase64(const char* text) {
  uint32_t length = static_cast<uint32_t>(std::strlen(text));
  std::vector<char> encoded(base64EncodedSize(length), '\0');
  if (!base64Encode(reinterpret_cast<const unsigned char*>(text), length, encoded.data(),
                    static_cast<uint32_t>(encoded.size())))
    return 1;
  std::vector<unsigned char> decoded(base64DecodedSize(std::strlen(encoded.data())), 0);
  int32_t n = base64Decode(encoded.data(), decoded.data(), static_cast<uint32_t>(decoded.size()));
  if (n < 0) return 1;
  std::cout << "encoded: " << encoded.data() << "\n"
            << "decoded: " << std::string(decoded.begin(), decoded.begin() + n) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string verb = argv[1];
  try {
    if (verb == "cert") return showCertificate(argv[2]);
    if (verb == "fio") return showFio(argv[2]);
    if (verb == "base64") return showBase64(argv[2]);
  } catch (const TextConversionError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return usage();
}
