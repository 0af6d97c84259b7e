// SessionContext, ApiGuard and the process-wide state they guard.
#include "api_guard.h"

#include "general_api.h"

const char* const pluginVersion = "1.0.12.11";

DovelPluginGeneralAPI* sharedGeneralApi = nullptr;
int32_t sharedGeneralApiUsers = 0;
std::mutex ApiGuardMutex;

namespace {

// Whether this thread holds ApiGuardMutex through a guard. A dialog's message loop can deliver a
// second scripting call on the thread that runs the first; std::mutex would deadlock on it, and
// letting it run would change the binding and the back ends' state under the outer call.
thread_local bool guardHeldByThisThread = false;

// Releases of scripting objects destroyed inside a running call, owed until that call's guard
// ends. Only the thread that holds ApiGuardMutex reads or writes it.
int32_t releasesAfterThisCall = 0;

std::string makeLogFileName(const std::string& name) { return name + ".log"; }

}  // namespace

SessionContext::SessionContext(const std::string& instanceName)
    : name(instanceName), logger(Logger::LEVEL_DEBUG, makeLogFileName(instanceName).c_str()) {}

ApiGuard::ApiGuard(SessionContext& callerContext) : context(&callerContext), mutex(&ApiGuardMutex) {
  if (guardHeldByThisThread) throw FB::script_error("call in progress");
  mutex->lock();
  guardHeldByThisThread = true;
  api = sharedGeneralApi;
  try {
    if (api != nullptr) api->bindSession(*context);
  } catch (...) {
    // No destructor runs for a constructor that throws: the lock is given back here.
    guardHeldByThisThread = false;
    mutex->unlock();
    throw;
  }
}

ApiGuard::~ApiGuard() {
  for (; releasesAfterThisCall > 0; --releasesAfterThisCall) releaseGeneralApi();
  guardHeldByThisThread = false;
  mutex->unlock();
}

void ApiGuard::acquireGeneralApi() {
  // Counted once the object exists, so that a construction that throws leaves no holder behind.
  if (sharedGeneralApi == nullptr) {
    sharedGeneralApi = new DovelPluginGeneralAPI(*context);
    api = sharedGeneralApi;
  }
  ++sharedGeneralApiUsers;
}

void ApiGuard::releaseGeneralApi() {
  if (sharedGeneralApiUsers > 0) {
    --sharedGeneralApiUsers;
    if (sharedGeneralApiUsers > 0) return;
  }
  delete sharedGeneralApi;
  sharedGeneralApi = nullptr;
  sharedGeneralApiUsers = 0;
}

void ApiGuard::releaseHold(SessionContext& context) {
  if (guardHeldByThisThread) {
    ++releasesAfterThisCall;
    return;
  }
  ApiGuard guard(context);
  releaseGeneralApi();
}
