// Handles of the kernel stand-ins: every HANDLE points to a KernelObject that CloseHandle
// deletes; a handle that was never given out, or was closed, is refused.
#pragma once

#include <memory>

#include "winsys.h"

namespace dovel::win {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

HANDLE addHandle(std::unique_ptr<KernelObject> object);
// The object of a live handle, or null (last error ERROR_INVALID_HANDLE).
KernelObject* findHandle(HANDLE handle);

template <typename T>
T* handleAs(HANDLE handle) {
  auto* object = dynamic_cast<T*>(findHandle(handle));
  if (object == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Appends one line to the file named by DOVEL_WIN_RECORD, when it is set.
void recordEvent(const std::string& line);

}  // namespace dovel::win
