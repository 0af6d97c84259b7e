// The page author's reference, docs/page-api.md, against the plug-in as built: the names it
// documents are exactly those the scripting object enumerates, each as a method or a property as
// documented, and every documented argument list is the one the argument binding holds (its
// length, and the type each position converts to).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;

// One "### `name(arg: type, ...)` → result" heading of the reference.
struct Entry {
  std::string name;
  bool method = false;
  std::vector<std::string> types;  // number, string, utf8 or any, in order
  bool rest = false;               // "...rest" after the named arguments
  bool kit = false;                // under "The kit's own names": not the plug-in's binding
};

std::vector<Entry> documented(const std::string& text, std::vector<std::string>& malformed) {
  static const std::regex heading(R"(^### `([A-Za-z_][A-Za-z0-9_]*)(\(([^)]*)\))?` → [a-z]+( \(property\))?$)");
  static const std::regex argument(R"(^[A-Za-z]+: (number|string|utf8|any)$)");
  std::vector<Entry> entries;
  bool kit = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) kit = line == "## The kit's own names";
    if (line.rfind("### ", 0) != 0) continue;
    std::smatch m;
    if (!std::regex_match(line, m, heading) || m[2].matched == m[4].matched) {
      malformed.push_back(line);
      continue;
    }
    Entry entry{m[1], m[2].matched, {}, false, kit};
    std::string args = m[3];
    for (size_t start = 0; !args.empty() && start <= args.size();) {
      size_t comma = args.find(", ", start);
      std::string arg = args.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::smatch a;
      if (arg == "...rest") {
        entry.rest = true;
      } else if (!entry.rest && std::regex_match(arg, a, argument)) {
        entry.types.push_back(a[1]);
      } else {
        malformed.push_back(line + "  (argument \"" + arg + "\")");
      }
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
    entries.push_back(entry);
  }
  return entries;
}

// The checks run inside the page: one "BAD name: why" line for each disagreement, the
// enumerated names on a "KEYS" line, and "DONE" at the end.
std::string checkScript(const std::vector<Entry>& entries) {
  std::string script = "var doc = [\n";
  for (const Entry& e : entries) {
    script += "  {name: '" + e.name + "', method: " + (e.method ? "true" : "false") +
              ", rest: " + (e.rest ? "true" : "false") + ", kit: " + (e.kit ? "true" : "false") + ", types: [";
    for (size_t i = 0; i < e.types.size(); ++i) script += (i ? ", '" : "'") + e.types[i] + "'";
    script += "]},\n";
  }
  script += R"(];
var converted = {number: 'int32_t', string: 'std::u16string', utf8: 'std::string'};
var fitting = {number: 1, string: 'x', utf8: 'x', any: null};
function refusal(name, args) {
  try { plugin[name].apply(plugin, args); return ''; } catch (e) { return String(e.message); }
}
function bad(entry, why) { console.log('BAD ' + entry.name + ': ' + why); }
console.log('KEYS ' + Object.keys(plugin).sort().join(' '));
doc.forEach(function (entry) {
  var isMethod = typeof plugin[entry.name] === 'function';
  if (isMethod !== entry.method) bad(entry, isMethod ? 'a method, documented as a property' : 'a property, documented as a method');
  if (!entry.method || !isMethod || entry.kit) return;
  var count = entry.types.length, message, i, k;
  if (entry.rest) {
    message = refusal(entry.name, entry.types.slice(1).map(function (t) { return fitting[t]; }));
    if (message !== 'Error: Argument ' + count + 'is not optional.') bad(entry, count + ' named arguments: ' + message);
  } else if (count === 0) {
    message = refusal(entry.name, []);
    if (message !== '') bad(entry, 'no arguments documented, refused: ' + message);
  } else {
    message = refusal(entry.name, entry.types.map(function () { return null; }).concat([null]));
    if (message !== 'Too many arguments, expected ' + count + '.') bad(entry, count + ' arguments documented: ' + message);
  }
  for (k = 1; k <= count; k++) {
    var type = entry.types[k - 1];
    if (type === 'any') continue;
    var args = [];
    for (i = 1; i <= count; i++) args.push(i <= k ? null : fitting[entry.types[i - 1]]);
    message = refusal(entry.name, args);
    var expected = ' to ' + converted[type] + ' at index ' + k;
    if (message.slice(-expected.length) !== expected) bad(entry, 'argument ' + k + ' documented as ' + type + ': ' + message);
  }
});
console.log('DONE');
)";
  return script;
}

class Reference : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "reference.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    dovel::testfiles::writeFile(dir_ + "/answers", "");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The script run on a blank page with npDovel.so, every state folder it reads in dir_ and
  // every dialog cancelled.
  dovel::testprocess::Result page(const std::string& script) {
    dovel::testprocess::Options options;
    options.env = {"TMPDIR=" + dir_, "DOVEL_TOKEN_DIR=" + dir_ + "/tokens", "DOVEL_CAPI_HOME=" + dir_ + "/capi",
                   "DOVEL_REGISTRY=" + dir_ + "/registry", "DOVEL_ANSWERS=" + dir_ + "/answers"};
    options.stderrTo = dovel::testprocess::Stderr::separate;
    return dovel::testprocess::run({dovel::testpaths::outDir() + "/dovel-page", "-e", script}, options);
  }

  std::string dir_;
};

TEST_F(Reference, DocumentsEveryNameOfTheScriptingObjectAsTheBindingTakesIt) {
  const std::string path = dovel::testpaths::sourceDir() + "/docs/page-api.md";
  std::vector<std::string> malformed;
  std::vector<Entry> entries = documented(dovel::testfiles::readFile(path), malformed);
  EXPECT_TRUE(malformed.empty()) << "headings not of the form ### `name(arg: type, ...)` → result:\n"
                                 << ::testing::PrintToString(malformed);
  std::map<std::string, int> times;
  for (const Entry& e : entries) ++times[e.name];
  for (const auto& [name, n] : times) EXPECT_EQ(n, 1) << name << " is documented " << n << " times";

  dovel::testprocess::Result r = page(checkScript(entries));
  ASSERT_EQ(r.status, 0) << r.output << r.err;
  std::set<std::string> enumerated, problems;
  std::istringstream lines(r.output);
  bool done = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("KEYS ", 0) == 0) {
      std::istringstream names(line.substr(5));
      for (std::string name; names >> name;) enumerated.insert(name);
    } else if (line.rfind("BAD ", 0) == 0) {
      problems.insert(line.substr(4));
    } else if (line == "DONE") {
      done = true;
    }
  }
  ASSERT_TRUE(done) << r.output << r.err;
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  std::set<std::string> undocumented, absent;
  for (const std::string& name : enumerated)
    if (!times.count(name)) undocumented.insert(name);
  for (const auto& [name, n] : times)
    if (!enumerated.count(name)) absent.insert(name);
  EXPECT_TRUE(undocumented.empty()) << "not in " << path << ": " << ::testing::PrintToString(undocumented);
  EXPECT_TRUE(absent.empty()) << "documented, but the object has no such name: " << ::testing::PrintToString(absent);
}

}  // namespace
