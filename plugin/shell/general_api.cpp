// Construction, destruction and binding of the general API object, and the banner and success
// lines that every body writes. The bodies themselves are in general_token.cpp,
// general_csp.cpp and general_misc.cpp.
#include "general_api.h"

#include "textconv.h"
#include "token_api.h"
#include "token_csp.h"
#include "uuidgen.h"

namespace {

// The code of an argument rejected, in both the token and the provider numbering.
constexpr int32_t kArgumentRejected = 33;

}  // namespace

DovelPluginGeneralAPI::DovelPluginGeneralAPI(SessionContext& context) {
  ProfilerEntity total("total DovelPluginGeneralAPI constructor");
  bindSession(context);
  logger->profiler.clear();
  uuidGenerator = std::make_unique<UuidGenerator>(&logger);
  tokenApi = std::make_unique<TokenApi>(&logger, uuidGenerator.get(), &tokenErrorCode);
  tokenCsp = std::make_unique<TokenCSP>(&logger, uuidGenerator.get(), &cspErrorCode);
  logger->profiler.push(total);
  logger->flushProfiler();
}

DovelPluginGeneralAPI::~DovelPluginGeneralAPI() {
  ProfilerEntity total("total DovelPluginGeneralAPI destructor");
  logger->profiler.clear();
  uuidGenerator.reset();
  if (tokenApi) {
    tokenApi->finalizeModules();
    tokenApi.reset();
  }
  tokenCsp.reset();
  logger->profiler.push(total);
  logger->flushProfiler();
}

void DovelPluginGeneralAPI::bindSession(SessionContext& context) {
  logger = &context.logger;
  name = context.name;
  cspErrorCode = &context.cspErrorCode;
  tokenErrorCode = &context.tokenErrorCode;
}

void DovelPluginGeneralAPI::banner(const char* body, int closingHyphens) {
  static const char hyphens[] = "------------------------------------------";
  if (closingHyphens < 0 || closingHyphens >= int(sizeof hyphens)) closingHyphens = 26;
  logger->formatMessage("-------------------------------[%s]%s v%s%.*s", name.c_str(), body,
                        pluginVersion, closingHyphens, hyphens);
  logger->infoMessage();
}

void DovelPluginGeneralAPI::success(const char* body) {
  logger->formatMessage("[%s]%s v%s - SUCCESS", name.c_str(), body, pluginVersion);
  logger->infoMessage();
}

void DovelPluginGeneralAPI::rejectTokenArgument(const char* message) {
  logger->error(message);
  tokenApi->setErrorCode(kArgumentRejected);
}

void DovelPluginGeneralAPI::rejectCspArgument(const char* message) {
  logger->error(message);
  tokenCsp->setErrorCode(kArgumentRejected);
}

std::optional<std::string> DovelPluginGeneralAPI::toSystemCodePage(const std::u16string& text) {
  if (text.find(u'\0') != std::u16string::npos) return std::nullopt;
  std::unique_ptr<char[]> converted = wideToAnsi(text.c_str());
  if (!converted) return std::nullopt;
  return std::string(converted.get());
}
