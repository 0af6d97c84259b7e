// DovelAPI: construction and destruction of the scripting object, the interface table it
// registers, echo and testEvent. The forwarding members are dovel_api_members.cpp's.
#include "dovel_api.h"

#include <atomic>
#include <utility>

#include "cspapi.h"
#include "dovel_stubs.h"
#include "general_api.h"
#include "page_alert.h"

namespace {

// Scripting objects alive in the process: the last one to go lets the page window go.
std::atomic<int> liveScriptingObjects{0};

}  // namespace

// Members are set up in declaration order, so sessionContext, and with it its Logger, exists
// before liveLogger takes that Logger's address. Every instance names its session "Dovel", so
// every instance logs to "Dovel.log".
DovelAPI::DovelAPI(const std::shared_ptr<Dovel>& owner, const FB::BrowserHostPtr& browserHost)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"), plugin(owner), host(browserHost),
      sessionContext("Dovel"), liveLogger(std::make_shared<Logger*>(&sessionContext.logger)) {
  Logger& logger = sessionContext.logger;
  // With pluginVersion the banner reads "...[Dovel]Plugin initialization v1.0.12.11...", and
  // infoMessage on the next line writes it out.
  logger.formatMessage(
      "-------------------------------[%s]Plugin initialization v%s--------------------------",
      sessionContext.name.c_str(), pluginVersion);
  logger.infoMessage();
  {
    // The guard lives only in this block, so the lock is held while the shared object and its
    // count change and is free again before CspAPI loads. If this thread is inside a running call,
    // the guard refuses with "call in progress" before any hold is taken. If the shared object's
    // construction throws, acquireGeneralApi counts nothing, and the guard's destructor unlocks as
    // the exception leaves.
    ApiGuard guard(sessionContext);
    guard.acquireGeneralApi();
  }
  // From here on a step that throws must not keep the hold: the general API object and its
  // libraries would otherwise stay for the rest of the process.
  try {
    logger.info("Start loading CspAPI.");
    // CspApi::instance makes and loads the table on its first call only.
    bool loaded = false;
    // Only a loading failure is caught here; it is logged, loaded stays false and the stubs are
    // registered. Any other exception goes on to the outer catch, which gives the hold back.
    try {
      loaded = CspApi::instance()->isLoaded();
    } catch (const DynamicLoadingException& failure) {
      logger.error(failure.what());
    }
    logger.info("CspAPI was loaded.");

    // The names are registered in table order: rows 1-31, then 32-55, then 56-62, which makes 62
    // in all. Both branches register the same 24 provider names in the same order and with the
    // same property flags, so the page sees one set of names whether or not the table loaded; only
    // what the names do differs.
    registerGeneralAndTokenNames();
    if (loaded) {
      registerProviderNames();
    } else {
      registerProviderStubs();
    }
    registerClosingNames();

    // Without a host the window is an empty pointer, and that empty pointer is what setAlertWindow
    // receives.
    FB::DOMWindowPtr window = host ? host->getDOMWindow() : FB::DOMWindowPtr();
    // The instance is counted before its window is handed over. ~DovelAPI clears the window only
    // when the count falls back to 0. Example: with two instances alive the count is 2, the first
    // destruction leaves 1 and keeps the window, and the second leaves 0 and clears it.
    ++liveScriptingObjects;
    setAlertWindow(std::move(window));
  } catch (...) {
    // The guard from the block above is gone by now. So releaseHold takes a fresh guard, or, on a
    // thread inside a running call, puts the release off until that call's guard ends. The hold is
    // then back in both cases before the exception leaves.
    ApiGuard::releaseHold(sessionContext);
    throw;
  }
  // This is reached only when no step above threw, so the SUCCESS line marks a finished
  // construction.
  logger.formatMessage("[%s]Plugin initialization - SUCCESS", sessionContext.name.c_str());
  logger.infoMessage();
}

DovelAPI::~DovelAPI() {
  // The hold goes back first. With two instances the user count goes 2 to 1 here, and the last
  // instance's destruction takes it to 0 and deletes the shared object. On a thread inside a
  // running call the deletion waits for that call's guard.
  ApiGuard::releaseHold(sessionContext);
  if (--liveScriptingObjects == 0) setAlertWindow(nullptr);
}

std::shared_ptr<Dovel> DovelAPI::getPlugin() {
  // The plug-in is held only weakly, so each call locks it again and fails with a script error
  // once the plug-in is gone.
  std::shared_ptr<Dovel> owner = plugin.lock();
  if (!owner) throw FB::script_error("The plugin is invalid");
  return owner;
}

