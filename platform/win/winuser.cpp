// Message boxes and dialogs on stderr, answered from the answers file: see winuser.h.
#include "winuser.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "answers.h"

// One struct serves as both a dialog and its controls. A control has parent set and an id, while a
// dialog owns its controls through children and keeps ended and result for EndDialog. bigIcon is
// touched only by WM_SETICON.
struct HWND__ {
  HWND__* parent = nullptr;
  int id = 0;
  dovel::win::ControlKind kind = dovel::win::ControlKind::Static;
  std::u16string text;
  bool visible = true;
  bool groupStart = false;
  bool checked = false;
  std::vector<std::unique_ptr<HWND__>> children;
  bool ended = false;
  INT_PTR result = 0;
  HICON bigIcon = nullptr;
};

// Records the resource id and the size asked for; each instance lives in liveIcons until
// DestroyIcon.
struct HICON__ {
  WORD id;
  int cx, cy;
};

namespace {

// Guards the dialog, icon, window and observer tables below.
std::mutex lock;
std::map<WORD, dovel::win::DialogTemplate>& dialogs() {
  static std::map<WORD, dovel::win::DialogTemplate> table;
  return table;
}
std::set<WORD>& iconResources() {
  static std::set<WORD> ids;
  return ids;
}
std::set<HICON>& liveIcons() {
  static std::set<HICON> icons;
  return icons;
}
// Holds every dialog and control while DialogBoxParamW runs, so any handle from a dialog that has
// returned is refused by the functions that check live.
std::set<HWND>& liveWindows() {
  static std::set<HWND> windows;
  return windows;
}
std::function<void(const dovel::win::MessageBoxEvent&)>& observer() {
  static std::function<void(const dovel::win::MessageBoxEvent&)> callback;
  return callback;
}

bool live(HWND window) {
  std::lock_guard<std::mutex> guard(lock);
  return liveWindows().count(window) != 0;
}

// An unknown dialog returns null without setting a last error. If ids repeat, the first control
// with the id wins.
HWND child(HWND dialog, int id) {
  if (!live(dialog)) return nullptr;
  for (auto& control : dialog->children) {
    if (control->id == id) return control.get();
  }
  SetLastError(1421);  // ERROR_CONTROL_ID_NOT_FOUND
  return nullptr;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* kindName(dovel::win::ControlKind kind) {
  switch (kind) {
    case dovel::win::ControlKind::PushButton:
      return "button";
    case dovel::win::ControlKind::DefPushButton:
      return "default button";
    case dovel::win::ControlKind::AutoRadioButton:
      return "radio";
    case dovel::win::ControlKind::GroupBox:
      return "group";
    case dovel::win::ControlKind::Static:
      return "text";
  }
  return "";
}

// Builds the prompt for a dialog answer: the caption, then each visible control as id, kind and
// quoted text, with radio buttons marked "(x)" or "( )", then the accepted actions.
std::string describe(HWND dialog) {
  std::ostringstream out;
  out << dovel::win::toUtf8(dialog->text) << ":";
  for (auto& control : dialog->children) {
    if (!control->visible) continue;
    out << "\n  " << control->id << " " << kindName(control->kind);
    if (control->kind == dovel::win::ControlKind::AutoRadioButton)
      out << (control->checked ? " (x)" : " ( )");
    out << " \"" << dovel::win::toUtf8(control->text) << "\"";
  }
  out << "\n  answer: control ids to click, \"enter\", \"escape\" or \"close\"";
  return out.str();
}

// For an auto radio button, the group runs back to the item that starts a group or follows a
// non-radio item, and forward to the next group start or non-radio item; only the clicked button
// stays checked. For items radio 10 (group start), radio 11, radio 12, button 1, clicking 12
// checks 12, clears 10 and 11, and stops at the button.
void click(HWND dialog, DLGPROC proc, HWND control) {
  if (control->kind == dovel::win::ControlKind::AutoRadioButton) {
    auto& items = dialog->children;
    size_t at = 0;
    while (items[at].get() != control) ++at;
    size_t first = at;
    while (first > 0 && !items[first]->groupStart &&
           items[first - 1]->kind == dovel::win::ControlKind::AutoRadioButton) {
      --first;
    }
    for (size_t i = first; i < items.size(); ++i) {
      if (i > first &&
          (items[i]->groupStart || items[i]->kind != dovel::win::ControlKind::AutoRadioButton))
        break;
      items[i]->checked = items[i].get() == control;
    }
  }
  proc(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(control->id), BN_CLICKED),
       reinterpret_cast<LPARAM>(control));
}

}  // namespace

