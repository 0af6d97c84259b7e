// The program's flow from its command line to its exit code: options, the administrator and
// Windows-version checks, confirmations, the configuration dialog, the provider setups, the
// plug-in package and the reboot.
#include <cstdio>
#include <iostream>

#include "setup.h"
#include "stringtable.h"

namespace dovel::setup {
namespace {

// The option names compare without regard to case, except -reinstall.
bool is(const std::u16string& argument, const char16_t* name) {
  // The comparison ignores case through equalsNoCase; -reinstall is compared exactly in
  // parseCommandLine instead.
  return dovel::win::equalsNoCase(argument, name);
}

// A value that could end the argument text it is put into, or split a line, is refused.
bool acceptableValue(const std::u16string& value, bool quoted) {
  // Any CR, LF or NUL refuses the value; a value that goes inside quotes also refuses a double
  // quote.
  for (char16_t c : value) {
    if (c == u'\r' || c == u'\n' || c == u'\0') return false;
    if (quoted && c == u'"') return false;
  }
  return true;
}

// Picks one of four string ids by whether -csp, -xcsp, both or neither were given.
UINT pick(const SetupOptions& o, UINT both, UINT cspOnly, UINT xcspOnly, UINT neither) {
  if (o.installCsp && o.installXcsp) return both;
  if (o.installCsp) return cspOnly;
  if (o.installXcsp) return xcspOnly;
  return neither;
}

DWORD finishInstall(const SetupOptions& options, DWORD result, const std::u16string& logPath) {
  // A user cancel in the installer is returned with no message.
  if (result == ERROR_INSTALL_USEREXIT) return result;
  if (result != ERROR_SUCCESS) {
    // A restart code comes back only when the pending restart could not be recorded.
    const std::u16string detail =
        needsRestart(result) ? u"The restart that the installation needs could not be recorded "
                               u"(HKEY_CURRENT_USER\\Software\\NeedBstrReboot)."
                             : std::u16string();
    // The message carries the code, the detail line when it has one, and the log path when that
    // file exists.
    if (!options.silent) {
      showText(installErrorText(IDS_PLUGIN_INSTALL_ERROR, result, logPath, detail),
               MB_OK | MB_ICONERROR, setupCaption.c_str());
    }
    return result;
  }
  bool pending = false;
  // The return value is ignored; pending is read from the out parameter.
  isRebootFlagSet(pending);
  // With -norestart the done message is shown and the reboot flag is left set.
  if (!pending || options.noRestart) {
    if (!options.silent) {
      showMessage(pick(options, IDS_DONE_PLUGIN_CSP_XCSP, IDS_DONE_PLUGIN_CSP, IDS_DONE_PLUGIN_XCSP,
                       IDS_DONE_PLUGIN),
                  MB_OK, IDS_SETUP_CAPTION);
    }
    return 0;
  }
  // The flag is cleared before asking, so declining the reboot also clears it.
  clearRebootFlag();
  // When silent nothing is asked and the reboot goes ahead.
  if (!options.silent &&
      showMessage(pick(options, IDS_REBOOT_PLUGIN_CSP_XCSP, IDS_REBOOT_PLUGIN_CSP,
                       IDS_REBOOT_PLUGIN_XCSP, IDS_REBOOT_PLUGIN),
                  MB_YESNO | MB_ICONEXCLAMATION, IDS_SETUP_CAPTION) != IDYES) {
    return 0;
  }
  if (!rebootSystem()) {
    if (!options.silent) showMessage(IDS_REBOOT_FAILED, MB_OK, IDS_SETUP_CAPTION);
    // Exit code 7 follows codes 1 to 6 used by the earlier checks.
    return 7;
  }
  return 0;
}

DWORD run(const std::u16string& commandLine) {
  SetupOptions options;
  // Loaded before parsing, since finishInstall and showMessage take the caption from setupCaption.
  setupCaption = loadString(IDS_SETUP_CAPTION);
  // May not return: showUsageAndExit throws SetupExit, which runSetup catches.
  parseCommandLine(commandLine, options);

  if (!IsUserAnAdmin()) {
    if (!options.silent) showMessage(IDS_NEED_ADMIN, MB_OK | MB_ICONERROR, IDS_SETUP_CAPTION);
    return 1;
  }
  if (DWORD rc = checkOsVersion(options.silent)) return rc;

  // Windows Installer's own user interface is set to none for this process.
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);

