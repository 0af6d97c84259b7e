// The command line: order rules, case rules, values appended, refused values and the help box.
#include "case_table.h"
#include "fixture.h"

namespace setuptest {
namespace {

using dovel::setup::SetupOptions;

// Each parse starts from empty kcList, langList and boxes, because the parser appends to the first
// two as globals and the box log is shared by the fixture. Without this, one case would see values
// left by the one before.
class CommandLine : public SetupTest {
 protected:
  // The options of a line, or nullopt when it shows the help box.
  std::optional<SetupOptions> parse(const std::u16string& args) {
    dovel::setup::kcList.clear();
    dovel::setup::langList.clear();
    boxes.clear();
    SetupOptions options;
    try {
      dovel::setup::parseCommandLine(u"signsetup " + args, options);
    } catch (const dovel::setup::SetupExit& exit) {
      EXPECT_EQ(0u, exit.code);
      EXPECT_EQ(1u, boxes.size());
      return std::nullopt;
    }
    // A line that parses must not have shown any box.
    EXPECT_TRUE(boxes.empty());
    return options;
  }
};

TEST_F(CommandLine, OptionTable) {
  // Help rows give only args and true, and the defaults fill the rest. Only rows that parse spell
  // out every flag and text.
  struct Case {
    std::u16string args;
    bool help;
    bool csp = false, xcsp = false, dialog = false, silent = false, reinstall = false,
         noRestart = false;
    // The expected texts show how values accumulate. CSP and XCSP values each get a trailing space
    // ("a", "b c" give "a b c "). Vesska values get a space on both sides (" A=1  B=2 "). KC and
    // Lang values are wrapped in asterisks ("2", "3" give "*2**3*").
    std::u16string cspArgs = u"", xcspArgs = u"", vesskaArgs = u"", kc = u"", lang = u"";
  } cases[] = {
      {u"", false, false, false, false, false, false, false, u"", u"", u"", u"", u""},
      {u"-CSP -Xcsp -SELECTDLG -Silent -NoRestart -reinstall", false, true, true, true, true, true,
       true, u"", u"", u"", u"", u""},
      {u"-REINSTALL", true},
      {u"-Reinstall", true},
      {u"-?", true},
      {u"-bogus", true},
      {u"-CSPArgs a -csp", true},
      {u"-csp -CSPArgs a -cspargs \"b c\"", false, true, false, false, false, false, false,
       u"a b c ", u"", u"", u"", u""},
      {u"-XCSPArgs x -xcsp", true},
      {u"-xcsp -XCSPArgs x", false, false, true, false, false, false, false, u"", u"x ", u"", u"",
       u""},
      {u"-csp -XCSPArgs x", true},
      {u"-VesskaArgs A=1 -vesskaargs \"B=2\"", false, false, false, false, false, false, false, u"",
       u"", u" A=1  B=2 ", u"", u""},
      {u"-VesskaArgs", true},
      {u"-csp -CSPArgs", true},
      {u"-csp -KC 2 -kc 3 -LANG rus", false, true, false, false, false, false, false, u"", u"", u"",
       u"*2**3*", u"*rus*"},
      {u"-KC 2 -csp", true},
      {u"-Lang eng", true},
      // Values that would break out of the quoted provider arguments, or split a line.
      {u"-csp -CSPArgs \"a\\\"b\"", true},
      {u"-xcsp -XCSPArgs \"x\\\" -evil\"", true},
      {u"-csp -CSPArgs \"a\rb\"", true},
      {u"-VesskaArgs \"A=1\nB=2\"", true},
      {u"-csp -KC \"1\r\"", true},
      {std::u16string(u"-VesskaArgs A\0B", 15), true},
      // msiexec properties may be quoted.
      {u"-VesskaArgs \"P=\\\"x y\\\"\"", false, false, false, false, false, false, false, u"", u"",
       u" P=\"x y\" ", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.args));
    auto options = parse(c.args);
    // A help row must produce no options, and every other row must parse; only parsed rows go on
    // to the field checks.
    ASSERT_EQ(c.help, !options.has_value());
    if (!options) continue;
    EXPECT_EQ(c.csp, options->installCsp);
    EXPECT_EQ(c.xcsp, options->installXcsp);
    EXPECT_EQ(c.dialog, options->showSelectDialog);
    EXPECT_EQ(c.silent, options->silent);
    EXPECT_EQ(c.reinstall, options->reinstall);
    EXPECT_EQ(c.noRestart, options->noRestart);
    EXPECT_EQ(c.cspArgs, options->cspArgs);
    EXPECT_EQ(c.xcspArgs, options->xcspArgs);
    EXPECT_EQ(c.vesskaArgs, options->vesskaArgs);
    // KC and Lang are read back from the globals, not from SetupOptions.
    EXPECT_EQ(c.kc, dovel::setup::kcList);
    EXPECT_EQ(c.lang, dovel::setup::langList);
  }
}

// A provider's help lines appear only when its flag comes before the help flag. "-help -csp" shows
// the base text alone, while "-csp --HELP" adds the CSP argument lines and the dialog/KC/Lang
// lines. The help flag is matched with "-", "--" or "/" and in any case.
TEST_F(CommandLine, HelpShowsProviderLinesOnlyForFlagsGivenBefore) {
  const std::u16string base =
      u"Установщик Халварк ЭЦП Browser plug-in.\n"
      u"При запуске без параметров осуществляет установку с параметрами по умолчанию.\n"
      u"\n"
      u"Возможные параметры командной строки:\n"
      u"  -?\t\t вывести данную справку\n"
      u"  -vesskaargs \"<args>\" дополнительные параметры командной\n \t\t строки(<args>) для "
      u"вызова msiexec /i\n \t\t при установке пакета MSI плагина\n"
      u"  -reinstall\tпереустановка продукта\n"
      u"  -silent\t\t подавить диалоговые окна\n"
      u"  -norestart\t подавить перезагрузку, если она будет\n \t\t необходима\n";
  const std::u16string line10 =
      u"  -cspargs \"<args>\"     дополнителные параметры командной\n \t\t строки (<args>) для "
      u"вызова msiexec /i\n \t\t при установке пакета MSI Халварк CSP\n";
  const std::u16string line11 =
      u"  -xcspargs \"<args>\"   дополнительные параметры командной\n \t\t строки (<args>) для "
      u"вызова msiexec /i\n \t\t при установке пакета MSI Халварк ЛОРН CSP\n";
  // These dialog, KC and Lang lines go with -csp only; "-xcsp /help" shows line11 without them.
  const std::u16string line12 =
      u"  -selectDlg\t вывести диалог выбора конфигурации\n \t\t Халварк CSP\n  -KC\t\t уровень KC "
      u"Халварк CSP\n  -Lang\t\t язык Халварк CSP\n";
  struct Case {
    std::u16string args;
    std::u16string text;
  } cases[] = {
      {u"-help", base},
      {u"-help -csp", base},
      {u"-csp --HELP", base + line10 + line12},
      {u"-xcsp /help", base + line11},
      {u"-xcsp -csp -Help", base + line10 + line11 + line12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.args));
    boxes.clear();
    // Help still ends the run with status 0, through run() rather than parse().
    EXPECT_EQ(0u, run(c.args));
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(c.text, boxes[0].text);
    EXPECT_EQ(u"Справка", boxes[0].caption);
    EXPECT_EQ(MB_OK | MB_ICONINFORMATION, boxes[0].type);
  }
  // Silent keeps the box away when it comes first.
  boxes.clear();
  // -silent suppresses the box only when it comes first, both for an unknown option and for an
  // explicit help flag.
  EXPECT_EQ(0u, run(u"-silent -bogus"));
  EXPECT_EQ(0u, run(u"-SILENT -help"));
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(0u, run(u"-help -silent"));
  EXPECT_EQ(1u, boxes.size());
  // None of these runs starts an installation.
  EXPECT_TRUE(msiexecLines().empty());
}

