// Construction, destruction and binding of the general API object, and the banner and success
// lines that every body writes. The bodies themselves are in general_token.cpp,
// general_csp.cpp and general_misc.cpp.
#include "general_api.h"

#include <utility>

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
  // Must come first: logger is null until bound, and every later line writes through it.
  bindSession(context);
  logger->profiler.clear();
  // The generator is made before the back ends, which receive its raw pointer. They get &logger
  // and the addresses of the error-code pointers, not the values, so a later bindSession redirects
  // where they log and set codes.
  uuidGenerator = std::make_unique<UuidGenerator>(&logger);
  tokenApi = std::make_unique<TokenApi>(&logger, uuidGenerator.get(), &tokenErrorCode);
  tokenCsp = std::make_unique<TokenCSP>(&logger, uuidGenerator.get(), &cspErrorCode);
  logger->profiler.push(total);
  logger->flushProfiler();
}

DovelPluginGeneralAPI::~DovelPluginGeneralAPI() {
  ProfilerEntity total("total DovelPluginGeneralAPI destructor");
  // Drops earlier profiler entries, so the flush holds this destructor's timings and total only.
  logger->profiler.clear();
  uuidGenerator.reset();
  if (tokenApi) {
    // Runs while the token back end still exists; the null check covers a back end never made.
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
  // Kept only from 0 up to the hyphen count (sizeof minus the terminator); anything else becomes
  // 26. With 22, %.*s prints the first 22 hyphens.
  if (closingHyphens < 0 || closingHyphens >= int(sizeof hyphens)) closingHyphens = 26;
  logger->formatMessage("-------------------------------[%s]%s v%s%.*s", name.c_str(), body,
                        pluginVersion, closingHyphens, hyphens);
  logger->infoMessage();
}

void DovelPluginGeneralAPI::success(const char* body) {
  logger->formatMessage("[%s]%s v%s - SUCCESS", name.c_str(), body, pluginVersion);
  logger->infoMessage();
}

std::optional<std::string> DovelPluginGeneralAPI::toSystemCodePage(const std::u16string& text,
                                                                   Family family,
                                                                   const char* message) {
  std::unique_ptr<char[]> converted;
  // A zero code unit leaves converted null, so the text takes the failure path without being cut
  // short.
  if (text.find(u'\0') == std::u16string::npos) converted = wideToAnsi(text.c_str());
  if (converted) return std::string(converted.get());
  logger->error(message);
  // The code goes to the back end of the body's family, so that family's error-code getter reports
  // 33.
  if (family == Family::Token) {
    tokenApi->setErrorCode(kArgumentRejected);
  } else {
    tokenCsp->setErrorCode(kArgumentRejected);
  }
  return std::nullopt;
}

FB::VariantList DovelPluginGeneralAPI::textList(std::vector<std::u16string>&& texts) {
  FB::VariantList list;
  list.reserve(texts.size());
  // The texts are moved out, leaving the caller's vector holding moved-from strings.
  for (std::u16string& text : texts) list.emplace_back(std::move(text));
  return list;
}

FB::VariantList DovelPluginGeneralAPI::emptyTexts(size_t count) {
  // cspList asks for 3, one empty text per slot of a hash-and-sign result.
  return FB::VariantList(count, FB::variant(std::u16string()));
}
