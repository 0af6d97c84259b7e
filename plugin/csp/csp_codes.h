// The CSP error codes of TokenCSP (0 is success) and the limits of its argument checks.
#pragma once

#include <cstdint>

namespace dovel::csp {

namespace code {
constexpr int32_t ok = 0;
constexpr int32_t openStore = 1;             // CertOpenStore of the current user's "MY" store
constexpr int32_t duplicateCertificate = 2;  // CertDuplicateCertificateContext (store clearing)
constexpr int32_t deleteCertificate = 3;     // CertDeleteCertificateFromStore (store clearing)
constexpr int32_t acquireContext = 6;        // acquiring with an operation's own flags
constexpr int32_t acquireContainer = 7;      // acquiring the named container with flags 0
constexpr int32_t providerName = 8;          // CryptGetProvParam PP_NAME
constexpr int32_t noMemory = 9;
constexpr int32_t encodeBase64 = 10;  // also: releasing a walked container's context
constexpr int32_t noUserKey = 12;
constexpr int32_t certificateSize = 13;  // KP_CERTIFICATE size query; import decode/set
// The same code: the certificate a signature would carry or name is not the signing key's.
constexpr int32_t foreignCertificate = 13;
constexpr int32_t certificateBuffer = 14;
constexpr int32_t certificateData = 15;
constexpr int32_t certificateContext = 16;
constexpr int32_t linkCertificate = 17;  // CertSetCertificateContextProperty
constexpr int32_t addCertificate = 18;   // CertAddCertificateContextToStore
constexpr int32_t badCspNumber = 19;
constexpr int32_t nothingChosen = 20;
constexpr int32_t nameString = 21;  // CertGetNameStringW gave 0
constexpr int32_t pinTooLong = 22;
constexpr int32_t messageLength = 24;   // also: certificate text too long
constexpr int32_t subjectTooLong = 25;  // also: full name too long
constexpr int32_t message = 26;         // CryptMsgOpenToEncode / Update / GetParam
constexpr int32_t tooLong = 27;         // container name or data
constexpr int32_t providerNameBuffer = 29;
constexpr int32_t enumProviders = 30;
constexpr int32_t generateKey = 32;
constexpr int32_t invalidParameters = 33;
constexpr int32_t encodeObject = 34;
constexpr int32_t signCertificate = 35;
constexpr int32_t exportPublicKey = 36;
constexpr int32_t strToName = 38;
constexpr int32_t openFile = 39;
constexpr int32_t fileTooLarge = 40;
constexpr int32_t fileNameTooLong = 42;
constexpr int32_t hashData = 43;
constexpr int32_t hashParam = 44;
constexpr int32_t signHash = 45;
constexpr int32_t setPin = 47;  // also: deleting through the provider parameter
constexpr int32_t noKeyProvInfo = 48;
}  // namespace code

namespace limits {
constexpr size_t maxUuidBytes = 255;  // four bytes a character, except provider 6
constexpr size_t maxPinChars = 64;
constexpr size_t maxDataBytes = 4194304;  // four bytes a character for wide data
constexpr size_t maxFileNameChars = 4096;
constexpr size_t maxSubjectDnChars = 1024;
constexpr size_t maxCustomOidsChars = 512;
constexpr size_t maxCertificateChars = 65536;
constexpr size_t maxFioChars = 256;
constexpr uint64_t maxLargeFileBytes = 104857600;
}  // namespace limits

}  // namespace dovel::csp