  if (!options.silent &&
      showMessage(pick(options, IDS_CONFIRM_PLUGIN_CSP_XCSP, IDS_CONFIRM_PLUGIN_CSP,
                       IDS_CONFIRM_PLUGIN_XCSP, IDS_CONFIRM_PLUGIN),
                  MB_YESNO, IDS_SETUP_CAPTION) != IDYES) {
    return 0;
  }

  // The dialog needs -selectDlg and -csp and no -silent; pressing Cancel ends the run with 0.
  if (options.showSelectDialog && options.installCsp && !options.silent) {
    INT_PTR chosen = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_CSPSETUP),
                                     nullptr, cspConfigDialogProc, 0);
    if (chosen == IDCANCEL) return 0;
  }

  // The CSP package, then the XCSP package, then the plug-in: the first nonzero result ends the
  // run with that code.
  if (options.installCsp) {
    if (DWORD rc = installCspPackage(u"csp", options.cspArgs, options.silent, options.reinstall))
      return rc;
  }
  if (options.installXcsp) {
    if (DWORD rc = installCspPackage(u"xcsp", options.xcspArgs, options.silent, options.reinstall))
      return rc;
  }

  std::u16string logPath;
  // logPath is filled in so that an error message can point to the log.
  DWORD result =
      installPluginPackage(options.vesskaArgs, options.silent, options.reinstall, logPath);
  return finishInstall(options, result, logPath);
}

// Says on stderr why an argument is not taken (it then shows the help, or, with -silent, ends
// the run quietly): a person at a shell sees what went wrong in either case.
void refuseArgument(const std::u16string& arg, const SetupOptions& options, bool hasValue,
                    const std::u16string& value) {
  struct ValueOption {
    const char16_t* name;
    // needs names -csp or -xcsp, the flag that turns on installCsp or installXcsp respectively.
    const char16_t* needs;  // the flag that must come first, or null
    bool quoted;
  };
  static const ValueOption valueOptions[] = {
      {u"-CSPArgs", u"-csp", true},   {u"-KC", u"-csp", false},         {u"-Lang", u"-csp", false},
      {u"-XCSPArgs", u"-xcsp", true}, {u"-VesskaArgs", nullptr, false},
  };
  // "-?" is not matched by the parser, so it lands here and goes on to the help without a stderr
  // line.
  if (arg == u"-?") return;  // the documented way to ask for the help
  const std::string name = dovel::win::toUtf8(arg);
  for (const ValueOption& option : valueOptions) {
    if (!is(arg, option.name)) continue;
    // A value option that comes before the flag it needs is reported for that, ahead of any
    // problem with its value.
    if (option.needs != nullptr &&
        !(std::u16string(option.needs) == u"-csp" ? options.installCsp : options.installXcsp)) {
      std::cerr << "signsetup: option " << name << " is taken only after "
                << dovel::win::toUtf8(option.needs) << std::endl;
    } else if (!hasValue) {
      std::cerr << "signsetup: option " << name << " needs a value" << std::endl;
    } else if (!acceptableValue(value, option.quoted)) {
      std::cerr << "signsetup: value of option " << name << " refused: it holds a line break, a NUL"
                << (option.quoted ? " or a double quote" : "") << std::endl;
    }
    // At most one message is written for a matched option.
    return;
  }
  std::cerr << "signsetup: unknown option " << name << std::endl;
}

}  // namespace

