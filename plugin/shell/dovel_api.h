// DovelAPI: the scripting object of one plug-in instance, the object the page holds and calls.
//
// Its constructor sets the instance up (session and log, the hold on the process-wide general
// API object, the CryptoAPI entry table, the 62 scripting names, the page window for alerts);
// its destructor gives the hold back. Every member that serves a name is a forwarder: it takes
// ApiGuard on this object's session and calls one operation of DovelPluginGeneralAPI with its
// arguments unchanged; only echo and testEvent do their own small work. The operations
// themselves are general_api.h's; the stubs that stand in for the provider names when the entry
// table is not loaded are dovel_stubs.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "binding.h"
#include "browser_host.h"
#include "jsapi_auto.h"
#include "api_guard.h"

class Dovel;

class DovelAPI : public FB::JSAPIAuto {
 public:
  DovelAPI(const std::shared_ptr<Dovel>& plugin, const FB::BrowserHostPtr& host);
  ~DovelAPI() override;

  // The plug-in object; FB::script_error "The plugin is invalid" once it is gone.
  std::shared_ptr<Dovel> getPlugin();

  // echo and testEvent: no guard, no log line.
  FB::variant echo(const FB::variant& value);
  void testEvent(const FB::variant& value);

  // Token names (zlg).
  std::u16string zlgSignData(int32_t slot, std::u16string id, std::u16string userPin,
                             std::u16string data, int32_t detached);
  std::u16string zlgSignDataAny(int32_t slot, std::u16string id, std::u16string userPin,
                                std::string data, int32_t detached);
  std::u16string zlgSignDataBase64(int32_t slot, std::u16string id, std::u16string userPin,
                                   std::u16string base64Data, int32_t detached);
  std::u16string zlgSignFile(int32_t slot, std::u16string id, std::u16string userPin,
                             std::u16string fileName, int32_t detached);
  int32_t zlgGetKeyCount(int32_t slot);
  int32_t zlgSetUserPin(int32_t slot, std::u16string userPin, std::u16string newPin);
  FB::VariantList zlgHashSignData(int32_t slot, std::u16string id, std::u16string userPin,
                                  std::u16string data);
  FB::VariantList zlgHashSignDataAny(int32_t slot, std::u16string id, std::u16string userPin,
                                     std::string data);
  FB::VariantList zlgHashSignDataBase64(int32_t slot, std::u16string id, std::u16string userPin,
                                        std::u16string base64Data);
  FB::VariantList zlgHashSignFile(int32_t slot, std::u16string id, std::u16string userPin,
                                  std::u16string fileName);
  // The third text is taken and not used.
  std::u16string zlgGetCertificate(int32_t slot, std::u16string id, std::u16string unused);
  std::u16string zlgGetCertInfo(int32_t slot, std::u16string id);
  std::u16string zlgGetSubjectName(int32_t slot, std::u16string id);
  std::u16string zlgGetSubjectDN(int32_t slot, std::u16string id);
  FB::VariantList zlgGetKeyList(int32_t slot);
  std::u16string zlgGenKeyCSR(int32_t slot, std::u16string userPin, std::u16string subjectDN);
  std::u16string zlgGenKeyCSRById(int32_t slot, std::u16string id, std::u16string userPin,
                                  std::u16string subjectDN, int32_t usageType);
  int32_t zlgDelKey(int32_t slot, std::u16string id, std::u16string userPin);
  // Arguments after the fourth are taken and not used.
  int32_t zlgPutCertificate(int32_t slot, std::u16string id, std::u16string userPin,
                            std::u16string certificateBase64, const FB::CatchAll& rest);
  int32_t zlgDelCertificate(int32_t slot, std::u16string id, std::u16string userPin);
  std::u16string zlgGetTokenSerial(int32_t slot);
  FB::VariantList get_zlgTokenSerialList();
  int32_t get_zlgSlotCount();
  int32_t get_zlgErrorCode();

  // Provider names (csp).
  int32_t cspClearStore();
  int32_t cspFillStore();
  int32_t cspPrepareStore();
  std::u16string cspSignFile(std::u16string fileName, int32_t detached);
  std::u16string cspSignFileById(int32_t cspNumber, std::u16string container,
                                 std::u16string userPin, std::u16string fileName, int32_t detached);
  FB::VariantList cspHashSignData(std::u16string data);
  FB::VariantList cspHashSignDataById(int32_t cspNumber, std::u16string container,
                                      std::u16string userPin, std::u16string data);
  FB::VariantList cspHashSignFile(std::u16string fileName);
  int32_t get_cspErrorCode();
  FB::VariantList cspGetKeyList();
  int32_t get_cspKeyCount();
  std::u16string cspSignData(std::u16string data, int32_t detached);
  std::u16string cspSignDataById(int32_t cspNumber, std::u16string container,
                                 std::u16string userPin, std::u16string data, int32_t detached);
  std::u16string cspSignDataAny(std::string data, int32_t detached);
  FB::VariantList cspHashSignDataAny(std::string data);
  FB::VariantList cspHashSignDataAnyById(int32_t cspNumber, std::u16string container,
                                         std::u16string userPin, std::string data);
  std::u16string cspGetSubjectName();
  std::u16string cspGetCertificate();
  int32_t cspDeleteKeyById(int32_t cspNumber, std::u16string container, std::u16string userPin);
  std::u16string cspGetCertificateById(int32_t cspNumber, std::u16string container);

  // General names.
  std::string version();
  std::string fullVersion();
  std::u16string genUuid();
  std::u16string genUuidByFio(std::u16string fio);
  int32_t cmdLaunch(std::u16string path, int32_t show);
  std::u16string selectFile();
  void StartStoreLogInBuffer();
  void StopStoreLogInBuffer();
  FB::VariantList GetLogBuffer();

 private:
  // Rows 1-31, 32-55 and 56-62 of the interface table.
  void registerGeneralAndTokenNames();
  void registerProviderNames();
  void registerProviderStubs();
  void registerClosingNames();

  std::weak_ptr<Dovel> plugin;
  FB::BrowserHostPtr host;
  SessionContext sessionContext;
  // Alive exactly as long as this object: the stubs it registers log through its Logger only
  // while it lives.
  std::shared_ptr<Logger*> liveLogger;
};
