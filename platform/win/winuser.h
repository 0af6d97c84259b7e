// Message boxes and modal dialogs. Nothing is drawn: each box or dialog is shown on stderr and
// answered from the scripted answers file (answers.h).
//
// A message box with only an OK button is shown and returns IDOK without asking. Other boxes
// take a "messagebox" answer: "yes", "no", "ok" or "cancel" (any letter case); with no answer a
// box returns IDCANCEL when it has that button, else IDNO.
//
// A dialog takes "dialog" answers: each answer is a list of actions separated by blanks, done in
// order: a control id clicks that control (a hidden control cannot be clicked; an auto radio
// button is checked and the others of its group cleared before the dialog hears of the click),
// "enter" clicks the default push button, "escape" sends IDCANCEL and "close" the close box.
// When the answers run out while the dialog is open, it gets "escape".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "winsys.h"

using HICON = struct HICON__*;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr WPARAM ICON_SMALL = 0;
constexpr WPARAM ICON_BIG = 1;
constexpr WORD BN_CLICKED = 0;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_DEFAULTCOLOR = 0;

inline LPCWSTR MAKEINTRESOURCEW(WORD id) {
  return reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(id));
}
inline WORD LOWORD(uintptr_t value) { return static_cast<WORD>(value & 0xFFFF); }
inline WORD HIWORD(uintptr_t value) { return static_cast<WORD>((value >> 16) & 0xFFFF); }
inline WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16);
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// templateName is MAKEINTRESOURCEW of a dialog registered with registerDialogResource.
// Returns the EndDialog result, or -1 when the dialog does not exist.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc,
                        LPARAM initParam);
BOOL EndDialog(HWND dialog, INT_PTR result);
HWND GetDlgItem(HWND dialog, int id);
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR buffer, int size);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
// WM_SETICON (returns the previous icon) is the one message understood.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Icons registered with registerIconResource; the result is an HICON.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
BOOL DestroyIcon(HICON icon);

namespace dovel::win {

enum class ControlKind { PushButton, DefPushButton, AutoRadioButton, GroupBox, Static };

struct DialogItem {
  int id;
  ControlKind kind;
  std::u16string text;
  short x, y, cx, cy;  // dialog units
  bool visible;
  bool groupStart;
};

struct DialogTemplate {
  std::u16string caption;
  short cx, cy;
  std::u16string font;
  WORD fontSize;
  std::vector<DialogItem> items;
};

void registerDialogResource(WORD id, DialogTemplate dialog);
void registerIconResource(WORD id);
// Icons loaded and not yet destroyed (to check that a dialog releases its icon).
size_t liveIconCount();

struct MessageBoxEvent {
  std::u16string text;
  std::u16string caption;
  UINT type;
  int result;
};
// Called after every message box; tests use it to see what the user was shown.
void setMessageBoxObserver(std::function<void(const MessageBoxEvent&)> observer);

}  // namespace dovel::win
