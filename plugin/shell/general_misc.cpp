// The general bodies that touch neither back end: the version texts, UUIDs, opening a file or
// program with the shell, the open-file dialog and the log history of the calling instance.
// None is timed; version, fullVersion, cmdLaunch and selectFile write no log line.
#include <memory>
#include <vector>

#include "commdlg.h"
#include "general_api.h"
#include "logger.h"
#include "shellapi.h"
#include "textconv.h"
#include "uuidgen.h"
#include "winuser.h"

namespace {

constexpr int32_t kLaunchAccepted = 100;
constexpr int32_t kLaunchNoSuchPath = 50;
constexpr DWORD kFileBufferChars = 1024;

// "Любой файл(*.*)", "*.*", ending with two zero characters.
const char16_t kAnyFileFilter[] =
    u"\u041b\u044e\u0431\u043e\u0439 \u0444\u0430\u0439\u043b(*.*)\0*.*\0";
// "Файл для загрузки"
const char16_t kSelectFileTitle[] =
    u"\u0424\u0430\u0439\u043b \u0434\u043b\u044f \u0437\u0430\u0433\u0440\u0443\u0437\u043a\u0438";

}  // namespace

std::string DovelPluginGeneralAPI::version() {
  std::unique_ptr<char[]> text = shortVersion(pluginVersion);
  return text ? std::string(text.get()) : std::string();
}

std::string DovelPluginGeneralAPI::fullVersion() { return pluginVersion; }

std::u16string DovelPluginGeneralAPI::genUuid() {
  const char* body = "genUuid";
  banner(body);
  std::u16string text = uuidGenerator->genUuid();
  if (!text.empty()) success(body);
  return text;
}

std::u16string DovelPluginGeneralAPI::genUuidByFio(std::u16string fio) {
  const char* body = "genUuidByFio";
  banner(body);
  std::u16string text = uuidGenerator->genUuidByFio(fio);
  if (!text.empty()) success(body);
  return text;
}

// The path goes to the shell as one argument, never through a command line. A path with a zero
// code unit inside names no file: the check and the shell would otherwise each see a different
// part of it.
int32_t DovelPluginGeneralAPI::cmdLaunch(std::u16string path, int32_t show) {
  if (path.find(u'\0') != std::u16string::npos) return kLaunchNoSuchPath;
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return kLaunchNoSuchPath;
  HINSTANCE shell = ShellExecuteW(nullptr, u"open", path.c_str(), nullptr, nullptr,
                                  show != 0 ? SW_SHOW : SW_HIDE);
  intptr_t code = reinterpret_cast<intptr_t>(shell);
  return code > 32 ? kLaunchAccepted : static_cast<int32_t>(code);
}

std::u16string DovelPluginGeneralAPI::selectFile() {
  std::vector<char16_t> file(kFileBufferChars, u'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = nullptr;
  dialog.lpstrFilter = kAnyFileFilter;
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = kFileBufferChars;
  dialog.lpstrTitle = kSelectFileTitle;
  dialog.Flags = 0;
  if (GetOpenFileNameW(&dialog) == 0) return std::u16string();
  file.back() = u'\0';
  return std::u16string(file.data());
}

void DovelPluginGeneralAPI::StartStoreLogInBuffer() {
  const char* body = "StartStoreLogInBuffer";
  banner(body);
  logger->startStoreInHistory();
  success(body);
}

void DovelPluginGeneralAPI::StopStoreInHistoryBuffer() {
  const char* body = "StopStoreInHistoryBuffer";
  banner(body);
  logger->stopStoreInHistory();
  success(body);
}

FB::VariantList DovelPluginGeneralAPI::GetLogBuffer() {
  const char* body = "GetLogBuffer";
  banner(body);
  std::vector<std::u16string> lines;
  logger->takeHistory(lines);
  FB::VariantList result = textList(std::move(lines));
  success(body);
  return result;
}
