// Helpers shared by the TokenApi source files.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "token_api.h"

namespace dovel::token {

// Text conversions for the libraries (UTF-8) and for ids, labels and the log (system code page).
std::string toAnsi(const std::u16string& text);
std::u16string fromAnsi(const std::string& text);
std::string toUtf8(const std::u16string& text);
std::u16string fromUtf8(const std::string& text);
// A UTF-8 copy of a PIN, made in place in the wiping buffer. Text that is not valid UTF-16 throws
// TextConversionError.
SecretBytes secretUtf8(const std::u16string& text);

// DER of the GOST R 34.10-2001 key parameter set 1.2.643.2.2.35.1 and of the GOST R 34.11-94
// parameter set 1.2.643.2.2.30.1.
inline constexpr std::array<CK_BYTE, 9> gostKeyParams{0x06, 0x07, 0x2A, 0x85, 0x03,
                                                     0x02, 0x02, 0x23, 0x01};
inline constexpr std::array<CK_BYTE, 9> gostHashParams{0x06, 0x07, 0x2A, 0x85, 0x03,
                                                      0x02, 0x02, 0x1E, 0x01};

// A buffer that a vendor extension allocated; returned through that library's free function.
struct ModuleBuffer {
  explicit ModuleBuffer(FreeBufferFunction freeFunction) : release(freeFunction) {}
  ~ModuleBuffer();
  ModuleBuffer(const ModuleBuffer&) = delete;
  ModuleBuffer& operator=(const ModuleBuffer&) = delete;

  FreeBufferFunction release;
  CK_BYTE_PTR data = nullptr;
  CK_ULONG length = 0;
};

}  // namespace dovel::token

// Closes the session and releases the operation's state when an operation ends on any path,
// also when a conversion throws.
class TokenApi::OperationScope {
 public:
  explicit OperationScope(TokenApi& api) : api_(api) {}
  ~OperationScope() { api_.closeSession(); }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  TokenApi& api_;
};

template <typename Function, typename... Args>
CK_RV TokenApi::timedCall(const char* timing, Function function, Args&&... args) {
  if (timing != nullptr) startTiming(timing);
  CK_RV rv = function(std::forward<Args>(args)...);
  if (timing != nullptr) stopTiming();
  lastRv_ = rv;
  return rv;
}

template <typename Function, typename... Args>
bool TokenApi::call(const CallName& name, int32_t errorCode, Function function, Args&&... args) {
  return callChecked(name, errorCode, CKR_OK, [] { return true; }, function,
                     std::forward<Args>(args)...);
}

template <typename Sound, typename Function, typename... Args>
bool TokenApi::callChecked(const CallName& name, int32_t errorCode, CK_RV unsound, Sound sound,
                           Function function, Args&&... args) {
  CK_RV rv = timedCall(name.timing, function, std::forward<Args>(args)...);
  if (rv == CKR_OK && !sound()) rv = unsound;
  return rv == CKR_OK || failCall(name.name, rv, errorCode);
}