// No guard is taken, so echo still answers while another call holds the lock on this thread.
FB::variant DovelAPI::echo(const FB::variant& value) { return value; }

void DovelAPI::testEvent(const FB::variant& value) {
  // The event "onfired" carries three arguments: the given value, true and 1.
  FireEvent("onfired", FB::VariantList{value, FB::variant(true), FB::variant(int32_t{1})});
}

void DovelAPI::registerGeneralAndTokenNames() {
  registerMethod("echo", FB::make_method(this, &DovelAPI::echo));
  registerMethod("testEvent", FB::make_method(this, &DovelAPI::testEvent));
  registerProperty("version", FB::make_property(this, &DovelAPI::version));
  registerProperty("fullVersion", FB::make_property(this, &DovelAPI::fullVersion));
  registerMethod("zlgSignData", FB::make_method(this, &DovelAPI::zlgSignData));
  registerMethod("zlgSignDataAny", FB::make_method(this, &DovelAPI::zlgSignDataAny));
  registerMethod("zlgSignDataBase64", FB::make_method(this, &DovelAPI::zlgSignDataBase64));
  registerMethod("zlgSignFile", FB::make_method(this, &DovelAPI::zlgSignFile));
  registerMethod("zlgGetKeyCount", FB::make_method(this, &DovelAPI::zlgGetKeyCount));
  registerMethod("zlgSetUserPin", FB::make_method(this, &DovelAPI::zlgSetUserPin));
  registerMethod("zlgHashSignData", FB::make_method(this, &DovelAPI::zlgHashSignData));
  registerMethod("zlgHashSignDataAny", FB::make_method(this, &DovelAPI::zlgHashSignDataAny));
  registerMethod("zlgHashSignDataBase64", FB::make_method(this, &DovelAPI::zlgHashSignDataBase64));
  registerMethod("zlgHashSignFile", FB::make_method(this, &DovelAPI::zlgHashSignFile));
  registerMethod("zlgGetCertificate", FB::make_method(this, &DovelAPI::zlgGetCertificate));
  registerMethod("zlgGetCertInfo", FB::make_method(this, &DovelAPI::zlgGetCertInfo));
  registerMethod("zlgGetSubjectName", FB::make_method(this, &DovelAPI::zlgGetSubjectName));
  registerMethod("zlgGetSubjectDN", FB::make_method(this, &DovelAPI::zlgGetSubjectDN));
  registerMethod("zlgGetKeyList", FB::make_method(this, &DovelAPI::zlgGetKeyList));
  registerMethod("zlgGenKeyCSR", FB::make_method(this, &DovelAPI::zlgGenKeyCSR));
  registerMethod("zlgGenKeyCSRById", FB::make_method(this, &DovelAPI::zlgGenKeyCSRById));
  registerMethod("zlgDelKey", FB::make_method(this, &DovelAPI::zlgDelKey));
  registerMethod("zlgPutCertificate", FB::make_method(this, &DovelAPI::zlgPutCertificate));
  registerMethod("zlgDelCertificate", FB::make_method(this, &DovelAPI::zlgDelCertificate));
  registerMethod("zlgGetTokenSerial", FB::make_method(this, &DovelAPI::zlgGetTokenSerial));
  registerProperty("zlgTokenSerialList",
                   FB::make_property(this, &DovelAPI::get_zlgTokenSerialList));
  registerProperty("zlgSlotCount", FB::make_property(this, &DovelAPI::get_zlgSlotCount));
  registerProperty("zlgErrorCode", FB::make_property(this, &DovelAPI::get_zlgErrorCode));
  // The member behind the zlgSlotCount property also serves this method, and the same pairing
  // holds for the error code and the serial list.
  registerMethod("zlgGetSlotCount", FB::make_method(this, &DovelAPI::get_zlgSlotCount));
  registerMethod("zlgGetErrorCode", FB::make_method(this, &DovelAPI::get_zlgErrorCode));
  registerMethod("zlgGetTokenSerialList", FB::make_method(this, &DovelAPI::get_zlgTokenSerialList));
}