void parseCommandLine(const std::u16string& commandLine, SetupOptions& options) {
  std::vector<std::u16string> args = CommandLineToArgs(commandLine);
  // Starts at 1 to skip the program name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::u16string& arg = args[i];
    // The next argument is read ahead for every option but consumed (++i) only by the value
    // options.
    const bool hasValue = i + 1 < args.size();
    const std::u16string value = hasValue ? args[i + 1] : std::u16string();
    if (is(arg, u"-help") || is(arg, u"--help") || is(arg, u"/help")) {
      showUsageAndExit(options);
    } else if (is(arg, u"-csp")) {
      options.installCsp = true;
    } else if (is(arg, u"-xcsp")) {
      options.installXcsp = true;
    } else if (is(arg, u"-selectDlg")) {
      options.showSelectDialog = true;
    } else if (is(arg, u"-silent")) {
      options.silent = true;
    } else if (arg == u"-reinstall") {
      options.reinstall = true;
    } else if (is(arg, u"-norestart")) {
      options.noRestart = true;
    } else if (is(arg, u"-CSPArgs") && options.installCsp && hasValue &&
               acceptableValue(value, true)) {
      // Repeated -CSPArgs values pile up, each followed by a space.
      options.cspArgs += value + u" ";
      ++i;
    } else if (is(arg, u"-KC") && options.installCsp && hasValue && acceptableValue(value, false)) {
      // Each value is wrapped in asterisks: "-KC 1 -KC 2" gives "*1**2*".
      kcList += u"*" + value + u"*";
      ++i;
    } else if (is(arg, u"-Lang") && options.installCsp && hasValue &&
               acceptableValue(value, false)) {
      langList += u"*" + value + u"*";
      ++i;
    } else if (is(arg, u"-XCSPArgs") && options.installXcsp && hasValue &&
               acceptableValue(value, true)) {
      options.xcspArgs += value + u" ";
      ++i;
    } else if (is(arg, u"-VesskaArgs") && hasValue && acceptableValue(value, false)) {
      // Each -VesskaArgs value gets a space on both sides.
      options.vesskaArgs += u" " + value + u" ";
      ++i;
    } else {
      // Anything else prints its reason and then shows the help, which ends the run.
      refuseArgument(arg, options, hasValue, value);
      showUsageAndExit(options);
    }
  }
}

void showUsageAndExit(const SetupOptions& options) {
  std::u16string text =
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
  // Only flags seen before the help request count, so "-help -csp" leaves out the CSP options.
  if (options.installCsp) {
    text +=
        u"  -cspargs \"<args>\"     дополнителные параметры командной\n \t\t строки (<args>) для "
        u"вызова msiexec /i\n \t\t при установке пакета MSI Халварк CSP\n";
  }
  if (options.installXcsp) {
    text +=
        u"  -xcspargs \"<args>\"   дополнительные параметры командной\n \t\t строки (<args>) для "
        u"вызова msiexec /i\n \t\t при установке пакета MSI Халварк ЛОРН CSP\n";
  }
  if (options.installCsp) {
    text += u"  -selectDlg\t вывести диалог выбора конфигурации\n \t\t Халварк CSP\n";
    text += u"  -KC\t\t уровень KC Халварк CSP\n";
    text += u"  -Lang\t\t язык Халварк CSP\n";
  }
  // -silent, when it came first, keeps this box away too.
  if (!options.silent) showText(text, MB_OK | MB_ICONINFORMATION, u"Справка");
  // The help always ends the run with code 0, including after a refused argument.
  throw SetupExit{0};
}

DWORD checkOsVersion(bool silent) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  // Exit code 2 when the version cannot be read.
  if (!GetVersionExW(&info)) {
    if (!silent) showMessage(IDS_OS_VERSION_FAILED, MB_OK | MB_ICONERROR, IDS_SETUP_CAPTION);
    return 2;
  }
  // Older than Windows 2000: refused like the service-pack checks, with a code of its own.
  if (info.dwMajorVersion < 5) {
    if (!silent) showMessage(IDS_OS_TOO_OLD, MB_OK | MB_ICONERROR, IDS_SETUP_CAPTION);
    return 6;
  }
  struct Requirement {
    DWORD minor;
    WORD servicePack;
    UINT message;
    DWORD code;
  };
  // Windows 2000 (5.0) needs SP4, XP (5.1) needs SP2 and Server 2003 (5.2) needs SP2, with codes 3
  // to 5. XP with SP1 gives minor 1 and service pack 1 < 2, so code 4.
  static const Requirement requirements[] = {
      {0, 4, IDS_W2K_NEEDS_SP4, 3},
      {1, 2, IDS_XP_NEEDS_SP2, 4},
      {2, 2, IDS_W2K3_NEEDS_SP2, 5},
  };
  // Major versions above 5 pass with no service-pack check.
  if (info.dwMajorVersion == 5) {
    for (const Requirement& r : requirements) {
      if (info.dwMinorVersion == r.minor && info.wServicePackMajor < r.servicePack) {
        if (!silent) showMessage(r.message, MB_OK | MB_ICONERROR, IDS_SETUP_CAPTION);
        return r.code;
      }
    }
  }
  return 0;
}

DWORD runSetup(const std::u16string& commandLine) {
  // Cleared so that a second run in the same process starts with empty lists.
  kcList.clear();
  langList.clear();
  registerSetupResources();
  try {
    return run(commandLine);
  } catch (const SetupExit& exit) {
    // The code carried by SetupExit becomes the program's result.
    return exit.code;
  }
}

}  // namespace dovel::setup
