// A page as dovel-page runs it: the plug-in elements to instantiate, the other elements with an
// id, and the script blocks in document order. Parsing is libxml2's HTML parser.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dovelpage {

constexpr const char* kPluginType = "application/x-dovel";

struct Element {
  std::string tag;
  std::string id;
  // The element's attributes, then for <object> its <param> names and values.
  std::vector<std::pair<std::string, std::string>> arguments;
};

struct Script {
  std::string source;
  std::string name;  // where it comes from, for error messages
};

struct Page {
  std::vector<Element> plugins;  // <object>/<embed> of type application/x-dovel
  std::vector<Element> others;   // every other element with an id
  std::vector<Script> scripts;
};

// Reads and parses the page; false with a message for an unreadable or malformed page or a
// script file that cannot be read.
bool loadPage(const std::string& path, Page& page, std::string& error);

// The blank page of "-e": one plug-in instance with the id "plugin" and the given scripts.
Page blankPage(const std::vector<std::string>& scripts);

}  // namespace dovelpage
