// The test control: arms faults and reads the counters of live handles and misuse. An object of
// its own in the stand-in's library, so that the plug-in and the tool, which never call it, do
// not carry it; the state and the checks the entry points make stay in core.cpp.
#include "capi_control.h"
#include "internal.h"

namespace dovel::capi::control {

// In the order of the fields of LiveHandles and Misuse.
LiveHandles liveHandles() {
  auto count = [](Live kind) { return liveCounters()[static_cast<size_t>(kind)].load(); };
  return {count(Live::Provider), count(Live::Key),         count(Live::Hash),
          count(Live::Store),    count(Live::Certificate), count(Live::Message)};
}

Misuse misuse() {
  auto count = [](MisuseKind kind) { return misuseCounters()[static_cast<size_t>(kind)].load(); };
  return {count(MisuseKind::ReleasedHandle), count(MisuseKind::Orphan),
          count(MisuseKind::StaleCertificate)};
}

void failCall(const std::string& entry, unsigned nth, DWORD error, unsigned calls) {
  std::lock_guard<std::mutex> guard(faultsLock());
  if (nth == 0) nth = 1;
  if (calls == 0) calls = 1;
  faults()[entry] = Fault{nth, error, calls};
}

void clearFaults() {
  std::lock_guard<std::mutex> guard(faultsLock());
  faults().clear();
}

}  // namespace dovel::capi::control