void DovelAPI::registerProviderNames() {
  registerMethod("cspClearStore", FB::make_method(this, &DovelAPI::cspClearStore));
  registerMethod("cspFillStore", FB::make_method(this, &DovelAPI::cspFillStore));
  registerMethod("cspPrepareStore", FB::make_method(this, &DovelAPI::cspPrepareStore));
  registerMethod("cspSignFile", FB::make_method(this, &DovelAPI::cspSignFile));
  registerMethod("cspSignFileById", FB::make_method(this, &DovelAPI::cspSignFileById));
  registerMethod("cspHashSignData", FB::make_method(this, &DovelAPI::cspHashSignData));
  registerMethod("cspHashSignDataById", FB::make_method(this, &DovelAPI::cspHashSignDataById));
  registerMethod("cspHashSignFile", FB::make_method(this, &DovelAPI::cspHashSignFile));
  registerProperty("cspErrorCode", FB::make_property(this, &DovelAPI::get_cspErrorCode));
  registerMethod("cspGetKeyList", FB::make_method(this, &DovelAPI::cspGetKeyList));
  registerMethod("cspGetKeyContainerCount", FB::make_method(this, &DovelAPI::get_cspKeyCount));
  registerMethod("cspSignData", FB::make_method(this, &DovelAPI::cspSignData));
  registerMethod("cspSignDataById", FB::make_method(this, &DovelAPI::cspSignDataById));
  registerMethod("cspSignDataAny", FB::make_method(this, &DovelAPI::cspSignDataAny));
  registerMethod("cspHashSignDataAny", FB::make_method(this, &DovelAPI::cspHashSignDataAny));
  registerMethod("cspHashSignDataAnyById",
                 FB::make_method(this, &DovelAPI::cspHashSignDataAnyById));
  registerProperty("cspSubjectName", FB::make_property(this, &DovelAPI::cspGetSubjectName));
  registerProperty("cspCertificate", FB::make_property(this, &DovelAPI::cspGetCertificate));
  registerProperty("cspKeyContainerCount", FB::make_property(this, &DovelAPI::get_cspKeyCount));
  registerMethod("cspDeleteKeyById", FB::make_method(this, &DovelAPI::cspDeleteKeyById));
  registerMethod("cspGetErrorCode", FB::make_method(this, &DovelAPI::get_cspErrorCode));
  registerMethod("cspGetSubjectName", FB::make_method(this, &DovelAPI::cspGetSubjectName));
  registerMethod("cspGetCertificate", FB::make_method(this, &DovelAPI::cspGetCertificate));
  registerMethod("cspGetCertificateById", FB::make_method(this, &DovelAPI::cspGetCertificateById));
}

// The table is static and built once. Each stub receives liveLogger, the shared pointer this
// object owns, rather than the Logger itself.
void DovelAPI::registerProviderStubs() {
  // Rows 32 to 55 in order; true marks a property.
  // clang-format off
  static const std::pair<const char*, bool> rows[] = {
      {"cspClearStore", false},        {"cspFillStore", false},
      {"cspPrepareStore", false},      {"cspSignFile", false},
      {"cspSignFileById", false},      {"cspHashSignData", false},
      {"cspHashSignDataById", false},  {"cspHashSignFile", false},
      {"cspErrorCode", true},          {"cspGetKeyList", false},
      {"cspGetKeyContainerCount", false}, {"cspSignData", false},
      {"cspSignDataById", false},      {"cspSignDataAny", false},
      {"cspHashSignDataAny", false},   {"cspHashSignDataAnyById", false},
      {"cspSubjectName", true},        {"cspCertificate", true},
      {"cspKeyContainerCount", true},  {"cspDeleteKeyById", false},
      {"cspGetErrorCode", false},      {"cspGetSubjectName", false},
      {"cspGetCertificate", false},    {"cspGetCertificateById", false}};
  // clang-format on
  for (const auto& [name, property] : rows) {
    // The flag alone decides how a row is registered. Three of the 24 rows are properties:
    // cspErrorCode, cspSubjectName, cspCertificate and cspKeyContainerCount are marked true, which
    // makes four.
    if (property) {
      registerStubProperty(name, *this, liveLogger);
    } else {
      registerStubMethod(name, *this, liveLogger);
    }
  }
}

void DovelAPI::registerClosingNames() {
  // These rows 56-62 are registered after the provider rows on both branches, so they keep the
  // same place in the table either way.
  registerMethod("genUuid", FB::make_method(this, &DovelAPI::genUuid));
  registerMethod("genUuidByFio", FB::make_method(this, &DovelAPI::genUuidByFio));
  registerMethod("cmdLaunch", FB::make_method(this, &DovelAPI::cmdLaunch));
  registerMethod("selectFile", FB::make_method(this, &DovelAPI::selectFile));
  registerMethod("StartStoreLogInBuffer", FB::make_method(this, &DovelAPI::StartStoreLogInBuffer));
  registerMethod("StopStoreLogInBuffer", FB::make_method(this, &DovelAPI::StopStoreLogInBuffer));
  registerMethod("GetLogBuffer", FB::make_method(this, &DovelAPI::GetLogBuffer));
}