namespace dovel::win {

// Registering an id again replaces the earlier template.
void registerDialogResource(WORD id, DialogTemplate dialog) {
  std::lock_guard<std::mutex> guard(lock);
  dialogs()[id] = std::move(dialog);
}

void registerIconResource(WORD id) {
  std::lock_guard<std::mutex> guard(lock);
  iconResources().insert(id);
}

size_t liveIconCount() {
  std::lock_guard<std::mutex> guard(lock);
  return liveIcons().size();
}

void setMessageBoxObserver(std::function<void(const MessageBoxEvent&)> callback) {
  std::lock_guard<std::mutex> guard(lock);
  observer() = std::move(callback);
}

}  // namespace dovel::win

using namespace dovel::win;

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  std::u16string body = text != nullptr ? text : u"";
  std::u16string title = caption != nullptr ? caption : u"Error";
  std::string shown = toUtf8(title) + ": " + toUtf8(body);
  // Only the low 4 bits choose the buttons. Any value other than MB_OK, MB_YESNO and
  // MB_YESNOCANCEL is offered as ok/cancel.
  UINT buttons = type & 0xF;
  int result = IDOK;
  if (buttons == MB_OK) {
    // A box with only OK is printed and returns IDOK without using an answer.
    std::cerr << "[messagebox] " << shown << std::endl;
  } else {
    std::string choices = buttons == MB_YESNO         ? "yes/no"
                          : buttons == MB_YESNOCANCEL ? "yes/no/cancel"
                                                      : "ok/cancel";
    auto answer = askAnswer("messagebox", shown + "\n  (" + choices + ")");
    // Answers are compared in lower case, so "Yes" counts as yes.
    std::string a = answer ? lower(*answer) : std::string();
    const bool hasCancel = buttons != MB_YESNO;
    const bool hasYesNo = buttons == MB_YESNO || buttons == MB_YESNOCANCEL;
    if (hasYesNo && a == "yes") {
      result = IDYES;
    } else if (hasYesNo && a == "no") {
      result = IDNO;
    } else if (!hasYesNo && a == "ok") {
      result = IDOK;
    } else {
      // No answer is cancel; an answer not understood is said so, and is cancel too (a box
      // without Cancel gives No, as closing it would).
      if (answer && a != "cancel") {
        std::cerr << "[messagebox] answer \"" << *answer << "\" not understood (" << choices
                  << "): taken as cancel" << std::endl;
      }
      // For example, "maybe" on a yes/no box prints a notice and returns IDNO, while on an
      // ok/cancel box it returns IDCANCEL.
      result = hasCancel ? IDCANCEL : IDNO;
    }
  }
  // The observer is copied under the lock and called after the lock is released, so the callback
  // may itself call setMessageBoxObserver or MessageBoxW without locking the held mutex again.
  std::function<void(const MessageBoxEvent&)> callback;
  {
    std::lock_guard<std::mutex> guard(lock);
    callback = observer();
  }
  if (callback) callback(MessageBoxEvent{body, title, type, result});
  return result;
}

