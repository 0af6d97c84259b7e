// dovel-token-demo: runs one TokenApi operation from the command line, for the demonstration.
// TokenApi comes from testout/dovel_token_tests.so, so it loads the vendor libraries through the
// links beside it there.
//
//   dovel-token-demo init SLOT SO_PIN USER_PIN LABEL
//   dovel-token-demo slots | serials
//   dovel-token-demo request SLOT ID USER_PIN SUBJECT USAGE      (prints the Base64 request)
//   dovel-token-demo put SLOT ID USER_PIN CERT_BASE64_FILE
//   dovel-token-demo keys SLOT | count SLOT | subject SLOT ID
//   dovel-token-demo sign SLOT ID USER_PIN FILE DETACHED          (prints the Base64 PKCS#7)
//   dovel-token-demo hashsign SLOT ID USER_PIN TEXT               (hash, signature, reversed)
//   dovel-token-demo delete SLOT ID USER_PIN                       (certificate and key pair)
// Results go to stdout in UTF-8, each told in words unless it is the Base64 or text a later
// step reads; a non-zero token error code goes to stderr with its name and makes the exit status
// 1. A malformed command line is refused with status 2.
#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "logger.h"
#include "textconv.h"
#include "token_api.h"

namespace {

std::u16string w(const char* text) { return utf8ToWideString(text); }
std::string u8(const std::u16string& text) { return wideToUtf8String(text.c_str()); }

namespace cli = dovel::cli;
const char* const kTool = "dovel-token-demo";

const char* const kUsageText =
    "usage: dovel-token-demo COMMAND ARGUMENTS...\n"
    "  init SLOT SO_PIN USER_PIN LABEL\n"
    "  slots | serials\n"
    "  request SLOT ID USER_PIN SUBJECT USAGE      prints the Base64 request\n"
    "  put SLOT ID USER_PIN CERT_BASE64_FILE\n"
    "  keys SLOT | count SLOT | subject SLOT ID\n"
    "  sign SLOT ID USER_PIN FILE DETACHED          prints the Base64 PKCS#7 (DETACHED 0 or 1)\n"
    "  hashsign SLOT ID USER_PIN TEXT               hash, signature, reversed signature\n"
    "  delete SLOT ID USER_PIN                      certificate and key pair\n"
    "TokenApi's log, Dovel.log, goes to $TMPDIR; token state to $DOVEL_TOKEN_DIR.\n";

// Names of TokenApi's error codes, for the closing line.
const char* codeName(int32_t value) {
  namespace code = dovel::token::code;
  static const std::pair<int32_t, const char*> names[] = {
      {code::ok, "ok"},
      {code::notInitialized, "notInitialized"},
      {code::slotCountFailed, "slotCountFailed"},
      {code::slotListFailed, "slotListFailed"},
      {code::slotNotFound, "slotNotFound"},
      {code::openSessionFailed, "openSessionFailed"},
      {code::loginFailed, "loginFailed"},
      {code::generateKeyPairFailed, "generateKeyPairFailed"},
      {code::csrFailed, "csrFailed"},
      {code::noMemory, "noMemory"},
      {code::base64EncodeFailed, "base64EncodeFailed"},
      {code::initTokenFailed, "initTokenFailed"},
      {code::initPinFailed, "initPinFailed"},
      {code::base64DecodeFailed, "base64DecodeFailed"},
      {code::createObjectFailed, "createObjectFailed"},
      {code::findInitFailed, "findInitFailed"},
      {code::findFailed, "findFailed"},
      {code::findFinalFailed, "findFinalFailed"},
      {code::destroyObjectFailed, "destroyObjectFailed"},
      {code::badSlotNumber, "badSlotNumber"},
      {code::badId, "badId"},
      {code::badAdminPin, "badAdminPin"},
      {code::badUserPin, "badUserPin"},
      {code::badLabel, "badLabel"},
      {code::badCertificate, "badCertificate"},
      {code::badSubject, "badSubject"},
      {code::badData, "badData"},
      {code::certificateNotFound, "certificateNotFound"},
      {code::pkcs7Failed, "pkcs7Failed"},
      {code::certificateInfoFailed, "certificateInfoFailed"},
      {code::getAttributeFailed, "getAttributeFailed"},
      {code::setPinFailed, "setPinFailed"},
      {code::badArgument, "badArgument"},
      {code::tokenInfoFailed, "tokenInfoFailed"},
      {code::keyNotFound, "keyNotFound"},
      {code::dataNotFound, "dataNotFound"},
      {code::digestInitFailed, "digestInitFailed"},
      {code::digestFailed, "digestFailed"},
      {code::signInitFailed, "signInitFailed"},
      {code::signFailed, "signFailed"},
      {code::badFileName, "badFileName"}};
  for (const auto& [entry, name] : names)
    if (entry == value) return name;
  return "unknown";
}

// Arguments each command takes after its name.
const std::pair<const char*, size_t> kArguments[] = {
    {"init", 4},  {"slots", 0},   {"serials", 0}, {"request", 5},  {"put", 4},   {"keys", 1},
    {"count", 1}, {"subject", 2}, {"sign", 5},    {"hashsign", 4}, {"delete", 3}};

}  // namespace

