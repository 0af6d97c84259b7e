// Page loading: the HTML parser's errors are collected, and any error other than an unknown
// (newer than HTML 4) tag makes the page malformed; script blocks and plug-in elements are
// gathered in document order.
#include "page.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlerror.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

namespace dovelpage {
namespace {

// Carries the page path into the libxml2 callback, which prefixes each kept message with it.
struct ErrorList {
  std::string path;
  std::vector<std::string> messages;
};

// Keeps only errors and fatal errors, as "path:line: text" lines; warnings rank below
// XML_ERR_ERROR and never make a page malformed.
void collectError(void* user, xmlErrorPtr error) {
  auto* list = static_cast<ErrorList*>(user);
  if (!error || error->level < XML_ERR_ERROR) return;
  if (error->code == XML_HTML_UNKNOWN_TAG) return;  // HTML5 elements the parser does not know
  std::string message = error->message ? error->message : "parse error";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // Trailing newlines and spaces are trimmed above, so loadPage's joined report has one message
  // per line.
  list->messages.push_back(list->path + ":" + std::to_string(error->line) + ": " + message);
}

// Set as the generic handler so libxml2 prints nothing itself; the errors that count reach
// collectError.
void ignoreGeneric(void*, const char*, ...) {}

std::string text(const xmlChar* value) { return value ? reinterpret_cast<const char*>(value) : ""; }

std::string attribute(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string result = text(value);
  xmlFree(value);
  return result;
}

bool sameName(const xmlChar* name, const char* expected) {
  return name && strcasecmp(reinterpret_cast<const char*>(name), expected) == 0;
}

// The whole file; false with the system's reason in `why` (a folder too is refused by its read).
bool readFile(const std::string& path, std::string& content, std::string& why) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!file) {
    why = std::strerror(errno);
    return false;
  }
  content.clear();
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, n);
  if (std::ferror(file.get())) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// Gives the folder for resolving script sources: "site/index.html" gives "site", "index.html"
// gives ".", and "/index.html" gives an empty string, so a joined source reads "/app.js".
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool isScriptType(const std::string& type) {
  return type.empty() || strcasecmp(type.c_str(), "text/javascript") == 0 ||
         strcasecmp(type.c_str(), "application/javascript") == 0;
}

// Walks the tree depth first and fills page in document order. It stops at the first script
// failure and leaves the reason in error.
struct Walker {
  const std::string& path;
  Page& page;
  std::string error;

  // Handles each element before its children and its children before the next sibling; text and
  // comment nodes are skipped.
  bool visit(xmlNodePtr node) {
    for (; node; node = node->next) {
      if (node->type != XML_ELEMENT_NODE) continue;
      if (!element(node)) return false;
      if (!visit(node->children)) return false;
    }
    return true;
  }

  bool element(xmlNodePtr node) {
    const std::string id = attribute(node, "id");
    if (sameName(node->name, "script")) return script(node);
    const bool pluginTag = sameName(node->name, "object") || sameName(node->name, "embed");
    // Only an <object> or <embed> whose type matches kPluginType case-insensitively becomes a
    // plug-in; other elements fall to others when they have an id.
    if (pluginTag && strcasecmp(attribute(node, "type").c_str(), kPluginType) == 0) {
      Element plugin{text(node->name), id, {}};
      for (xmlAttrPtr a = node->properties; a; a = a->next) {
        // Every attribute, id and type included, is listed by name in source order.
        plugin.arguments.emplace_back(text(a->name), attribute(node, text(a->name).c_str()));
      }
      // Only direct <param> children are added, after the attributes; visit still walks these
      // children afterwards.
      for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && sameName(child->name, "param")) {
          plugin.arguments.emplace_back(attribute(child, "name"), attribute(child, "value"));
        }
      }
      page.plugins.push_back(std::move(plugin));
    } else if (!id.empty()) {
      page.others.push_back(Element{text(node->name), id, {}});
    }
    return true;
  }

  // A non-JavaScript type is skipped without error. An inline script keeps its text, while a src
  // names a file beside the page that is read whole.
  bool script(xmlNodePtr node) {
    if (!isScriptType(attribute(node, "type"))) return true;
    // E.g. "index.html:14", the name later error messages use.
    const std::string where = path + ":" + std::to_string(xmlGetLineNo(node));
    const std::string src = attribute(node, "src");
    if (src.empty()) {
      xmlChar* content = xmlNodeGetContent(node);
      page.scripts.push_back(Script{text(content), where});
      xmlFree(content);
      return true;
    }
    // Scripts come from files beside the page only: no addresses, no absolute paths.
    if (src.find(':') != std::string::npos || src[0] == '/') {
      error = where + ": script source \"" + src + "\" is not a file beside the page";
      return false;
    }
    // Page "site/index.html" with src "lib/app.js" reads "site/lib/app.js".
    const std::string file = directoryOf(path) + "/" + src;
    Script loaded{std::string(), file};
    std::string why;
    if (!readFile(file, loaded.source, why)) {
      error = where + ": cannot read script \"" + src + "\": " + why;
      return false;
    }
    page.scripts.push_back(std::move(loaded));
    return true;
  }
};

}  // namespace

bool loadPage(const std::string& path, Page& page, std::string& error) {
  std::string content, why;
  if (!readFile(path, content, why)) {
    error = "cannot read page " + path + ": " + why;
    return false;
  }
  if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
    error = path + ": the page is empty";
    return false;
  }
  if (content.find('\0') != std::string::npos) {
    error = path + ": the page holds NUL bytes, it is not an HTML text";
    return false;
  }
  // htmlReadMemory takes an int length, so the cast below applies only to sizes that fit.
  if (content.size() > static_cast<std::size_t>(INT32_MAX)) {
    error = path + ": the page is too large";
    return false;
  }
  ErrorList errors{path, {}};
  // The structured handler points at the local errors only for this parse and is cleared right
  // after, before errors goes out of scope.
  xmlSetGenericErrorFunc(nullptr, ignoreGeneric);
  xmlSetStructuredErrorFunc(&errors, collectError);
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> document(
      htmlReadMemory(content.data(), static_cast<int>(content.size()), path.c_str(), "UTF-8",
                     HTML_PARSE_NONET | HTML_PARSE_NOBLANKS),
      xmlFreeDoc);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  // Any collected error fails the load even when a document was built; every message is listed on
  // its own indented line.
  if (!errors.messages.empty()) {
    error = "malformed page:";
    for (const std::string& message : errors.messages) error += "\n  " + message;
    return false;
  }
  if (!document || !xmlDocGetRootElement(document.get())) {
    error = path + ": not an HTML page";
    return false;
  }
  Walker walker{path, page, std::string()};
  if (!walker.visit(xmlDocGetRootElement(document.get()))) {
    error = walker.error;
    return false;
  }
  return true;
}

// Scripts are named "-e #1", "-e #2" and so on, in the order given.
Page blankPage(const std::vector<std::string>& scripts) {
  Page page;
  page.plugins.push_back(Element{"object", "plugin", {{"id", "plugin"}, {"type", kPluginType}}});
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    page.scripts.push_back(Script{scripts[i], "-e #" + std::to_string(i + 1)});
  }
  return page;
}

}  // namespace dovelpage
