/*
 * Windows calls answered from POSIX: a last-error code kept per thread, the temporary path taken
 * from temporaryDirectory and widened from UTF-8 to UTF-16, and the local time read from
 * gettimeofday and localtime_r.
 */
#include "winapi.h"

#include "atomicfile.h"

#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {
// Per thread, as on Windows, so one thread's failure never changes what another thread's
// GetLastError returns.
thread_local DWORD lastError = 0;
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  std::string dir = dovel::win::temporaryDirectory();
  if (dir.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (dir.back() != '/') dir.push_back('/');
  int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dir.c_str(), -1, nullptr, 0);
  if (needed <= 0) return 0;
  // Like Windows, needed counts the terminator: for "/tmp/dovel-1000/" (16 characters) a short
  // buffer gets 17 back, and a fitting one gets the text and 16.
  if (buffer == nullptr || bufferLength < static_cast<DWORD>(needed)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(needed);
  }
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dir.c_str(), -1, buffer, needed);
  return static_cast<DWORD>(needed - 1);
}

void GetLocalTime(SYSTEMTIME* time) {
  if (time == nullptr) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm parts{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &parts);
  time->wYear = static_cast<WORD>(parts.tm_year + 1900);
  time->wMonth = static_cast<WORD>(parts.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  time->wDay = static_cast<WORD>(parts.tm_mday);
  time->wHour = static_cast<WORD>(parts.tm_hour);
  time->wMinute = static_cast<WORD>(parts.tm_min);
  time->wSecond = static_cast<WORD>(parts.tm_sec);
  time->wMilliseconds = static_cast<WORD>(now.tv_usec / 1000);
}
