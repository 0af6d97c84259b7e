// The providers' own setup programs, the configuration dialog and the reboot.
#include "setup.h"
#include "stringtable.h"

namespace dovel::setup {
namespace {

// The controls of the options view, shown or hidden together, opposite the banner and welcome
// text.
const WORD kOptionControls[] = {IDC_LANG_RUS, IDC_LANG_ENG,   IDC_KC1,     IDC_KC2,
                                IDC_KC3,      IDC_LANG_GROUP, IDC_KC_GROUP};

// The button's label records the state: the Hide text while the options show, the Options text
// while they are hidden.
void showOptions(HWND dialog, bool show) {
  for (WORD id : kOptionControls) ShowWindow(GetDlgItem(dialog, id), show ? SW_SHOW : SW_HIDE);
  ShowWindow(GetDlgItem(dialog, IDC_BANNER_GROUP), show ? SW_HIDE : SW_SHOW);
  ShowWindow(GetDlgItem(dialog, IDC_WELCOME), show ? SW_HIDE : SW_SHOW);
  SetDlgItemTextW(dialog, IDC_OPTIONS, loadString(show ? IDS_HIDE : IDS_OPTIONS).c_str());
}

}  // namespace

DWORD installCspPackage(const std::u16string& word, const std::u16string& args, bool silent,
                        bool reinstall) {
  std::u16string logPath;
  // word names both the log and the sub-directory whose Setup.exe runs.
  DWORD code = makeLogPath(word, silent, logPath);
  if (code == ERROR_ENVVAR_NOT_FOUND) return code;  // message 144 has said it
  if (code == ERROR_SUCCESS) {
    // Example: word csp, log L, args A and silent give: csp\Setup.exe -args "/qb /Lv! """L""" A"
    // -noreboot -root -silent.
    std::u16string commandLine = word + u"\\Setup.exe " + u"-args \"" + u"/qb " + u"/Lv! \"\"\"" +
                                 logPath + u"\"\"\" " + args + u"\"";
    commandLine += u" -noreboot";
    commandLine += u" -root";
    if (silent) commandLine += u" -silent";
    if (reinstall) commandLine += u" -reinstall";

    code = runProcessAndWait(commandLine);
    // Exit codes 3 and 4 and a user cancel are treated as success and give 0.
    if (code == 0 || code == 3 || code == 4 || code == ERROR_INSTALL_USEREXIT) return 0;
  }
  // Other log failures also reach this box, and the raw code is returned.
  if (!silent)
    showText(installErrorText(IDS_CSP_INSTALL_ERROR, code, logPath), MB_OK | MB_ICONERROR,
             setupCaption.c_str());
  return code;
}

INT_PTR cspConfigDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: {
      // The icon loaded here is the one that WM_DESTROY takes back and frees.
      HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_SETUP), IMAGE_ICON,
                               32, 32, LR_DEFAULTCOLOR);
      SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
      // Russian is preselected when the user's UI language is 1049, English otherwise; the first
      // security level is always preselected.
      CheckDlgButton(dialog, GetUserDefaultUILanguage() == 1049 ? IDC_LANG_RUS : IDC_LANG_ENG,
                     BST_CHECKED);
      CheckDlgButton(dialog, IDC_KC1, BST_CHECKED);
      return TRUE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_OPTIONS: {
          // The label is read into 10 characters plus the terminator. When it equals the Options
          // text, the options are hidden and now get shown; otherwise they get hidden. A label
          // longer than 10 characters could never match.
          WCHAR text[11] = {};
          GetDlgItemTextW(dialog, IDC_OPTIONS, text, 11);
          showOptions(dialog, loadString(IDS_OPTIONS) == text);
          return TRUE;
        }
        case IDC_NEXT: {
          // Each checked button appends its pattern to a process-wide list, after anything -KC or
          // -Lang put there; with the defaults this adds "kc1*" and either "rus*" or "eng*".
          static const struct {
            WORD id;
            const char16_t* text;
            std::u16string* list;
          } choices[] = {{IDC_KC1, u"kc1*", &kcList},
                         {IDC_KC2, u"kc2*", &kcList},
                         {IDC_KC3, u"kc3*", &kcList},
                         {IDC_LANG_RUS, u"rus*", &langList},
                         {IDC_LANG_ENG, u"eng*", &langList}};
          for (const auto& choice : choices) {
            if (IsDlgButtonChecked(dialog, choice.id) == BST_CHECKED) *choice.list += choice.text;
          }
          EndDialog(dialog, IDOK);
          return TRUE;
        }
        case IDCANCEL:
          // The run ends here with code 0; the flow sees the Cancel.
          EndDialog(dialog, IDCANCEL);
          return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    case WM_DESTROY: {
      // Setting a null big icon returns the previous one, which is freed here.
      auto icon = reinterpret_cast<HICON>(SendMessageW(dialog, WM_SETICON, ICON_BIG, 0));
      if (icon != nullptr) DestroyIcon(icon);
      return TRUE;
    }
  }
  return FALSE;
}

bool rebootSystem() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return false;
  TOKEN_PRIVILEGES privileges{};
  LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges succeeds even when the privilege is not granted, so only GetLastError
  // tells ERROR_NOT_ALL_ASSIGNED apart from success.
  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  const bool granted = GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  if (!granted) return false;
  // EWX_FORCE ends programs without asking them to save; the result is true only when the reboot
  // request is accepted.
  return ExitWindowsEx(EWX_REBOOT | EWX_FORCE, SHTDN_REASON_MAJOR_APPLICATION) != FALSE;
}

}  // namespace dovel::setup
