// dovel-token-demo: runs one TokenApi operation from the command line, for the demonstration.
// TokenApi comes from out/dovel_token_tests.so, so it loads the vendor libraries from out/.
//
//   dovel-token-demo init SLOT SO_PIN USER_PIN LABEL
//   dovel-token-demo slots | serials
//   dovel-token-demo request SLOT ID USER_PIN SUBJECT USAGE      (prints the Base64 request)
//   dovel-token-demo put SLOT ID USER_PIN CERT_BASE64_FILE
//   dovel-token-demo keys SLOT | count SLOT | subject SLOT ID
//   dovel-token-demo sign SLOT ID USER_PIN FILE DETACHED          (prints the Base64 PKCS#7)
//   dovel-token-demo hashsign SLOT ID USER_PIN TEXT               (hash, signature, reversed)
//   dovel-token-demo delete SLOT ID USER_PIN                       (certificate and key pair)
// Results go to stdout in UTF-8; the token error code goes to stderr, and a non-zero code
// makes the exit status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "logger.h"
#include "textconv.h"
#include "token_api.h"

namespace {

std::u16string w(const char* text) {
  auto wide = utf8ToWide(text);
  return wide ? std::u16string(wide.get()) : std::u16string();
}

std::string u8(const std::u16string& text) {
  auto utf8 = wideToUtf8(text.c_str());
  return utf8 ? std::string(utf8.get()) : std::string();
}

int usage() {
  std::cerr << "usage: dovel-token-demo init|slots|serials|request|put|keys|count|subject|sign|"
               "hashsign|delete ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::vector<const char*> a(argv + 2, argv + argc);
  auto need = [&](size_t n) { return a.size() >= n; };
  auto slot = [&]() { return int32_t(std::stoi(a[0])); };

  Logger logger(Logger::LEVEL_DEBUG, "Dovel.log");
  Logger* loggerPtr = &logger;
  int32_t errorCode = 0;
  int32_t* errorCodePtr = &errorCode;
  TokenApi api(&loggerPtr, nullptr, &errorCodePtr);

  if (command == "init" && need(4)) {
    std::cout << api.initToken(slot(), w(a[1]), w(a[2]), w(a[3])) << "\n";
  } else if (command == "slots") {
    std::cout << api.getSlotCount() << "\n";
  } else if (command == "serials") {
    for (const std::u16string& serial : api.getTokenSerialList()) std::cout << u8(serial) << "\n";
  } else if (command == "request" && need(5)) {
    auto request = api.generateKeyPairCsrById(slot(), w(a[1]), w(a[2]), w(a[3]), std::stoi(a[4]));
    if (request) std::cout << u8(*request) << "\n";
  } else if (command == "put" && need(4)) {
    std::ifstream file(a[3]);
    std::stringstream text;
    text << file.rdbuf();
    std::cout << api.putCertificate(slot(), w(a[1]), w(a[2]), w(text.str().c_str())) << "\n";
  } else if (command == "keys" && need(1)) {
    for (const std::u16string& entry : api.getKeyList(slot())) std::cout << u8(entry) << "\n";
  } else if (command == "count" && need(1)) {
    std::cout << api.getCertificateCount(slot()) << "\n";
  } else if (command == "subject" && need(2)) {
    auto subject = api.getSubjectDN(slot(), w(a[1]));
    if (subject) std::cout << u8(*subject) << "\n";
  } else if (command == "sign" && need(5)) {
    auto signature = api.signFile(slot(), w(a[1]), w(a[2]), a[3], std::stoi(a[4]));
    if (signature) std::cout << u8(*signature) << "\n";
  } else if (command == "hashsign" && need(4)) {
    for (const std::u16string& text : api.hashSignDataW(slot(), w(a[1]), w(a[2]), w(a[3])))
      std::cout << u8(text) << "\n";
  } else if (command == "delete" && need(3)) {
    bool certificate = api.deleteCertificate(slot(), w(a[1]), w(a[2]));
    bool keys = certificate && api.deleteKeyPair(slot(), w(a[1]), w(a[2]));
    std::cout << (certificate && keys) << "\n";
  } else {
    api.finalizeModules();
    return usage();
  }
  api.finalizeModules();
  std::cerr << "error code " << errorCode << "\n";
  return errorCode == 0 ? 0 : 1;
}
