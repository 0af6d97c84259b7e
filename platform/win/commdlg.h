// The system's open-file dialog. Nothing is drawn: the dialog is shown on stderr (title and
// filters) and answered from the scripted answers file (answers.h) with an "openfile" answer, the
// path of the chosen file; no answer means the user cancelled.
#pragma once

#include "winsys.h"

struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCWSTR lpstrFilter;
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPWSTR lpstrFile;
  DWORD nMaxFile;
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCWSTR lpstrDefExt;
  LPARAM lCustData;
  void* lpfnHook;
  LPCWSTR lpTemplateName;
  void* pvReserved;
  DWORD dwReserved;
  DWORD FlagsEx;
};

constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
constexpr DWORD CDERR_INITIALIZATION = 0x0002;
constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

// Nonzero when a file was chosen: its full path (a relative answer is taken from the current
// directory) is in lpstrFile, with nFileOffset and nFileExtension set. 0 when cancelled
// (CommDlgExtendedError 0) or failed: a bad record (CDERR_STRUCTSIZE, CDERR_INITIALIZATION) or
// a path that does not fit in nMaxFile characters with its terminator (FNERR_BUFFERTOOSMALL).
BOOL GetOpenFileNameW(OPENFILENAMEW* record);
// The reason of the calling thread's last failed dialog, 0 after a cancel or a success.
DWORD CommDlgExtendedError();