INT_PTR DialogBoxParamW(HINSTANCE, LPCWSTR templateName, HWND, DLGPROC proc, LPARAM initParam) {
  // The template id is the low 16 bits of the MAKEINTRESOURCEW pointer. A missing template, or a
  // null proc, returns -1.
  const auto id = static_cast<WORD>(reinterpret_cast<uintptr_t>(templateName));
  DialogTemplate resource;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = dialogs().find(id);
    if (it == dialogs().end() || proc == nullptr) {
      SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
      return -1;
    }
    // The template is copied, so a registration made while the dialog runs does not change it.
    resource = it->second;
  }
  auto dialog = std::make_unique<HWND__>();
  dialog->text = resource.caption;
  for (const DialogItem& item : resource.items) {
    auto control = std::make_unique<HWND__>();
    control->parent = dialog.get();
    control->id = item.id;
    control->kind = item.kind;
    control->text = item.text;
    control->visible = item.visible;
    control->groupStart = item.groupStart;
    dialog->children.push_back(std::move(control));
  }
  // The dialog and its controls become live before WM_INITDIALOG, so the procedure can use
  // GetDlgItem and the text and check calls while it initialises.
  HWND window = dialog.get();
  {
    std::lock_guard<std::mutex> guard(lock);
    liveWindows().insert(window);
    for (auto& control : window->children) liveWindows().insert(control.get());
  }
  proc(window, WM_INITDIALOG, 0, initParam);
  while (!window->ended) {
    auto answer = askAnswer("dialog", describe(window));
    if (!answer) {
      proc(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      // If the procedure does not end the dialog after the Cancel click, it is ended here with
      // IDCANCEL, so the loop stops once the answers run out.
      if (!window->ended) EndDialog(window, IDCANCEL);
      break;
    }
    std::istringstream actions(*answer);
    std::string action;
    // Actions left in an answer after the dialog ends are dropped.
    while (!window->ended && actions >> action) {
      action = lower(action);
      if (action == "escape") {
        proc(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      } else if (action == "close") {
        // The dialog manager turns an unhandled close into Cancel.
        if (!proc(window, WM_CLOSE, 0, 0))
          proc(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      } else {
        HWND target = nullptr;
        for (auto& control : window->children) {
          // With several matches the last one wins: "enter" takes the last default push button,
          // and an id takes the last control with that id.
          bool wanted = action == "enter" ? control->kind == ControlKind::DefPushButton
                                          : std::to_string(control->id) == action;
          if (wanted) target = control.get();
        }
        // Unknown ids, hidden controls, group boxes and static text are refused with a notice, and
        // the next action is tried.
        if (target == nullptr || !target->visible || target->kind == ControlKind::GroupBox ||
            target->kind == ControlKind::Static) {
          std::cerr << "[dialog] cannot click \"" << action << "\"" << std::endl;
          continue;
        }
        click(window, proc, target);
      }
    }
  }
  // WM_DESTROY arrives while the handles are still live; then they are all removed. window->result
  // is read before the unique_ptr frees the tree on return.
  proc(window, WM_DESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> guard(lock);
    liveWindows().erase(window);
    for (auto& control : window->children) liveWindows().erase(control.get());
  }
  return window->result;
}

// Only marks the dialog; the loop in DialogBoxParamW sees ended and stops. A control handle (one
// with parent set) or a handle that is not live is refused.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  if (!live(dialog) || dialog->parent != nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  dialog->ended = true;
  dialog->result = result;
  return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) { return child(dialog, id); }

// Returns the previous visibility; every command other than SW_HIDE shows the window. A hidden
// control leaves the prompt and cannot be clicked.
BOOL ShowWindow(HWND window, int command) {
  if (!live(window)) return FALSE;
  BOOL wasVisible = window->visible ? TRUE : FALSE;
  window->visible = command != SW_HIDE;
  return wasVisible;
}

BOOL IsWindowVisible(HWND window) { return live(window) && window->visible ? TRUE : FALSE; }

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  if (!live(window)) return FALSE;
  window->text = text != nullptr ? text : u"";
  return TRUE;
}

// At most size-1 characters are copied and then terminated. For example, "Install" with size 4
// gives "Ins" and returns 3.
int GetWindowTextW(HWND window, LPWSTR buffer, int size) {
  if (!live(window) || buffer == nullptr || size <= 0) return 0;
  size_t n = std::min(window->text.size(), static_cast<size_t>(size - 1));
  std::copy_n(window->text.data(), n, buffer);
  buffer[n] = 0;
  return static_cast<int>(n);
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  return SetWindowTextW(child(dialog, id), text);
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size) {
  return static_cast<UINT>(GetWindowTextW(child(dialog, id), buffer, size));
}

// Any value other than BST_CHECKED clears the button. Radio grouping is not applied here, so the
// rest of the group keeps its state.
BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND control = child(dialog, id);
  if (control == nullptr) return FALSE;
  control->checked = check == BST_CHECKED;
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND control = child(dialog, id);
  return control != nullptr && control->checked ? BST_CHECKED : BST_UNCHECKED;
}

// Only WM_SETICON with ICON_BIG is stored; ICON_SMALL and every other message return 0. The window
// does not take ownership of the icon, so DestroyIcon is still needed, which liveIconCount lets
// tests check.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!live(window) || message != WM_SETICON) return 0;
  if (wParam != ICON_BIG) return 0;
  HICON previous = window->bigIcon;
  window->bigIcon = reinterpret_cast<HICON>(lParam);
  return reinterpret_cast<LRESULT>(previous);
}

HANDLE LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int cx, int cy, UINT) {
  const auto id = static_cast<WORD>(reinterpret_cast<uintptr_t>(name));
  std::lock_guard<std::mutex> guard(lock);
  if (type != IMAGE_ICON || iconResources().count(id) == 0) {
    SetLastError(1813);  // ERROR_RESOURCE_TYPE_NOT_FOUND
    return nullptr;
  }
  // Each load allocates a new icon, even for the same id, so each one needs its own DestroyIcon.
  HICON icon = new HICON__{id, cx, cy};
  liveIcons().insert(icon);
  return icon;
}

BOOL DestroyIcon(HICON icon) {
  std::lock_guard<std::mutex> guard(lock);
  // An icon that is unknown or already destroyed is refused before delete, so destroying one twice
  // returns FALSE instead of freeing it again.
  if (liveIcons().erase(icon) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete icon;
  return TRUE;
}