int main(int argc, char** argv) {
  cli::Parsed parsed;
  if (int status = cli::start(kTool, argc, argv, {}, kUsageText, true, parsed);
      status != cli::kGoOn)
    return status;
  std::string command = parsed.words[0];
  std::vector<const char*> a;
  for (size_t i = 1; i < parsed.words.size(); ++i) a.push_back(parsed.words[i].c_str());
  const size_t* expected = nullptr;
  for (const auto& [name, count] : kArguments)
    if (command == name) expected = &count;
  if (!expected) {
    cli::error(kTool, "unknown command \"" + command + "\" (try --help)");
    return cli::kUsage;
  }
  if (a.size() != *expected) {
    cli::error(kTool, command + " takes " + std::to_string(*expected) + " arguments, not " +
                          std::to_string(a.size()) + " (try --help)");
    return cli::kUsage;
  }
  // SLOT, USAGE and DETACHED are whole numbers; TokenApi itself checks their range.
  unsigned long slotNumber = 0, usage = 0, detached = 0;
  if (*expected > 0 && command != "serials" &&
      !cli::number(kTool, "SLOT", a[0], 0, INT32_MAX, slotNumber))
    return cli::kUsage;
  if (command == "request" && !cli::number(kTool, "USAGE", a[4], 0, INT32_MAX, usage))
    return cli::kUsage;
  if (command == "sign" && !cli::number(kTool, "DETACHED", a[4], 0, 1, detached))
    return cli::kUsage;
  auto slot = [&]() { return static_cast<int32_t>(slotNumber); };

  Logger logger(Logger::LEVEL_DEBUG, "Dovel.log");
  Logger* loggerPtr = &logger;
  int32_t errorCode = 0;
  int32_t* errorCodePtr = &errorCode;
  TokenApi api(&loggerPtr, nullptr, &errorCodePtr);

  if (command == "init") {
    if (api.initToken(slot(), w(a[1]), w(a[2]), w(a[3]))) std::cout << "token initialised\n";
  } else if (command == "slots") {
    std::cout << "slots with a token: " << api.getSlotCount() << "\n";
  } else if (command == "serials") {
    for (const std::u16string& serial : api.getTokenSerialList()) std::cout << u8(serial) << "\n";
  } else if (command == "request") {
    auto request =
        api.generateKeyPairCsrById(slot(), w(a[1]), w(a[2]), w(a[3]), static_cast<int32_t>(usage));
    if (request) std::cout << u8(*request) << "\n";
  } else if (command == "put") {
    std::ifstream file(a[3]);
    std::stringstream text;
    text << file.rdbuf();
    if (api.putCertificate(slot(), w(a[1]), w(a[2]), w(text.str().c_str())))
      std::cout << "certificate stored\n";
  } else if (command == "keys") {
    for (const std::u16string& entry : api.getKeyList(slot())) std::cout << u8(entry) << "\n";
  } else if (command == "count") {
    std::cout << "certificates on the token: " << api.getCertificateCount(slot()) << "\n";
  } else if (command == "subject") {
    auto subject = api.getSubjectDN(slot(), w(a[1]));
    if (subject) std::cout << u8(*subject) << "\n";
  } else if (command == "sign") {
    auto signature = api.signFile(slot(), w(a[1]), w(a[2]), a[3], static_cast<int32_t>(detached));
    if (signature) std::cout << u8(*signature) << "\n";
  } else if (command == "hashsign") {
    for (const std::u16string& text : api.hashSignDataW(slot(), w(a[1]), w(a[2]), w(a[3])))
      std::cout << u8(text) << "\n";
  } else if (command == "delete") {
    bool certificate = api.deleteCertificate(slot(), w(a[1]), w(a[2]));
    bool keys = certificate && api.deleteKeyPair(slot(), w(a[1]), w(a[2]));
    if (certificate && keys) std::cout << "certificate and key pair deleted\n";
  }
  api.finalizeModules();
  if (errorCode == 0) return 0;
  std::cerr << "error code " << errorCode << " (" << codeName(errorCode) << ")\n";
  return 1;
}
