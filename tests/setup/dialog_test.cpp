// The configuration dialog (resource 141): its opening look, the options toggle, the choices it
// adds to the option texts, and Cancel ending the run.
#include "fixture.h"

namespace setuptest {
namespace {

using namespace dovel::setup;

struct Snapshot {
  std::vector<int> visible;
  std::vector<int> checked;
  std::u16string toggleText;
};
Snapshot lastLook;

// The dialog's own procedure, with a look at the dialog just before it goes.
INT_PTR spy(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    lastLook = Snapshot{};
    for (int id : {140, 2, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015}) {
      if (IsWindowVisible(GetDlgItem(dialog, id))) lastLook.visible.push_back(id);
      if (IsDlgButtonChecked(dialog, id) == BST_CHECKED) lastLook.checked.push_back(id);
    }
    WCHAR text[32] = {};
    GetDlgItemTextW(dialog, 1015, text, 32);
    lastLook.toggleText = text;
  }
  return cspConfigDialogProc(dialog, message, wParam, lParam);
}

class Dialog : public SetupTest {
 protected:
  INT_PTR show(const std::string& script) {
    kcList.clear();
    langList.clear();
    answers(script);
    registerSetupResources();
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_CSPSETUP), nullptr, spy,
                           0);
  }
};

TEST_F(Dialog, ChoicesAndLooks) {
  const std::vector<int> opening = {140, 2, 1011, 1014, 1015};
  const std::vector<int> options = {140, 2, 1006, 1007, 1008, 1009, 1010, 1012, 1013, 1015};
  struct Case {
    const char* uiLanguage;
    std::string script;
    INT_PTR result;
    std::u16string kc, lang;
    std::vector<int> visible, checked;
    std::u16string toggle;
  } cases[] = {
      {"1033", "dialog 140\n", IDOK, u"kc1*", u"eng*", opening, {1007, 1008}, u"Опции"},
      {"1049", "dialog enter\n", IDOK, u"kc1*", u"rus*", opening, {1006, 1008}, u"Опции"},
      {"1033", "dialog 1015 1015 140\n", IDOK, u"kc1*", u"eng*", opening, {1007, 1008}, u"Опции"},
      {"1033",
       "dialog 1015\ndialog 1010 1006 140\n",
       IDOK,
       u"kc3*",
       u"rus*",
       options,
       {1006, 1010},
       u"Скрыть"},
      // Hidden choices cannot be clicked.
      {"1033", "dialog 1009 140\n", IDOK, u"kc1*", u"eng*", opening, {1007, 1008}, u"Опции"},
      {"1033", "dialog 2\n", IDCANCEL, u"", u"", opening, {1007, 1008}, u"Опции"},
      {"1033", "dialog 1015 1009 escape\n", IDCANCEL, u"", u"", options, {1007, 1009}, u"Скрыть"},
      {"1033", "dialog close\n", IDCANCEL, u"", u"", opening, {1007, 1008}, u"Опции"},
      {"1033", "", IDCANCEL, u"", u"", opening, {1007, 1008}, u"Опции"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    setenv("DOVEL_WIN_UILANG", c.uiLanguage, 1);
    EXPECT_EQ(c.result, show(c.script));
    EXPECT_EQ(c.kc, kcList);
    EXPECT_EQ(c.lang, langList);
    EXPECT_EQ(c.visible, lastLook.visible);
    EXPECT_EQ(c.checked, lastLook.checked);
    EXPECT_EQ(c.toggle, lastLook.toggleText);
    EXPECT_EQ(0u, dovel::win::liveIconCount());  // the dialog's icon is released
  }
}

TEST_F(Dialog, ShownOnlyForCspWithoutSilentAndCancelEndsTheRun) {
  addProvider("csp");
  addPackage("1.0.10", "trelmix-1.0.10-x64.msi");
  answers("messagebox yes\ndialog 2\n");
  EXPECT_EQ(0u, run(u"-csp -selectDlg"));
  EXPECT_TRUE(providerLines("csp").empty());
  EXPECT_TRUE(msiexecLines().empty());

  // Next: the choice is added to what -KC and -Lang gave, and the installation goes on.
  answers("messagebox yes\ndialog 1015 1009 140\nmessagebox yes\n");
  EXPECT_EQ(0u, run(u"-csp -KC x -Lang y -selectDlg"));
  EXPECT_EQ(u"*x*kc2*", kcList);
  EXPECT_EQ(u"*y*eng*", langList);
  EXPECT_EQ(1u, providerLines("csp").size());
  EXPECT_EQ(1u, msiexecLines().size());

  // Not without -csp, and not when silent: no dialog answer is taken.
  forgetInstalled();
  answers("messagebox yes\ndialog 2\n");
  EXPECT_EQ(0u, run(u"-selectDlg"));
  forgetInstalled();
  EXPECT_EQ(0u, run(u"-csp -selectDlg -silent"));
  EXPECT_EQ("dialog 2\n", readFile(dir + "/answers"));
  EXPECT_EQ(3u, msiexecLines().size());
}

}  // namespace
}  // namespace setuptest
