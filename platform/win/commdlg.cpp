// The open-file dialog, answered from the answers file (see commdlg.h).
#include "commdlg.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "answers.h"

namespace {

// Kept per thread for CommDlgExtendedError; each GetOpenFileNameW call clears it first, so a
// cancel reads as 0.
thread_local DWORD lastDialogError = 0;

BOOL failDialog(DWORD error) {
  lastDialogError = error;
  return FALSE;
}

// The filter pairs "name\0pattern\0...\0\0" as the dialog would list them.
std::string describeFilters(LPCWSTR filter) {
  std::string text;
  if (filter == nullptr) return text;
  const char16_t* at = filter;
  // Each pair is two terminated strings; an empty name ends the list, and an empty pattern also
  // stops the walk so the pointer never steps past a list that ends early.
  while (*at != u'\0') {
    std::u16string name = at;
    at += name.size() + 1;
    std::u16string pattern = at;
    text += "\n  filter: " + dovel::win::toUtf8(name) + " (" + dovel::win::toUtf8(pattern) + ")";
    if (pattern.empty()) break;
    at += pattern.size() + 1;
  }
  return text;
}

}  // namespace

DWORD CommDlgExtendedError() { return lastDialogError; }

BOOL GetOpenFileNameW(OPENFILENAMEW* record) {
  lastDialogError = 0;
  if (record == nullptr || record->lStructSize != sizeof(OPENFILENAMEW)) {
    return failDialog(CDERR_STRUCTSIZE);
  }
  if (record->lpstrFile == nullptr || record->nMaxFile == 0) {
    return failDialog(CDERR_INITIALIZATION);
  }
  std::string title =
      record->lpstrTitle != nullptr ? dovel::win::toUtf8(record->lpstrTitle) : std::string("Open");
  std::optional<std::string> answer =
      dovel::win::askAnswer("openfile", title + describeFilters(record->lpstrFilter));
  // An absent or empty answer is a cancel: FALSE with the dialog error left at 0.
  if (!answer || answer->empty()) return FALSE;

  std::string path = *answer;
  if (path[0] != '/') {
    char directory[PATH_MAX];
    if (::getcwd(directory, sizeof directory) == nullptr) return failDialog(CDERR_INITIALIZATION);
    path = std::string(directory) + "/" + path;
  }
  std::u16string wide = dovel::win::fromUtf8(path);
  if (wide.empty()) return failDialog(CDERR_INITIALIZATION);
  // Counted in characters with the terminator, as nMaxFile is.
  if (wide.size() + 1 > record->nMaxFile) return failDialog(FNERR_BUFFERTOOSMALL);
  std::memcpy(record->lpstrFile, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  // The path is absolute by now, so a slash is always found; the extension starts after the name's
  // last dot, or is the terminator's index when it has none: for /home/u/a.pem the offset is 8 and
  // the extension 10.
  size_t nameStart = wide.rfind(u'/') + 1;
  size_t dot = wide.rfind(u'.');
  record->nFileOffset = static_cast<WORD>(nameStart);
  record->nFileExtension =
      static_cast<WORD>(dot != std::u16string::npos && dot > nameStart ? dot + 1 : wide.size());
  return TRUE;
}
