// The setup program's string table (language 1049), kept exactly as the product ships it,
// dialog 141 ("CSPSetup") and icon 100.
#include "stringtable.h"

#include <map>

#include "winuser.h"

namespace dovel::setup {
namespace {

// Built once on first use and never changed. Ids run from 101 to 150 with gaps (115, 132, 140 and
// 141 are absent), and the texts are in Russian.
const std::map<UINT, std::u16string>& table() {
  // By their texts: 101 asks for administrator rights; 102, 103, 122 and 125 ask whether to
  // install, and 104 is the product caption; 105, 106 and 112 report failed installs; 107 to 110,
  // 123, 124, 126 and 127 announce success and offer a reboot or ask for a browser restart; 111
  // reports a failed reboot; 113 and 114 are progress texts; 116 to 121 are operating system
  // checks.
  static const std::map<UINT, std::u16string> strings = {
      {101, u"Программа должна быть запущена от имени администратора."},
      {102, u"Установить Халварк ЭЦП Browser plug-in и CSP?"},
      {103, u"Установить Халварк ЭЦП Browser plug-in?"},
      {104, u"Халварк ЭЦП Browser plug-in"},
      {105, u"В процессе установки Халварк CSP возникла ошибка"},
      {106, u"В процессе установки или обновления Халварк ЭЦП Browser plug-in возникла ошибка"},
      {107,
       u"Халварк ЭЦП Browser plug-in и CSP успешно установлены.\nДля корректной работы Халварк ЭЦП "
       u"Browser plug-in и CSP необходимо перезагрузить компьютер.\nПроизвести перезагрузку "
       u"сейчас?"},
      {108,
       u"Халварк ЭЦП Browser plug-in успешно установлен.\nДля корректной работы Халварк ЭЦП "
       u"Browser plug-in необходимо перезагрузить компьютер.\nПроизвести перезагрузку сейчас?"},
      {109,
       u"Халварк ЭЦП Browser plug-in и CSP успешно установлены.\nДля корректной работы Халварк ЭЦП "
       u"Browser plug-in и CSP необходимо перезапустить браузер."},
      {110,
       u"Халварк ЭЦП Browser plug-in успешно установлен.\nДля корректной работы Халварк ЭЦП "
       u"Browser plug-in необходимо перезапустить браузер."},
      {111, u"Не удалось произвести перезагрузку.\nПерезагрузите компьютер вручную."},
      {112, u"Ошибка при обновлении trelmix.msi."},
      {113, u"Установка Халварк ЭЦП Browser plug-in и CSP..."},
      {114, u"Установка Халварк ЭЦП Browser plug-in..."},
      {116, u"Установка продукта не возможна на ОС старше Windows 2000."},
      {117, u"Для установки продукта на Windows 2000 требуется пакет обновлений SP4."},
      {118, u"Для установки продукта на Windows XP требуется пакет обновлений SP2."},
      {119, u"Для установки продукта на Windows 2003 требуется пакет обновлений SP2."},
      {120,
       u"Для установки продукта на Windows Vista или Windows 2008 требуется пакет обновлений SP2."},
      {121, u"Невозможно определить версию Windows."},
      {122, u"Установить Халварк ЭЦП Browser plug-in и ЛОРН CSP?"},
      {123,
       u"Халварк ЭЦП Browser plug-in и ЛОРН CSP успешно установлены.\nДля корректной работы "
       u"Халварк ЭЦП Browser plug-in и ЛОРН CSP необходимо перезагрузить компьютер.\nПроизвести "
       u"перезагрузку сейчас?"},
      {124,
       u"Халварк ЭЦП Browser plug-in и ЛОРН CSP успешно установлены.\nДля корректной работы "
       u"Халварк ЭЦП Browser plug-in и ЛОРН CSP необходимо перезапустить браузер."},
      {125, u"Установить Халварк ЭЦП Browser plug-in, CSP и ЛОРН CSP?"},
      {126,
       u"Халварк ЭЦП Browser plug-in, CSP и ЛОРН CSP успешно установлены.\nДля корректной работы "
       u"Халварк ЭЦП Browser plug-in, CSP и XCSP необходимо перезагрузить компьютер.\nПроизвести "
       u"перезагрузку сейчас?"},
      {127,
       u"Халварк ЭЦП Browser plug-in, CSP и XCSP успешно установлены.\nДля корректной работы "
       u"Халварк ЭЦП Browser plug-in, CSP и ЛОРН CSP необходимо перезапустить браузер."},
      {128, u"Обновление"},
      {129, u"Ошибка"},
      {130,
       u"Установленная версия Халварк CSP 3.6 слишком старая для обновления.\nДля установки "
       u"удалите её из Add/Remove Programs и запустите установку заново."},
      {131, u"Невозможно узнать версию установленного msi-пакета."},
      {133, u"Невозможно открыть новый msi-пакет."},
      {134, u"Невозможно узнать версию нового msi-пакета."},
      {135, u"Невозможно найти полный путь установленного msi-пакета."},
      {136, u"Невозможно узнать путь до установленного msi-пакета."},
      {137, u"Невозможно узнать свойство ISReleaseFlags нового msi-пакета."},
      {138, u"Невозможно узнать свойство ProductLanguage нового msi-пакета."},
      {139, u"Невозможно найти msi-пакет."},
      {142, u"Скрыть"},
      {143, u"Опции"},
      {144, u"Невозможно узнать значение переменной окружения."},
      {145, u"Эта версия Халварк CSP уже установлена. Переустановить?"},
      {146, u"Эта версия Халварк ЛОРН CSP уже установлена. Переустановить?"},
      {147, u"Эта версия Халварк ЭЦП Browser plug-in уже установлена. Переустановить?"},
      {148, u"Более новая версия Халварк CSP уже установлена."},
      {149, u"Более новая версия Халварк ЛОРН CSP уже установлена."},
      {150, u"Более новая версия Халварк ЭЦП Browser plug-in уже установлена."},
  };
  // Returned by reference, so each lookup reuses the map built on the first call. Further entries:
  // 128 and 129 are the update and error captions; 130 to 139 are package and version errors; 142
  // and 143 are the Hide and Options labels; 144 is an environment variable error; 145 to 150 are
  // the same-version and newer-version texts.
  return strings;
}

// The maker's address opens the welcome text of the configuration dialog.
const char16_t kWelcomeText[] =
    u"http://www.halvark.example\n"
    u"\n"
    u"Благодарим за выбор Халварк CSP.\n"
    u"Для продолжения установки нажимте \"Далее\",\n"
    u"для установки специфических настроек - \"Опции\".\n"
    u"Если вы не знаете, что выбирать, нажмите \"Далее\".";

}  // namespace

// An id not in the table gives an empty string, not an error, so a box built from it shows no
// text.
std::u16string loadString(UINT id) {
  auto it = table().find(id);
  return it == table().end() ? std::u16string() : it->second;
}

// Builds the configuration dialog in dialog units and registers it under IDD_CSPSETUP, together
// with the setup icon that WM_INITDIALOG loads.
void registerSetupResources() {
  using dovel::win::ControlKind;
  dovel::win::DialogTemplate dialog;
  dialog.caption = u"CSPSetup";
  dialog.cx = 204;
  dialog.cy = 143;
  dialog.font = u"MS Shell Dlg";
  dialog.fontSize = 8;
  // Each item gives id, kind, text, x, y, width, height and two flags. The first flag is false
  // exactly for the seven controls that showOptions toggles. The second flag is set only on the
  // first radio button of the language set and of the security set.
  dialog.items = {
      {IDC_NEXT, ControlKind::DefPushButton, u"Далее", 90, 122, 50, 14, true, false},
      {IDC_CANCEL, ControlKind::PushButton, u"Отмена", 147, 122, 50, 14, true, false},
      {IDC_LANG_RUS, ControlKind::AutoRadioButton, u"Русский", 12, 20, 42, 8, false, true},
      {IDC_LANG_ENG, ControlKind::AutoRadioButton, u"English", 12, 32, 42, 8, false, false},
      {IDC_KC1, ControlKind::AutoRadioButton, u"KC1", 14, 69, 30, 8, false, true},
      {IDC_KC2, ControlKind::AutoRadioButton, u"KC2", 14, 82, 30, 8, false, false},
      {IDC_KC3, ControlKind::AutoRadioButton, u"KC3", 14, 94, 30, 8, false, false},
      {IDC_LANG_GROUP, ControlKind::GroupBox, u"Язык установки:", 6, 6, 191, 44, false, false},
      {IDC_KC_GROUP, ControlKind::GroupBox, u"Уровень безопасности:", 6, 55, 191, 54, false, false},
      {IDC_BANNER_GROUP, ControlKind::GroupBox, u"ХАЛВАРК - ключевое слово в защите информации", 6,
       6, 191, 103, true, false},
      {IDC_OPTIONS, ControlKind::PushButton, u"Опции", 7, 122, 50, 14, true, false},
      {IDC_WELCOME, ControlKind::Static, kWelcomeText, 15, 28, 174, 74, true, false},
  };
  // The template is moved into the registration; dialog is not used afterwards.
  dovel::win::registerDialogResource(IDD_CSPSETUP, std::move(dialog));
  dovel::win::registerIconResource(IDI_SETUP);
}

}  // namespace dovel::setup