// An argument that is not taken is named on stderr with the reason, also when -silent keeps
// the help box away; the run still installs nothing and ends with 0.
TEST_F(CommandLine, ArgumentsNotTakenAreNamedOnStderr) {
  struct Case {
    std::u16string args;
    // An empty expectation means stderr must hold no "signsetup:" line at all. A plain help
    // request is not a refused argument.
    std::string said;  // empty: nothing on stderr
  } cases[] = {
      {u"-silent -norestrat", "signsetup: unknown option -norestrat\n"},
      {u"-norestrat", "signsetup: unknown option -norestrat\n"},
      {u"-silent -CSPArgs a -csp", "signsetup: option -CSPArgs is taken only after -csp\n"},
      {u"-silent -csp -XCSPArgs x", "signsetup: option -XCSPArgs is taken only after -xcsp\n"},
      {u"-silent -VesskaArgs", "signsetup: option -VesskaArgs needs a value\n"},
      {u"-silent -csp -CSPArgs \"a\\\"b\"",
       "signsetup: value of option -CSPArgs refused: it holds a line break, a NUL or a double "
       "quote\n"},
      {u"-silent -csp -KC \"1\r\"",
       "signsetup: value of option -KC refused: it holds a line break, a NUL\n"},
      {u"-silent -?", ""},
      {u"-silent -help", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.args));
    boxes.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0u, run(c.args));
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.said.empty()) {
      EXPECT_EQ(std::string::npos, said.find("signsetup:")) << said;
    } else {
      // rfind(text, 0) == 0 checks that stderr begins with the reason, so nothing is printed ahead
      // of it.
      EXPECT_EQ(0u, said.rfind(c.said, 0)) << said;  // first, before any help box
    }
    // The box count follows only from whether the line starts with -silent: "-norestrat" alone
    // shows one box, "-silent -norestrat" none.
    EXPECT_EQ(c.args.rfind(u"-silent", 0) == 0 ? 0u : 1u, boxes.size());
  }
  EXPECT_TRUE(msiexecLines().empty());
}

// Linux keeps 8 bits of an exit status: a failure must never come out as 0 (256) or as another
// small code (1602 as 66). 1 to 255 pass as they are; anything larger gives 255.
TEST_F(CommandLine, ExitStatusNeverHidesAFailure) {
  // Each row pairs a DWORD input with the status expected. 0xFFFFFFFF is the largest DWORD and
  // must also come out as 255.
  const dovel::testcases::Table<DWORD, int> cases = {
      {0, 0},     {1, 1},      {7, 7},      {232, 232},  {255, 255},        {256, 255},
      {512, 255}, {1602, 255}, {1603, 255}, {3010, 255}, {0xFFFFFFFFu, 255}};
  dovel::testcases::expectEach(cases, dovel::setup::exitStatus);
}

}  // namespace
}  // namespace setuptest
