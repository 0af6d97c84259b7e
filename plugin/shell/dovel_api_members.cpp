// DovelAPI's forwarding members: each takes ApiGuard on this object's session and calls one
// operation of the general API object with its arguments unchanged; nothing else.
#include <utility>

#include "dovel_api.h"
#include "general_api.h"

// Every forwarder below follows the same pattern. The guard comes first and refuses a nested call
// on this thread with "call in progress" before any argument reaches the operation. The returned
// value is built before the guard's destructor runs releases that were put off and unlocks.
std::u16string DovelAPI::zlgSignData(int32_t slot, std::u16string id, std::u16string userPin,
                                     std::u16string data, int32_t detached) {
  ApiGuard guard(sessionContext);
  // The by-value texts are moved on, since this forwarder has no further use for them. slot and
  // detached pass as they came.
  return guard.api->zlgSignData(slot, std::move(id), std::move(userPin), std::move(data), detached);
}

// The Any variant takes its data as a narrow std::string, where zlgSignData takes it as
// std::u16string. Either way the data reaches the operation unchanged.
std::u16string DovelAPI::zlgSignDataAny(int32_t slot, std::u16string id, std::u16string userPin,
                                        std::string data, int32_t detached) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgSignDataAny(slot, std::move(id), std::move(userPin), std::move(data),
                                   detached);
}

// No decoding happens here: base64Data goes on exactly as the page gave it.
std::u16string DovelAPI::zlgSignDataBase64(int32_t slot, std::u16string id, std::u16string userPin,
                                           std::u16string base64Data, int32_t detached) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgSignDataBase64(slot, std::move(id), std::move(userPin),
                                      std::move(base64Data), detached);
}

std::u16string DovelAPI::zlgSignFile(int32_t slot, std::u16string id, std::u16string userPin,
                                     std::u16string fileName, int32_t detached) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgSignFile(slot, std::move(id), std::move(userPin), std::move(fileName),
                                detached);
}

int32_t DovelAPI::zlgGetKeyCount(int32_t slot) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgGetKeyCount(slot);
}

// Both PINs pass straight through, and the operation's int32_t result is returned unchanged.
int32_t DovelAPI::zlgSetUserPin(int32_t slot, std::u16string userPin, std::u16string newPin) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgSetUserPin(slot, std::move(userPin), std::move(newPin));
}

// The list the operation builds is returned to the page unchanged.
FB::VariantList DovelAPI::zlgHashSignData(int32_t slot, std::u16string id, std::u16string userPin,
                                          std::u16string data) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgHashSignData(slot, std::move(id), std::move(userPin), std::move(data));
}

FB::VariantList DovelAPI::zlgHashSignDataAny(int32_t slot, std::u16string id,
                                             std::u16string userPin, std::string data) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgHashSignDataAny(slot, std::move(id), std::move(userPin), std::move(data));
}

FB::VariantList DovelAPI::zlgHashSignDataBase64(int32_t slot, std::u16string id,
                                                std::u16string userPin, std::u16string base64Data) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgHashSignDataBase64(slot, std::move(id), std::move(userPin),
                                          std::move(base64Data));
}

FB::VariantList DovelAPI::zlgHashSignFile(int32_t slot, std::u16string id, std::u16string userPin,
                                          std::u16string fileName) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgHashSignFile(slot, std::move(id), std::move(userPin), std::move(fileName));
}

// Only slot and id reach the operation; the third argument is dropped at the parameter list.
std::u16string DovelAPI::zlgGetCertificate(int32_t slot, std::u16string id, std::u16string) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgGetCertificate(slot, std::move(id));
}

std::u16string DovelAPI::zlgGetCertInfo(int32_t slot, std::u16string id) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgGetCertInfo(slot, std::move(id));
}

std::u16string DovelAPI::zlgGetSubjectName(int32_t slot, std::u16string id) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgGetSubjectName(slot, std::move(id));
}

std::u16string DovelAPI::zlgGetSubjectDN(int32_t slot, std::u16string id) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgGetSubjectDN(slot, std::move(id));
}

FB::VariantList DovelAPI::zlgGetKeyList(int32_t slot) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgGetKeyList(slot);
}

