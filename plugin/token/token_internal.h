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

// A buffer that a vendor extension allocated; given back through that library's free function,
// quietly: nothing can be done about a buffer the library will not take back.
class TokenApi::ModuleBuffer {
 public:
  using Release = dovel::token::LibraryFunction<dovel::token::FreeBufferFunction>;
  ModuleBuffer(TokenApi& api, const Release& release) : api_(api), release_(release) {}
  ~ModuleBuffer() {
    if (data != nullptr && release_.entry != nullptr) api_.callQuietly(release_, data);
  }
  ModuleBuffer(const ModuleBuffer&) = delete;
  ModuleBuffer& operator=(const ModuleBuffer&) = delete;

  CK_BYTE_PTR data = nullptr;
  CK_ULONG length = 0;

 private:
  TokenApi& api_;
  Release release_;
};

template <typename Function, typename Sound, typename... Args>
CK_RV TokenApi::callQuietly(const dovel::token::LibraryFunction<Function, Sound>& function,
                            Args&&... args) {
  if (function.timing != nullptr) startTiming(function.timing);
  CK_RV rv = function.entry(std::forward<Args>(args)...);
  if (function.timing != nullptr) stopTiming();
  return function.result(rv);
}

template <typename Function, typename Sound, typename... Args>
bool TokenApi::callOrEnd(const dovel::token::LibraryFunction<Function, Sound>& function,
                         int32_t errorCode, Args&&... args) {
  CK_RV rv = callQuietly(function, std::forward<Args>(args)...);
  return rv == CKR_OK || failCall(function.name, rv, errorCode);
}

template <typename Function, typename Sound, typename... Args>
bool TokenApi::callOrReport(const dovel::token::LibraryFunction<Function, Sound>& function,
                            int32_t errorCode, Args&&... args) {
  CK_RV rv = callQuietly(function, std::forward<Args>(args)...);
  return rv == CKR_OK || reportCall(function.name, rv, errorCode);
}
