// The page author's reference, docs/page-api.md, against the plug-in as built: the names it
// documents are exactly those the scripting object enumerates, each as a method or a property as
// documented, and every documented argument list is the one the argument binding holds (its
// length, and the type each position converts to); the type names a refusal reports are those
// its tables list; the provider names that succeed with a code left give the codes it states.
#include <gtest/gtest.h>

#include <algorithm>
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

// One "### `name(arg: type, ...)` → result" heading of the reference.
struct Entry {
  std::string name;
  bool method = false;
  std::vector<std::string> types;  // number, string, utf8 or any, in order
  bool rest = false;               // "...rest" after the named arguments
  bool kit = false;                // under "The kit's own names": not the plug-in's binding
};

std::vector<Entry> documented(const std::string& text, std::vector<std::string>& malformed) {
  static const std::regex heading(
      R"(^### `([A-Za-z_][A-Za-z0-9_]*)(\(([^)]*)\))?` → [a-z]+( \(property\))?$)");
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
      std::string arg =
          args.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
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

// The cells of each row of the table whose header line is `header`, up to the first line that is
// not a row; the separator line is skipped.
std::vector<std::vector<std::string>> table(const std::string& text, const std::string& header) {
  std::vector<std::vector<std::string>> rows;
  size_t at = text.find("\n" + header + "\n");
  if (at == std::string::npos) return rows;
  std::istringstream lines(text.substr(at + header.size() + 2));
  for (std::string line; std::getline(lines, line) && line.rfind("|", 0) == 0;) {
    if (line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> cells;
    for (size_t start = 1, bar; (bar = line.find(" |", start)) != std::string::npos;
         start = bar + 2)
      cells.push_back(line.substr(start + 1, bar - start - 1));
    rows.push_back(cells);
  }
  return rows;
}

// The texts between backticks in a cell.
std::vector<std::string> quoted(const std::string& cell) {
  std::vector<std::string> texts;
  for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
    size_t close = cell.find('`', open + 1);
    if (close == std::string::npos) break;
    texts.push_back(cell.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return texts;
}

// A text as a JavaScript string literal.
std::string jsString(const std::string& text) {
  std::string literal = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') literal += '\\';
    literal += c;
  }
  return literal + "'";
}

// The reference's table of the types arguments convert to, as a JavaScript object from the
// argument type of the headings (number, string, utf8) to the binding's name.
std::string convertedTypes(const std::string& text) {
  std::string object = "{";
  for (const auto& row : table(text, "| T | argument |")) {
    std::vector<std::string> t = quoted(row.at(0)), argument = quoted(row.at(1));
    if (t.size() == 1 && argument.size() == 1)
      object += jsString(argument[0]) + ": " + jsString(t[0]) + ", ";
  }
  return object + "}";
}

// The checks run inside the page: one "BAD name: why" line for each disagreement, the
// enumerated names on a "KEYS" line, and "DONE" at the end.
std::string checkScript(const std::vector<Entry>& entries, const std::string& converted) {
  std::string script = "var converted = " + converted + ";\nvar doc = [\n";
  for (const Entry& e : entries) {
    script += "  {name: '" + e.name + "', method: " + (e.method ? "true" : "false") +
              ", rest: " + (e.rest ? "true" : "false") + ", kit: " + (e.kit ? "true" : "false") +
              ", types: [";
    for (size_t i = 0; i < e.types.size(); ++i) script += (i ? ", '" : "'") + e.types[i] + "'";
    script += "]},\n";
  }
  script += R"(];
var fitting = {number: 1, string: 'x', utf8: 'x', any: null};
function refusal(name, args) {
  try { plugin[name].apply(plugin, args); return ''; } catch (e) { return String(e.message); }
}
function bad(entry, why) { console.log('BAD ' + entry.name + ': ' + why); }
console.log('KEYS ' + Object.keys(plugin).sort().join(' '));
doc.forEach(function (entry) {
  var isMethod = typeof plugin[entry.name] === 'function';
  if (isMethod !== entry.method)
    bad(entry, isMethod ? 'a method, documented as a property'
                        : 'a property, documented as a method');
  if (!entry.method || !isMethod || entry.kit) return;
  var count = entry.types.length, message, i, k;
  if (entry.rest) {
    message = refusal(entry.name, entry.types.slice(1).map(function (t) { return fitting[t]; }));
    if (message !== 'Error: Argument ' + count + 'is not optional.')
      bad(entry, count + ' named arguments: ' + message);
  } else if (count === 0) {
    message = refusal(entry.name, []);
    if (message !== '') bad(entry, 'no arguments documented, refused: ' + message);
  } else {
    message = refusal(entry.name, entry.types.map(function () { return null; }).concat([null]));
    if (message !== 'Too many arguments, expected ' + count + '.')
      bad(entry, count + ' arguments documented: ' + message);
  }
  for (k = 1; k <= count; k++) {
    var type = entry.types[k - 1];
    if (type === 'any') continue;
    var args = [];
    for (i = 1; i <= count; i++) args.push(i <= k ? null : fitting[entry.types[i - 1]]);
    message = refusal(entry.name, args);
    var expected = ' to ' + converted[type] + ' at index ' + k;
    if (message.slice(-expected.length) !== expected)
      bad(entry, 'argument ' + k + ' documented as ' + type + ': ' + message);
  }
});
console.log('DONE');
)";
  return script;
}

class Reference : public ::testing::Test {
 protected:
  void SetUp() override { dovel::testfiles::writeFile(dir_ + "/answers", ""); }

  // The script run on a blank page with npDovel.so, every state folder it reads in dir_ and
  // every dialog cancelled.
  dovel::testprocess::Result page(const std::string& script) {
    dovel::testprocess::Options options;
    options.env = {"TMPDIR=" + dir_, "DOVEL_TOKEN_DIR=" + dir_ + "/tokens",
                   "DOVEL_CAPI_HOME=" + capiHome(), "DOVEL_REGISTRY=" + dir_ + "/registry",
                   "DOVEL_ANSWERS=" + dir_ + "/answers"};
    options.stderrTo = dovel::testprocess::Stderr::separate;
    return dovel::testprocess::run({dovel::testpaths::outDir() + "/dovel-page", "-e", script},
                                   options);
  }

  // dovel-capi with the arguments, on the page's provider folder.
  dovel::testprocess::Result capi(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{dovel::testpaths::outDir() + "/dovel-capi"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    dovel::testprocess::Options options;
    options.env = {"TMPDIR=" + dir_, "DOVEL_CAPI_HOME=" + capiHome(),
                   "DOVEL_ANSWERS=" + dir_ + "/answers"};
    return dovel::testprocess::run(command, options);
  }

  std::string capiHome() const { return dir_ + "/capi" + std::to_string(capiFolder_); }

  dovel::testfiles::ScratchDir scratch_{"reference"};
  const std::string dir_ = scratch_.path();
  int capiFolder_ = 0;  // a fresh provider folder for each setting of a test
};

std::string reference() {
  return dovel::testfiles::readFile(dovel::testpaths::sourceDir() + "/docs/page-api.md");
}

TEST_F(Reference, DocumentsEveryNameOfTheScriptingObjectAsTheBindingTakesIt) {
  const std::string path = dovel::testpaths::sourceDir() + "/docs/page-api.md";
  const std::string text = reference();
  std::vector<std::string> malformed;
  std::vector<Entry> entries = documented(text, malformed);
  EXPECT_TRUE(malformed.empty())
      << "headings not of the form ### `name(arg: type, ...)` → result:\n"
      << ::testing::PrintToString(malformed);
  std::map<std::string, int> times;
  for (const Entry& e : entries) ++times[e.name];
  for (const auto& [name, n] : times) EXPECT_EQ(n, 1) << name << " is documented " << n << " times";

  dovel::testprocess::Result r = page(checkScript(entries, convertedTypes(text)));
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
  EXPECT_TRUE(undocumented.empty())
      << "not in " << path << ": " << ::testing::PrintToString(undocumented);
  EXPECT_TRUE(absent.empty()) << "documented, but the object has no such name: "
                              << ::testing::PrintToString(absent);

  // Every name the text presents as one a page calls is on the object too: a token or provider
  // name anywhere in backticks (not an argument's name; a backticked prefix before "names" stands
  // for a family), and every name its code calls on the plug-in.
  static const std::regex presented(
      R"(`((zlg|csp)[A-Z][A-Za-z0-9_]*)`(?! names)|plugin\.([A-Za-z_][A-Za-z0-9_]*)\()");
  static const std::regex argumentName(R"([(,] ?([A-Za-z]+): )");
  std::set<std::string> arguments, notOnTheObject;
  for (std::sregex_iterator m(text.begin(), text.end(), argumentName), end; m != end; ++m)
    arguments.insert((*m)[1]);
  for (std::sregex_iterator m(text.begin(), text.end(), presented), end; m != end; ++m) {
    const std::string name = (*m)[1].matched ? (*m)[1].str() : (*m)[3].str();
    if (!enumerated.count(name) && !arguments.count(name)) notOnTheObject.insert(name);
  }
  EXPECT_TRUE(notOnTheObject.empty()) << "presented as callable, but the object has no such name: "
                                      << ::testing::PrintToString(notOnTheObject);
}

// Each kind of value the reference lists is refused, naming it as listed, exactly where it says
// and nowhere else; a wide set of other values meets no name it does not list. A refusal's index
// counts from 1; the kit's own names refuse with the text it gives.
TEST_F(Reference, RefusalsNameOnlyTheTypesItLists) {
  const std::string text = reference();
  const auto kinds = table(text, "| S | the page gave | refused for |");
  ASSERT_GE(kinds.size(), 3u) << "no table of what a page gave";
  std::string script = "var converted = " + convertedTypes(text) + ";\nvar kinds = [\n";
  for (const auto& row : kinds) {
    std::vector<std::string> kind = quoted(row.at(0)), values = quoted(row.at(1)),
                             refused = quoted(row.at(2));
    ASSERT_EQ(kind.size(), 1u) << row.at(0);
    ASSERT_FALSE(values.empty()) << kind[0] << " has no example";
    script += "  {kind: " + jsString(kind[0]) + ", values: [";
    for (const std::string& value : values)
      script += "[" + jsString(value) + ", (" + value + ")], ";
    script += "], refused: [";
    for (const std::string& type : refused) script += jsString(type) + ", ";
    script += "]},\n";
  }
  script += R"(];
// zlgSignDataAny(slot: number, id: string, pin: string, data: utf8, detached: number): the value
// goes where its type is, null at index 1 stops the call after the value was converted.
var positions = {number: 5, string: 2, utf8: 4};
var types = ['number', 'string', 'utf8'];
var taken = 'Invalid argument conversion from null to int32_t at index 1';
function refusal(type, value) {
  var args = [null, 'x', 'x', 'x', 0];
  args[positions[type] - 1] = value;
  try { plugin.zlgSignDataAny.apply(plugin, args); return 'called'; }
  catch (e) { return String(e.message); }
}
function message(kind, type) {
  return 'Invalid argument conversion from ' + kind + ' to ' + converted[type] + ' at index ' +
         positions[type];
}
var listed = {};
kinds.forEach(function (k) {
  listed[k.kind] = true;
  k.values.forEach(function (v) {
    types.forEach(function (type) {
      var want = k.refused.indexOf(type) >= 0 ? message(k.kind, type) : taken;
      var got = refusal(type, v[1]);
      if (got !== want) console.log('BAD ' + v[0] + ' as ' + type + ': ' + got);
    });
  });
});
var others = [undefined, null, true, false, 0, -1, 2147483647, -2147483648, 2147483648,
              -2147483649, 1.5, -0.5, 1e300, NaN, Infinity, -Infinity, '', 'abc', '12abc', ' 42',
              '-', {}, [], [1], function () {}, new Date(0), new String('1'), new Number(1),
              new Boolean(false), Object.create(null),
              new Uint8Array(1), plugin, plugin.zlgSignDataAny, plugin.echo([1])];
others.forEach(function (value, i) {
  types.forEach(function (type) {
    var got = refusal(type, value);
    if (got === taken) return;
    var m = /^Invalid argument conversion from (.+) to \S+ at index (\d+)$/.exec(got);
    if (!m || m[2] !== String(positions[type]))
      console.log('BAD value ' + i + ' as ' + type + ': ' + got);
    else if (!listed[m[1]])
      console.log('BAD value ' + i + ' as ' + type + ' meets an unlisted name: ' + got);
  });
});
[['getAttribute', [null], 'Invalid variant conversion from null to std::string'],
 ['setAttribute', [{}, 1], 'Invalid variant conversion from FB::JSObject to std::string'],
 ['addEventListener', ['fired'], 'addEventListener needs an event name and a function']]
    .forEach(function (c) {
  try { plugin[c[0]].apply(plugin, c[1]); console.log('BAD ' + c[0] + ' took its arguments'); }
  catch (e) { if (String(e.message) !== c[2]) console.log('BAD ' + c[0] + ': ' + e.message); }
});
console.log('DONE');
)";
  dovel::testprocess::Result r = page(script);
  ASSERT_EQ(r.status, 0) << r.output << r.err;
  EXPECT_NE(r.output.find("DONE"), std::string::npos) << r.output << r.err;
  EXPECT_EQ(r.output.find("BAD "), std::string::npos) << r.output;
}

// The provider names that walk providers 1, 2, 3, 4 and 6 succeed and leave the code the
// reference says: 6 for a walked provider not installed, 12 for a container with one key, none
// when every walked provider is installed and every container has both keys; with nothing
// installed they fail. Providers are installed by the names of the reference's table.
TEST_F(Reference, ProviderWalksLeaveTheCodesItStates) {
  std::map<std::string, std::string> providers;
  for (const auto& row : table(reference(), "| number | provider |"))
    providers[row.at(0)] = row.at(1);
  ASSERT_EQ(providers.size(), 6u);
  struct Case {
    std::vector<std::string> installed;
    std::vector<std::string> containers;  // each in provider 1: its --keys
    std::string fill, prepare, count;     // result and code, as the page prints them
  };
  const Case cases[] = {
      {{}, {}, "0 6", "0 6", "0 6"},
      {{"1"}, {"both"}, "1 6", "1 6", "1 6"},
      {{"1", "2", "3", "4", "5"}, {"both"}, "1 6", "1 6", "1 6"},
      {{"1", "2", "3", "4", "6"}, {"both"}, "1 0", "1 0", "1 0"},
      {{"1", "2", "3", "4", "6"}, {"both", "signature"}, "1 12", "1 12", "2 0"},
  };
  for (const Case& c : cases) {
    ++capiFolder_;
    std::string setting = "providers";
    for (const std::string& number : c.installed) {
      setting += " " + number;
      dovel::testprocess::Result r = capi({"install-provider", providers[number]});
      ASSERT_EQ(r.status, 0) << r.output;
    }
    for (size_t i = 0; i < c.containers.size(); ++i) {
      setting += ", a container with " + c.containers[i];
      dovel::testprocess::Result r =
          capi({"create-container", "--provider", providers["1"], "--container",
                "c" + std::to_string(i), "--keys", c.containers[i]});
      ASSERT_EQ(r.status, 0) << r.output;
    }
    dovel::testprocess::Result r = page(
        "console.log(plugin.cspFillStore() + ' ' + plugin.cspErrorCode);"
        "console.log(plugin.cspPrepareStore() + ' ' + plugin.cspErrorCode);"
        "console.log(plugin.cspKeyContainerCount + ' ' + plugin.cspErrorCode);");
    ASSERT_EQ(r.status, 0) << r.output << r.err;
    EXPECT_EQ(r.output, c.fill + "\n" + c.prepare + "\n" + c.count + "\n") << setting;
  }
}

// The code tables a page can include (examples/dovel-codes.js), read by a page as a browser
// would, hold exactly the reference's two tables of codes, and those are exactly the codes the
// plug-in sets (its token and provider code lists).
TEST_F(Reference, IncludedCodeTablesEqualTheReferenceAndThePlugin) {
  const std::string text = reference();
  using Codes = std::map<int, std::string>;
  auto referenceTable = [&](const std::string& section) {
    Codes codes;
    const std::string from = text.substr(text.find(section));
    for (const auto& row : table(from, "| code | meaning | what to do |")) {
      std::string meaning = row.at(1);
      meaning.erase(std::remove(meaning.begin(), meaning.end(), '`'), meaning.end());
      static const std::regex number("[0-9]+");
      for (std::sregex_iterator n(row.at(0).begin(), row.at(0).end(), number), end; n != end; ++n)
        codes[std::stoi(n->str())] = meaning;
    }
    return codes;
  };
  auto pluginCodes = [](const std::string& header) {
    std::set<int> codes;
    const std::string source = dovel::testfiles::readFile(dovel::testpaths::sourceDir() + header);
    const size_t begin = source.find("namespace code {");
    const std::string block = source.substr(begin, source.find("}", begin) - begin);
    static const std::regex constant(R"(constexpr int32_t \w+ = ([0-9]+);)");
    for (std::sregex_iterator c(block.begin(), block.end(), constant), end; c != end; ++c)
      codes.insert(std::stoi((*c)[1]));
    return codes;
  };
  dovel::testfiles::writeFile(
      dir_ + "/codes.html",
      "<script src=\"dovel-codes.js\"></script>\n<script>\n"
      "['token', 'provider'].forEach(function (family) {\n"
      "  for (var code in dovelCodes[family])\n"
      "    console.log(family + ' ' + code + ' ' + dovelCodes[family][code]);\n"
      "});\n</script>\n");
  std::filesystem::copy_file(dovel::testpaths::outDir() + "/examples/dovel-codes.js",
                             dir_ + "/dovel-codes.js");
  dovel::testprocess::Options options;
  options.stderrTo = dovel::testprocess::Stderr::separate;
  dovel::testprocess::Result r = dovel::testprocess::run(
      {dovel::testpaths::outDir() + "/dovel-page", dir_ + "/codes.html"}, options);
  ASSERT_EQ(r.status, 0) << r.output << r.err;
  std::map<std::string, Codes> included;
  std::istringstream lines(r.output);
  for (std::string family, code, meaning; lines >> family >> code && std::getline(lines, meaning);)
    included[family][std::stoi(code)] = meaning.substr(1);

  const Codes token = referenceTable("## Token error codes"),
              provider = referenceTable("## Provider error codes");
  EXPECT_EQ(included["token"], token);
  EXPECT_EQ(included["provider"], provider);
  std::set<int> tokenCodes, providerCodes;
  for (const auto& [code, meaning] : token) tokenCodes.insert(code);
  for (const auto& [code, meaning] : provider) providerCodes.insert(code);
  EXPECT_EQ(tokenCodes, pluginCodes("/plugin/token/token_api.h"));
  EXPECT_EQ(providerCodes, pluginCodes("/plugin/csp/csp_codes.h"));
}

// The reference's way to check a hash-and-sign result with openssl, run as written on each road:
// the element its table names verifies with the certificate's key, the other signature does not.
TEST_F(Reference, HashAndSignElementsVerifyAsItSays) {
  const std::string text = reference();
  const std::string section = text.substr(text.find("## Hashing needs a key"));
  std::string commands;
  std::istringstream lines(section.substr(0, section.find("\n## ", 1)));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("    openssl ", 0) == 0) commands += line.substr(4) + "\n";
  ASSERT_NE(commands, "");
  std::map<std::string, int> element;  // by name
  for (const auto& row : table(section, "| names | element a verifier takes |"))
    for (const std::string& name : quoted(row.at(0)))
      element[name] = std::stoi(row.at(1).substr(1));

  const std::string keys = dir_ + "/keys";
  dovel::testprocess::Options setup;
  setup.env = {"TMPDIR=" + dir_, "DOVEL_TOKEN_DIR=" + dir_ + "/tokens",
               "DOVEL_CAPI_HOME=" + capiHome(), "DOVEL_ANSWERS=" + dir_ + "/answers"};
  dovel::testprocess::Result made = dovel::testprocess::run(
      {"/bin/bash", dovel::testpaths::sourceDir() + "/tests/plugin/make_keys.sh",
       dovel::testpaths::outDir(), keys},
      setup);
  ASSERT_EQ(made.status, 0) << made.output;
  dovel::testfiles::writeFile(dir_ + "/answers", "certificate 1\n");
  // Each road's result and certificate, one Base64 text a line.
  struct Road {
    const char* name;
    std::string call, certificate;
  } roads[] = {
      {"zlgHashSignData", "plugin.zlgHashSignData(1, '1', '12345678', 'Hello')",
       "plugin.zlgGetCertificate(1, '1', '')"},
      {"cspHashSignDataById", "plugin.cspHashSignDataById(1, 'page-user', '', 'Hello')",
       "plugin.cspGetCertificateById(1, 'page-user')"},
      {"cspHashSignData", "plugin.cspHashSignData('Hello')", "plugin.cspCertificate"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_TRUE(element.count(road.name)) << road.name << " is not in the table";
    dovel::testprocess::Result r =
        page("var r = " + road.call + "; console.log(r.join('\\n')); console.log(" +
             road.certificate + ");");
    ASSERT_EQ(r.status, 0) << r.output << r.err;
    std::vector<std::string> texts;
    std::istringstream out(r.output);
    for (std::string line; std::getline(out, line);) texts.push_back(line);
    ASSERT_EQ(texts.size(), 4u) << r.output << r.err;
    auto decode = [&](const std::string& base64, const std::string& name) {
      dovel::testfiles::writeFile(dir_ + "/b64", base64 + "\n");
      dovel::testprocess::Options into;
      into.outputFile = dir_ + "/" + name;
      ASSERT_EQ(dovel::testprocess::run({"base64", "-d", dir_ + "/b64"}, into).status, 0);
    };
    dovel::testfiles::writeFile(dir_ + "/data.bin", std::string("H\0e\0l\0l\0o\0", 10));
    decode(texts[0], "hash.bin");
    decode(texts[3], "cert.der");
    for (int k : {1, 2}) {
      decode(texts[size_t(k)], "sig.bin");
      dovel::testprocess::Result checked = dovel::testprocess::run(
          {"/bin/bash", "-euo", "pipefail", "-c", "cd \"$0\"\n" + commands, dir_});
      EXPECT_EQ(checked.status == 0, k == element[road.name])
          << "element [" << k << "]: " << checked.output;
    }
  }
}

// Whether the bytes are UTF-8 (every sequence whole and shortest).
bool isUtf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const size_t length = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (length == 0 || i + length > bytes.size() || (length == 2 && c < 0xC2)) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// The README's list of the log lines written in UTF-8, against the log: every name that logs is
// called with Cyrillic arguments (a key id, a container, names, data and a file name) on a token
// and a provider whose certificates have Cyrillic names, and each line of the log holding other
// bytes than ASCII is sorted into UTF-8 or the code page. The UTF-8 lines are exactly those the
// README lists, by the text that introduces them and the names that write them; a Cyrillic
// pattern in UTF-8 finds only them, given in the code page it finds the others, and the page's
// own copy of the log (GetLogBuffer) shows them garbled.
TEST_F(Reference, LogLinesInUtf8AreThoseTheReadmeLists) {
  const std::string out = dovel::testpaths::outDir();
  dovel::testprocess::Options setup;
  setup.env = {"TMPDIR=" + dir_, "DOVEL_TOKEN_DIR=" + dir_ + "/tokens",
               "DOVEL_CAPI_HOME=" + capiHome(), "DOVEL_ANSWERS=" + dir_ + "/answers", "OUT=" + out};
  auto shell = [&](const std::string& script) {
    dovel::testprocess::Result r = dovel::testprocess::run(
        {"/bin/bash", "-euo", "pipefail", "-c", "cd \"$0\"\n" + script, dir_}, setup);
    EXPECT_EQ(r.status, 0) << script << "\n" << r.output;
    return r.output;
  };
  shell(R"(printf '87654321\n' > so.pin; printf '1234\n' > user.pin; chmod 600 so.pin user.pin
"$OUT/dovel-token" --module rtPKCS11ZMR init --label "Токен" --so-pin-file so.pin --pin-file user.pin
openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -keyout ca.key \
  -out ca.pem -subj "/CN=Мой центр" -utf8 -days 30 2>/dev/null
P="Halvark GOST R 34.10-2001 Cryptographic Service Provider"
"$OUT/dovel-capi" install-provider "$P"
"$OUT/dovel-capi" create-container --provider "$P" --container "контейнер" --keys both \
  --subject "CN=Иван Петров, O=Ромашка" --store
echo "Файл" > документ.txt)");
  dovel::testprocess::Result request = page(
      "console.log(plugin.zlgGenKeyCSRById(1, 'ключ', '1234', 'CN=Иван Петров,O=Ромашка', 1));");
  dovel::testfiles::writeFile(dir_ + "/request.b64", request.output);
  const std::string certificate = shell(R"(base64 -d request.b64 > request.der
openssl x509 -engine gost -req -inform DER -in request.der -CA ca.pem -CAkey ca.key -set_serial 1 \
  -days 30 -outform DER -out user.der 2>/dev/null
base64 -w0 user.der)");
  dovel::testfiles::writeFile(dir_ + "/Dovel.log", "");

  // Every documented name, the certificate stored first and the ones that remove something last,
  // each given its arguments by name.
  static const std::regex heading(R"(^### `([A-Za-z0-9]+)(\(([^)]*)\))?` → )");
  static const std::regex argument(R"(([A-Za-z]+): [a-z0-9]+)");
  const std::set<std::string> last = {"zlgDelCertificate", "zlgDelKey", "cspDeleteKeyById",
                                      "cspClearStore"};
  // Not these: they write no line, or (the log's own copy) are called around the others.
  const std::set<std::string> notCalled = {"echo",
                                           "testEvent",
                                           "cmdLaunch",
                                           "selectFile",
                                           "StartStoreLogInBuffer",
                                           "StopStoreLogInBuffer",
                                           "GetLogBuffer"};
  std::string firstCalls, calls, finalCalls, answers;
  std::istringstream lines(reference());
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.rfind("## The kit's own names", 0) == 0) break;
    if (!std::regex_search(line, m, heading) || notCalled.count(m[1])) continue;
    std::string call = "plugin." + m[1].str();
    if (m[2].matched) {
      std::string args;
      const std::string list = m[3];
      for (std::sregex_iterator a(list.begin(), list.end(), argument), end; a != end; ++a)
        args += std::string(args.empty() ? "" : ", ") + "values." + (*a)[1].str();
      call += "(" + args + ")";
    }
    (m[1] == "zlgPutCertificate" ? firstCalls
     : last.count(m[1])          ? finalCalls
                                 : calls) +=
        "show(" + jsString(m[1]) + ", function () { return " + call + "; });\n";
    answers += "certificate 1\n";
  }
  dovel::testfiles::writeFile(dir_ + "/answers", answers);
  dovel::testprocess::Result r = page(
      "var values = {slot: 1, id: 'ключ', pin: '1234', newPin: '1234', data: 'Привет, мир',\n"
      "  fileName: " +
      jsString(dir_ + "/документ.txt") +
      ", detached: 0,\n"
      "  subjectDN: 'CN=Пётр Иванов,O=Ромашка', usageType: 1, certificate: " +
      jsString(certificate) +
      ",\n"
      "  cspNumber: 1, container: 'контейнер', fio: 'Иванов Иван', unused: 'три', rest: 'ещё'};\n"
      "function show(name, call) { call(); console.log(name + ' ' + plugin.zlgErrorCode + ' ' + "
      "plugin.cspErrorCode); }\n"
      "plugin.StartStoreLogInBuffer();\n" +
      firstCalls + calls + finalCalls +
      "plugin.GetLogBuffer().forEach(function (line) {\n"
      "  if (line.indexOf('Иван') >= 0) console.log('BUFFER ' + line.replace(/\\n$/, ''));\n"
      "});\n");
  ASSERT_EQ(r.status, 0) << r.output << r.err;

  // The log's non-ASCII lines: UTF-8 ones by (writer, the text that introduces them).
  const std::string log = dovel::testfiles::readFile(dir_ + "/Dovel.log");
  std::set<std::pair<std::string, std::string>> utf8Lines;
  std::vector<std::string> codePageLines, utf8Texts;
  std::string body, previous;
  std::istringstream logLines(log);
  for (std::string line; std::getline(logLines, line);
       previous = line.size() > 35 ? line.substr(35) : "") {
    const std::string text = line.size() > 35 ? line.substr(35) : line;  // after the time and level
    const size_t banner = text.find("-[Dovel]");
    if (banner != std::string::npos)
      body = text.substr(banner + 8, text.find(" v", banner) - banner - 8);
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) continue;
    if (!isUtf8(text)) {
      codePageLines.push_back(line);
      continue;
    }
    utf8Texts.push_back(line);
    size_t cut = 0;
    while (cut < text.size() && (text[cut] & 0x80) == 0) ++cut;
    // The text that introduces it: up to its first ": " before the first byte of another kind.
    const size_t colon = text.substr(0, cut).find(": ");
    const std::string introduced = colon == std::string::npos ? "" : text.substr(0, colon + 1);
    utf8Lines.insert({body, introduced.empty() ? "after " + previous : introduced});
  }
  ASSERT_FALSE(codePageLines.empty());

  // The README's list: each item's first backticked text introduces its lines ("the line after"
  // one: the line that follows it), the other backticked texts name the writers.
  const std::string readme =
      dovel::testfiles::readFile(dovel::testpaths::sourceDir() + "/README.md");
  const size_t from = readme.find("The log is written in the Windows-1251 code page");
  ASSERT_NE(from, std::string::npos);
  std::set<std::pair<std::string, std::string>> listed;
  std::istringstream items(readme.substr(from, readme.find("\n\nSo ", from) - from));
  std::string item, all;
  for (std::string line; std::getline(items, line);)
    all += line.rfind("- ", 0) == 0 ? "\n" + line : " " + line;
  std::istringstream bullets(all);
  while (std::getline(bullets, item)) {
    if (item.rfind("- ", 0) != 0) continue;
    std::vector<std::string> texts = quoted(static_cast<const std::string&>(item));
    ASSERT_GE(texts.size(), 2u) << item;
    const std::string introduced =
        (item.rfind("- the line after ", 0) == 0 ? "after " : "") + texts[0];
    for (size_t k = 1; k < texts.size(); ++k) listed.insert({texts[k], introduced});
  }
  EXPECT_EQ(utf8Lines, listed) << ::testing::PrintToString(utf8Texts) << r.output;

  // grep with the pattern in UTF-8 and in the code page, and the page's copy of the log.
  const std::string grepped = shell("grep -a 'Иван' Dovel.log || true");
  const std::string grepped1251 =
      shell("grep -a \"$(printf 'Иван' | iconv -t CP1251)\" Dovel.log || true");
  size_t utf8Found = 0, codePageFound = 0;
  for (const std::string& l : utf8Texts) utf8Found += l.find("Иван") != std::string::npos;
  std::istringstream found(grepped);
  size_t foundCount = 0;
  for (std::string l; std::getline(found, l); ++foundCount) EXPECT_TRUE(isUtf8(l)) << l;
  EXPECT_EQ(foundCount, utf8Found);
  EXPECT_GT(foundCount, 0u);
  std::istringstream found1251(grepped1251);
  for (std::string l; std::getline(found1251, l); ++codePageFound) EXPECT_FALSE(isUtf8(l)) << l;
  EXPECT_GT(codePageFound, 0u);
  // In the page's copy only the code page's lines read "Иван"; the UTF-8 ones come garbled.
  EXPECT_NE(r.output.find("BUFFER "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Certificate info (UTF8)"), std::string::npos) << r.output;
}

// The reference's complete page on a token whose certificate's common name holds "::" and a line
// break: the key's line names it whole, on one line, by its id.
TEST_F(Reference, CompletePagePrintsANameWithALineBreakOnItsLine) {
  dovel::testprocess::Options setup;
  setup.env = {"TMPDIR=" + dir_, "DOVEL_TOKEN_DIR=" + dir_ + "/tokens",
               "OUT=" + dovel::testpaths::outDir()};
  dovel::testprocess::Result made =
      dovel::testprocess::run({"/bin/bash", "-euo", "pipefail", "-c", R"(cd "$0"
printf '87654321\n' > so.pin; printf '1234\n' > user.pin; chmod 600 so.pin user.pin
T="$OUT/dovel-token --module rtPKCS11ZMR"
$T init --label Page --so-pin-file so.pin --pin-file user.pin
$T keygen --id 1 --pin-file user.pin
$T request --id 1 --subject "CN=A::B
C,O=Dovel" --out user.req --pin-file user.pin
openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -keyout ca.key \
  -out ca.pem -subj "/CN=CA" -days 30 2>/dev/null
openssl x509 -engine gost -req -inform DER -in user.req -CA ca.pem -CAkey ca.key -set_serial 1 \
  -days 30 -out user.pem 2>/dev/null
$T import-cert --id 1 --file user.pem --pin-file user.pin
cp "$OUT/examples/page.html" "$OUT/examples/dovel-codes.js" .)",
                               dir_},
                              setup);
  ASSERT_EQ(made.status, 0) << made.output;
  dovel::testprocess::Options options;
  options.env = setup.env;
  options.stderrTo = dovel::testprocess::Stderr::separate;
  dovel::testprocess::Result r = dovel::testprocess::run(
      {dovel::testpaths::outDir() + "/dovel-page", dir_ + "/page.html"}, options);
  ASSERT_EQ(r.status, 0) << r.output << r.err;
  EXPECT_NE(r.output.find("\nkey \"1\": \"A::B\\nC\", subject \"O=Dovel,CN=A::B\\\\0AC\"\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("\nC"), std::string::npos) << r.output;
}

}  // namespace
