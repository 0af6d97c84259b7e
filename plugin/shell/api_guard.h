// The per-instance session of a scripting object and the one lock of the plug-in's own code.
//
// SessionContext holds what belongs to one scripting object: its name, its Logger and its two
// error codes. ApiGuard takes the process-wide lock for the length of one scripting call and
// points the shared DovelPluginGeneralAPI at the calling instance's session, so that the back
// ends log to, time into and report to the caller without being told who it is. This file is not
// the general API's operations (general_api.h) nor the scripting object that calls them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "logger.h"

class DovelPluginGeneralAPI;

// The version printed in every banner and reported by the version properties.
extern const char* const pluginVersion;

class SessionContext {
 public:
  // Copies the name; the Logger writes from DEBUG up to `name` + ".log" in the temporary
  // directory; both error codes start at 0.
  explicit SessionContext(const std::string& instanceName);
  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;

  std::string name;
  Logger logger;
  int32_t cspErrorCode = 0;
  int32_t tokenErrorCode = 0;
};

// The one general API object of the process, the number of scripting objects that hold it, and
// the lock under which both are read and written. Everything about them goes through ApiGuard.
extern DovelPluginGeneralAPI* sharedGeneralApi;
extern int32_t sharedGeneralApiUsers;
extern std::mutex ApiGuardMutex;

class ApiGuard {
 public:
  // Locks ApiGuardMutex (waiting as long as it takes), reads sharedGeneralApi into `api` and,
  // when there is one, binds it to `callerContext`.
  //
  // A thread that already holds the guard (a call delivered by the message loop of a dialog that
  // a running body shows) is refused at once with FB::script_error("call in progress"): it never
  // waits for itself and never runs inside the outer call. Callers that cannot let an exception
  // out (a destructor) must catch it.
  explicit ApiGuard(SessionContext& callerContext);
  // Carries out the releases put off while the guard was held (releaseHold), then unlocks.
  virtual ~ApiGuard();
  ApiGuard(const ApiGuard&) = delete;
  ApiGuard& operator=(const ApiGuard&) = delete;

  // One more holder of the shared object; the first one creates it, bound to `context`.
  void acquireGeneralApi();
  // One holder less; the last one destroys the shared object. A release that finds the count at
  // 0 or below destroys whatever shared object exists and leaves the count at 0. Called while a
  // guard is held.
  static void releaseGeneralApi();
  // The hold of a scripting object that goes, given back under a guard on its session. On a
  // thread that is inside a running call (a page event delivered while a body runs) the shared
  // object is not destroyed under that call: the release is carried out when the call's guard
  // ends.
  static void releaseHold(SessionContext& context);

  DovelPluginGeneralAPI* api = nullptr;
  SessionContext* context = nullptr;
  std::mutex* mutex = nullptr;
};