std::u16string DovelAPI::zlgGenKeyCSR(int32_t slot, std::u16string userPin,
                                      std::u16string subjectDN) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgGenKeyCSR(slot, std::move(userPin), std::move(subjectDN));
}

std::u16string DovelAPI::zlgGenKeyCSRById(int32_t slot, std::u16string id, std::u16string userPin,
                                          std::u16string subjectDN, int32_t usageType) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgGenKeyCSRById(slot, std::move(id), std::move(userPin), std::move(subjectDN),
                                     usageType);
}

int32_t DovelAPI::zlgDelKey(int32_t slot, std::u16string id, std::u16string userPin) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgDelKey(slot, std::move(id), std::move(userPin));
}

// FB::CatchAll takes up any arguments beyond the fourth, so callers may pass more. Only the four
// named ones go on.
int32_t DovelAPI::zlgPutCertificate(int32_t slot, std::u16string id, std::u16string userPin,
                                    std::u16string certificateBase64, const FB::CatchAll&) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgPutCertificate(slot, std::move(id), std::move(userPin),
                                      std::move(certificateBase64));
}

int32_t DovelAPI::zlgDelCertificate(int32_t slot, std::u16string id, std::u16string userPin) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgDelCertificate(slot, std::move(id), std::move(userPin));
}

std::u16string DovelAPI::zlgGetTokenSerial(int32_t slot) {
  ApiGuard guard(sessionContext);
  return guard.api->zlgGetTokenSerial(slot);
}

// This member serves both the zlgTokenSerialList property and the zlgGetTokenSerialList method.
FB::VariantList DovelAPI::get_zlgTokenSerialList() {
  ApiGuard guard(sessionContext);
  return guard.api->get_zlgTokenSerialList();
}

int32_t DovelAPI::get_zlgSlotCount() {
  ApiGuard guard(sessionContext);
  return guard.api->get_zlgSlotCount();
}

// The code is read under a guard that has just bound the shared object to this session. This
// member serves both the zlgErrorCode property and the zlgGetErrorCode method.
int32_t DovelAPI::get_zlgErrorCode() {
  ApiGuard guard(sessionContext);
  return guard.api->get_zlgErrorCode();
}

// The provider members from here on are registered only when CspApi loaded. Otherwise the stubs
// take their names, and the page cannot reach these members.
int32_t DovelAPI::cspClearStore() {
  ApiGuard guard(sessionContext);
  return guard.api->cspClearStore();
}

int32_t DovelAPI::cspFillStore() {
  ApiGuard guard(sessionContext);
  return guard.api->cspFillStore();
}

int32_t DovelAPI::cspPrepareStore() {
  ApiGuard guard(sessionContext);
  return guard.api->cspPrepareStore();
}

std::u16string DovelAPI::cspSignFile(std::u16string fileName, int32_t detached) {
  ApiGuard guard(sessionContext);
  return guard.api->cspSignFile(std::move(fileName), detached);
}

std::u16string DovelAPI::cspSignFileById(int32_t cspNumber, std::u16string container,
                                         std::u16string userPin, std::u16string fileName,
                                         int32_t detached) {
  ApiGuard guard(sessionContext);
  return guard.api->cspSignFileById(cspNumber, std::move(container), std::move(userPin),
                                    std::move(fileName), detached);
}

FB::VariantList DovelAPI::cspHashSignData(std::u16string data) {
  ApiGuard guard(sessionContext);
  return guard.api->cspHashSignData(std::move(data));
}

FB::VariantList DovelAPI::cspHashSignDataById(int32_t cspNumber, std::u16string container,
                                              std::u16string userPin, std::u16string data) {
  ApiGuard guard(sessionContext);
  return guard.api->cspHashSignDataById(cspNumber, std::move(container), std::move(userPin),
                                        std::move(data));
}

FB::VariantList DovelAPI::cspHashSignFile(std::u16string fileName) {
  ApiGuard guard(sessionContext);
  return guard.api->cspHashSignFile(std::move(fileName));
}

// This member serves both the cspErrorCode property and the cspGetErrorCode method.
int32_t DovelAPI::get_cspErrorCode() {
  ApiGuard guard(sessionContext);
  return guard.api->get_cspErrorCode();
}

FB::VariantList DovelAPI::cspGetKeyList() {
  ApiGuard guard(sessionContext);
  return guard.api->cspGetKeyList();
}

