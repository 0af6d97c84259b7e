// The Windows system services the system's code calls, on Linux.
// Names, argument orders and results follow the Windows entry points they stand in for;
// only what the system uses is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using DWORD = uint32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using LONG = int32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPBOOL = BOOL*;

// Types that several Windows interfaces share.
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using HWND = struct HWND__*;
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Windows error values used across the stand-ins.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

// Thread-local last error.
DWORD GetLastError();
void SetLastError(DWORD code);

// The user's own temporary directory ($TMPDIR, else $XDG_RUNTIME_DIR, else /tmp/dovel-<uid>
// made with mode 0700), ending with a "/".
// Returns the length written without the terminator, or, when the buffer is too small,
// the size needed including the terminator; 0 on failure (ERROR_ACCESS_DENIED when
// /tmp/dovel-<uid> is not the user's private folder).
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
void GetLocalTime(SYSTEMTIME* time);

// Code pages. CP_ACP is the system code page, Windows-1251 here.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr UINT CP_WINDOWS_1251 = 1251;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

UINT GetACP();

// UTF-16 to a code page. wideLength -1 means zero-terminated (the terminator is converted too).
// outSize 0 asks for the size. Characters the code page lacks become "?"; a lone surrogate fails
// with ERROR_NO_UNICODE_TRANSLATION.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR out,
                        int outSize, LPCSTR defaultChar, LPBOOL usedDefaultChar);

// A code page to UTF-16. With MB_ERR_INVALID_CHARS an invalid UTF-8 sequence fails with
// ERROR_NO_UNICODE_TRANSLATION; without it, it becomes U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out,
                        int outSize);

namespace dovel::win {

// The UTF-8 character at `bytes`, `n` bytes being left: its length in bytes, with its code point
// in `cp`; 0 when the bytes there are no valid UTF-8 (a stray or missing continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF).
size_t utf8Sequence(const unsigned char* bytes, size_t n, char32_t& cp);

// Whole strings through the two conversions above (no flags): empty when the text is empty or
// cannot be converted.
std::string toCodePage(UINT codePage, const std::u16string& text);
std::u16string fromCodePage(UINT codePage, const std::string& text);
// True when every character of `text` has a place in the code page: converted, it reads back as
// the same text, never with a "?" put in for a character the code page lacks. A lone surrogate
// has no conversion at all.
bool convertsWhole(UINT codePage, const std::u16string& text);
inline std::string toUtf8(const std::u16string& text) { return toCodePage(CP_UTF8, text); }
inline std::u16string fromUtf8(const std::string& text) { return fromCodePage(CP_UTF8, text); }

}  // namespace dovel::win