// This member serves both the cspGetKeyContainerCount method and the cspKeyContainerCount
// property.
int32_t DovelAPI::get_cspKeyCount() {
  ApiGuard guard(sessionContext);
  return guard.api->get_cspKeyCount();
}

std::u16string DovelAPI::cspSignData(std::u16string data, int32_t detached) {
  ApiGuard guard(sessionContext);
  return guard.api->cspSignData(std::move(data), detached);
}

std::u16string DovelAPI::cspSignDataById(int32_t cspNumber, std::u16string container,
                                         std::u16string userPin, std::u16string data,
                                         int32_t detached) {
  ApiGuard guard(sessionContext);
  return guard.api->cspSignDataById(cspNumber, std::move(container), std::move(userPin),
                                    std::move(data), detached);
}

std::u16string DovelAPI::cspSignDataAny(std::string data, int32_t detached) {
  ApiGuard guard(sessionContext);
  return guard.api->cspSignDataAny(std::move(data), detached);
}

FB::VariantList DovelAPI::cspHashSignDataAny(std::string data) {
  ApiGuard guard(sessionContext);
  return guard.api->cspHashSignDataAny(std::move(data));
}

FB::VariantList DovelAPI::cspHashSignDataAnyById(int32_t cspNumber, std::u16string container,
                                                 std::u16string userPin, std::string data) {
  ApiGuard guard(sessionContext);
  return guard.api->cspHashSignDataAnyById(cspNumber, std::move(container), std::move(userPin),
                                           std::move(data));
}

// This member serves both the cspSubjectName property and the cspGetSubjectName method.
std::u16string DovelAPI::cspGetSubjectName() {
  ApiGuard guard(sessionContext);
  return guard.api->cspGetSubjectName();
}

// This member serves both the cspCertificate property and the cspGetCertificate method.
std::u16string DovelAPI::cspGetCertificate() {
  ApiGuard guard(sessionContext);
  return guard.api->cspGetCertificate();
}

int32_t DovelAPI::cspDeleteKeyById(int32_t cspNumber, std::u16string container,
                                   std::u16string userPin) {
  ApiGuard guard(sessionContext);
  // The operation called is cspDeleteKey, not cspDeleteKeyById. Its arguments are the same three.
  return guard.api->cspDeleteKey(cspNumber, std::move(container), std::move(userPin));
}

std::u16string DovelAPI::cspGetCertificateById(int32_t cspNumber, std::u16string container) {
  ApiGuard guard(sessionContext);
  return guard.api->cspGetCertificateById(cspNumber, std::move(container));
}

std::string DovelAPI::version() {
  // Unlike echo, version goes through the guard, so during a running call on this thread it is
  // refused too.
  ApiGuard guard(sessionContext);
  return guard.api->version();
}

std::string DovelAPI::fullVersion() {
  ApiGuard guard(sessionContext);
  return guard.api->fullVersion();
}

std::u16string DovelAPI::genUuid() {
  ApiGuard guard(sessionContext);
  return guard.api->genUuid();
}

std::u16string DovelAPI::genUuidByFio(std::u16string fio) {
  ApiGuard guard(sessionContext);
  return guard.api->genUuidByFio(std::move(fio));
}

int32_t DovelAPI::cmdLaunch(std::u16string path, int32_t show) {
  ApiGuard guard(sessionContext);
  // path is moved on, and show passes through unchanged.
  return guard.api->cmdLaunch(std::move(path), show);
}

std::u16string DovelAPI::selectFile() {
  // While this call's guard is held, any other guarded call delivered on this thread is refused
  // rather than run inside this one.
  ApiGuard guard(sessionContext);
  return guard.api->selectFile();
}

void DovelAPI::StartStoreLogInBuffer() {
  ApiGuard guard(sessionContext);
  guard.api->StartStoreLogInBuffer();
}

void DovelAPI::StopStoreLogInBuffer() {
  ApiGuard guard(sessionContext);
  // The operation called is StopStoreInHistoryBuffer; nothing is returned to the page.
  guard.api->StopStoreInHistoryBuffer();
}

FB::VariantList DovelAPI::GetLogBuffer() {
  ApiGuard guard(sessionContext);
  // The buffer comes back as the operation builds it, read under this session's guard.
  return guard.api->GetLogBuffer();
}
