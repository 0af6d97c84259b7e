// dovel-page end to end with a test plug-in on the kit: calls of every arity, properties,
// refusals as script exceptions, events, arrays, two instances, the end of the page, and bad
// input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>
#include "test_files.h"
#include "test_paths.h"
#include "test_process.h"

namespace {

using Outcome = dovel::testprocess::Result;

// Each test runs dovel-page as a child process and checks its exit status, stdout and stderr. A
// scratch directory per test holds the pages and serves as TMPDIR.
class DovelPage : public ::testing::Test {
 protected:
  // Removing the scratch directory must succeed, so a test that leaves unremovable files fails
  // here.
  void TearDown() override { ASSERT_TRUE(scratch_.remove()); }

  // Returns the full path, which is used as the page argument or as a script beside a page.
  std::string writePage(const std::string& name, const std::string& content) {
    const std::string path = scratch_.file(name);
    dovel::testfiles::writeFile(path, content);
    return path;
  }

  // dovel-page with the test plug-in, unless the arguments name another.
  Outcome run(std::vector<std::string> args, bool withPlugin = true,
              const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {dovel::testpaths::outDir() + "/dovel-page"};
    // Tests that pass their own --plugin set withPlugin to false, so the test plug-in is not given
    // as well.
    if (withPlugin) {
      all.push_back("--plugin");
      all.push_back(dovel::testpaths::programDir() + "/npDovelTest.so");
    }
    all.insert(all.end(), args.begin(), args.end());
    dovel::testprocess::Options options;
    // TMPDIR points into the scratch directory, and the test's extra variables follow it.
    options.env = {"TMPDIR=" + dir_};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.stderrTo = dovel::testprocess::Stderr::separate;
    Outcome result = dovel::testprocess::run(all, options);
    // A death by signal becomes 128 plus the signal, as shells report it, so it never passes as
    // status 0.
    if (result.signal != 0) result.status = 128 + result.signal;
    return result;
  }

  Outcome eval(const std::string& code) { return run({"-e", code}); }

  dovel::testfiles::ScratchDir scratch_{"dovel-page-test"};
  // Declared after scratch_ because it is initialized from it; members are initialized in
  // declaration order.
  const std::string dir_ = scratch_.path();
};

TEST_F(DovelPage, MethodsOfEachArity) {
  // Arguments are converted as the kit converts them: keyCount parses ' 7 ' as 7, truncates 2.9 to
  // 2 and -2.9 to -2, and takes true as 1; upper turns true and 12 into text; an object handed in
  // and back is the same object.
  Outcome r = eval(R"(
    plugin.none(1, 2, 3);
    console.log(plugin.count(), plugin.count('ignored'));
    console.log(plugin.echo('text'), plugin.echo(2.5), plugin.echo(null), plugin.echo(),
                plugin.echo(true));
    console.log(plugin.keyCount(' 7 '), plugin.keyCount(2.9), plugin.keyCount(-2.9),
                plugin.keyCount(true));
    console.log(plugin.upper('abc\u0416'), plugin.upper(true), plugin.upper(12));
    console.log(plugin.bytes('\u0416').join(','));
    console.log(plugin.pair(5, 1), plugin.three(1, 'id', 'pin'));
    console.log(plugin.four(1, 'a', 'b', 'c').join('|'));
    console.log(plugin.five(1, 'a', 'b', 'c', 2));
    console.log(plugin.put(1, 'i', 'p', 'c'), plugin.put(1, 'i', 'p', 'c', null, 2, 'x'));
    var o = {k: 1};
    console.log(plugin.echo(o) === o, plugin.echo(plugin) === plugin);
  )");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output,
            "2 3\n"
            "text 2.5 null undefined true\n"
            "7 2 -2 1\n"
            "ABC\xd0\x96 TRUE 12\n"
            "2,\xd0\x96\n"
            "5/1 1:id:pin\n"
            "1|a|b|c\n"
            "1abc2\n"
            "0 3\n"
            "true true\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(DovelPage, RefusalsAreScriptExceptionsWithTheExactText) {
  // Each refusal becomes a catchable script exception whose message is compared byte for byte.
  // 4294967296 is 2^32, outside the int32_t range, so it arrives as a double.
  Outcome r = eval(R"(
    function attempt(f) { try { f(); return 'accepted'; } catch (e) { return e.message; } }
    console.log(attempt(function () { plugin.keyCount(); }));
    console.log(attempt(function () { plugin.keyCount(1, 2); }));
    console.log(attempt(function () { plugin.echo(1, 2); }));
    console.log(attempt(function () { plugin.three(1, 'id'); }));
    console.log(attempt(function () { plugin.put(1, 'id', 'pin'); }));
    console.log(attempt(function () { plugin.keyCount('letters'); }));
    console.log(attempt(function () { plugin.pair(null, 'letters'); }));
    console.log(attempt(function () { plugin.three(1, 'id', undefined); }));
    console.log(attempt(function () { plugin.keyCount(4294967296); }));
    console.log(attempt(function () { plugin.fail('member says no'); }));
    console.log(plugin.calls);
  )");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output,
            "Error: Argument 1is not optional.\n"
            "Too many arguments, expected 1.\n"
            "Too many arguments, expected 1.\n"
            "Error: Argument 3is not optional.\n"
            "Error: Argument 4is not optional.\n"
            "Invalid argument conversion from std::string to int32_t at index 1\n"
            "Invalid argument conversion from std::string to int32_t at index 2\n"
            "Invalid argument conversion from undefined to std::u16string at index 3\n"
            "Invalid argument conversion from double to int32_t at index 1\n"
            "member says no\n"
            "0\n");
}

// A result that ends in half a surrogate pair, or holds a stray half, reaches the page whole,
// with U+FFFD for the half.
TEST_F(DovelPage, LoneSurrogatesInAResultBecomeReplacementCharacters) {
  // Trace: smiles is 'AB' plus 150 pairs, 302 units; cutting at 249 keeps 'AB', 123 pairs and one
  // high half, which becomes U+FFFD. letters is 248 'a', one pair and 'b', 251 units; cutting at
  // 249 ends inside the pair, and 251 keeps everything.
  Outcome r = eval(R"(
    var smiles = 'AB' + new Array(151).join('\ud83d\ude00');
    var letters = new Array(249).join('a') + '\ud83d\ude00b';
    console.log(plugin.cut(smiles, 249) === 'AB' + new Array(124).join('\ud83d\ude00') + '\ufffd');
    console.log(plugin.cut(letters, 249) === new Array(249).join('a') + '\ufffd');
    console.log(plugin.cut(letters, 251) === letters, plugin.cut('\ud83d\ude00x', 1) === '\ufffd');
  )");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output, "true\ntrue\ntrue true\n");
}

// Memory the browser refuses on the way between the engine and the plug-in ends that call with
// a script exception; the page goes on. Here NPN_MemAlloc grants no block above 64 KiB.
TEST_F(DovelPage, MemoryRefusedOnTheWayIsAScriptException) {
  // With the 64 KiB limit, the 70000-unit string and three 30000-unit strings passed together are
  // refused with an exception, and 10000 keys come back as an empty result. A single 30000-unit
  // string still passes afterwards.
  Outcome r = run({"-e", R"(
    function attempt(f) { try { return String(f()); } catch (e) { return 'threw'; } }
    var big = new Array(70001).join('x'), third = big.slice(0, 30000);
    var many = {};
    for (var i = 0; i < 10000; ++i) many['k' + i] = i;
    console.log(attempt(function () { return plugin.upper(big).length; }));
    console.log(attempt(function () { return plugin.five(1, third, third, third, 2).length; }));
    console.log(attempt(function () { return plugin.keys(many); }) === '');
    console.log(plugin.upper(third).length, plugin.keys({a: 1, b: 2}));
  )"},
                  true, {"DOVEL_PAGE_MEMALLOC_LIMIT=65536"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output, "threw\nthrew\ntrue\n30000 a,b\n");
}

// Values cross as a browser's bridge passes them: a Symbol is refused, and a numeric key, which
// the engine hands over as a number, names the property its String() form names.
TEST_F(DovelPage, SymbolsAreRefusedAndNumericKeysAreNames) {
  // A numeric key reads the same property as its string form: plugin[1] and plugin['1'] both give
  // 'item 1'. Reading with 1.5, -1 or a Symbol key gives undefined, and assigning a numeric
  // property that does not exist throws.
  Outcome r = eval(R"(
    function attempt(f) {
      try { return String(f()); } catch (e) { return e.name + ': ' + e.message; }
    }
    console.log(attempt(function () { return plugin.upper(Symbol('s')); }));
    console.log(attempt(function () { return plugin.echo(Symbol.iterator); }));
    console.log(attempt(function () {
      return plugin.keys(new Proxy({}, {ownKeys: function () { return [1, 2]; }}));
    }) === '');
    console.log(plugin[1], plugin['1'], 1 in plugin, 3 in plugin, plugin[1.5], plugin[-1],
                plugin[Symbol('s')]);
    console.log(attempt(function () { plugin[5] = 1; }));
  )");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output,
            "TypeError: A Symbol cannot be handed to the plug-in\n"
            "TypeError: A Symbol cannot be handed to the plug-in\n"
            "true\n"
            "item 1 item 1 true false undefined undefined undefined\n"
            "Error: No such property: 5\n");
}

TEST_F(DovelPage, PropertiesReadAndAssignmentsIgnored) {
  // Assigning to version leaves it unchanged and raises nothing; String(plugin) gives the kit's
  // fixed text.
  Outcome r = eval(R"(
    console.log(plugin.version, typeof plugin.version);
    plugin.version = 'changed';
    console.log(plugin.version);
    plugin.count(); plugin.count();
    console.log(plugin.calls, plugin.serials.join(''), plugin.valid, String(plugin));
    console.log('version' in plugin, 'nothing' in plugin, typeof plugin.nothing);
  )");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output,
            "1.0.12 string\n"
            "1.0.12\n"
            "2 abc true <JSAPI-Auto Javascript Object>\n"
            "true false undefined\n");
}

TEST_F(DovelPage, EventHandlersReceiveTheEvent) {
  // The on-property handler runs before the listener for the same event; after onfired is set to
  // null, only the listener sees the second event.
  Outcome r = eval(R"(
    var seen = [];
    plugin.addEventListener('fired', function (x, flag, one) {
      seen.push('listener ' + x + ' ' + flag + ' ' + one);
    });
    plugin.onfired = function (x, flag, one) {
      seen.push('property ' + x + ' ' + flag + ' ' + one);
    };
    console.log(plugin.testEvent('first') === undefined);
    plugin.onfired = null;
    plugin.testEvent(42);
    console.log(seen.join('\n'));
    console.log(plugin.call(function (a, b) { return a + ' ' + b; }));
  )");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output,
            "true\n"
            "property first true 1\n"
            "listener first true 1\n"
            "listener 42 true 1\n"
            "from plug-in 7\n");
}

TEST_F(DovelPage, ArraysBothWays) {
  // A returned list is a real script Array, and the plug-in reads the size of script arrays handed
  // to it.
  Outcome r = eval(R"(
    var list = plugin.letters();
    console.log(Array.isArray(list), list.length, list[0], list.join('-'),
                list.map(function (s) { return s + s; }).join());
    console.log(plugin.repeat(5).length, plugin.size([1, 2, 3, 4]), plugin.size(list));
    var same = [1, 'x'];
    console.log(plugin.echo(same) === same);
  )");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output, "true 3 a a-b-c aa,bb,cc\n5 4 3\ntrue\n");
}

TEST_F(DovelPage, PageWithTwoInstancesAlertsAndNoLeak) {
  // The head script already finds the object, so elements exist before any script runs. The two
  // elements are separate instances with their own call counts, and both kinds of alert go to
  // stderr.
  const std::string page = writePage("two.html", R"(<!DOCTYPE html>
<html><head><title>two</title>
<script>var early = document.getElementById('first');</script>
</head><body>
<div id="note">note</div>
<object id="first" type="application/x-dovel" width="10" height="10"
        ><param name="mode" value="x"></object>
<embed id="second" type="application/x-dovel">
<script>
  var a = document.getElementById('first'), b = document.getElementById('second');
  a.count(); a.count();
  console.log(a === b, a.calls, b.calls, early === a);
  console.log(document.getElementById('note').tagName, document.getElementById('missing'));
  window.alert('from page');
  b.showAlert('from plug-in \u0416');
</script>
</body></html>
)");
  Outcome r = run({page});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output, "false 2 0 true\nDIV null\n");
  EXPECT_EQ(r.err, "alert: from page\nalert: from plug-in \xd0\x96\n");
}

TEST_F(DovelPage, ScriptErrorsGiveANonZeroStatusAndLaterScriptsRun) {
  // A failing script is reported on stderr and later scripts still run; any script error makes the
  // exit status 1.
  const std::string page = writePage("error.html", R"(<html><body>
<object id="p" type="application/x-dovel"></object>
<script>console.log('one'); p.keyCount();</script>
<script>console.log('two'); undefinedFunction();</script>
<script>console.log('three');</script>
</body></html>
)");
  Outcome r = run({page});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
  EXPECT_NE(r.err.find("Error: Argument 1is not optional."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("undefinedFunction"), std::string::npos) << r.err;

  // A syntax error and an uncaught throw in -e code also give status 1.
  Outcome syntax = eval("this is not javascript");
  EXPECT_EQ(syntax.status, 1);
  EXPECT_NE(syntax.err.find("SyntaxError"), std::string::npos) << syntax.err;

  Outcome thrown = eval("throw new Error('page gave up')");
  EXPECT_EQ(thrown.status, 1);
  EXPECT_NE(thrown.err.find("page gave up"), std::string::npos) << thrown.err;
}

TEST_F(DovelPage, LeakedReferencesAreReported) {
  // An object still referenced after every instance has ended is counted on stderr and fails the
  // run with status 1; the page's output is kept.
  Outcome r = eval("plugin.leak({}); console.log('done')");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "done\n");
  EXPECT_EQ(r.err, "dovel-page: 1 NPObject(s) still referenced after every instance ended\n");
}

// A page can keep a plug-in object, or one of its methods, past the end of the page, into a
// finalizer that runs as the engine goes away: by then the plug-in has let go of the object, and
// every use of it is a script exception, as in a browser. Both the test plug-in and npDovel.so.
TEST_F(DovelPage, APluginObjectThatIsGoneAnswersWithAScriptException) {
  // The test runs once with the test plug-in and once with npDovel.so, which exposes different
  // methods, so the method read into m differs.
  const struct {
    bool testPlugin;
    const char* method;
  } cases[] = {{true, "count"}, {false, "genUuid"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // keep, assigned without var, is a global that holds o until the engine goes away, so the
    // finalizer runs after the plug-in has released its object, and each of the seven uses reports
    // the same text.
    Outcome r = run({"-e", std::string("var h = plugin, m = plugin.") + c.method + R"(, o = {};
      Duktape.fin(o, function () {
        function attempt(f) { try { f(); return 'accepted'; } catch (e) { return e.message; } }
        console.log([attempt(function () { return h.version; }),
                     attempt(function () { return h.)" +
                               c.method + R"((); }),
                     attempt(function () { return m(); }),
                     attempt(function () { h.version = 1; }),
                     attempt(function () { return 'version' in h; }),
                     attempt(function () { delete h.version; }),
                     attempt(function () { return Object.keys(h); })].join('|'));
      });
      keep = o;
      console.log(h.version, typeof m());)"},
                    c.testPlugin);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string gone = "The plug-in object is gone";
    // Before teardown, version reads 1.0.12 in both cases; m() gives a number from the test
    // plug-in's count and a string from genUuid.
    EXPECT_EQ(r.output, "1.0.12 " + std::string(c.testPlugin ? "number" : "string") + "\n" + gone +
                            "|" + gone + "|" + gone + "|" + gone + "|" + gone + "|" + gone + "|" +
                            gone + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DovelPage, ManyCallsInALoop) {
  // Trace: keyCount(i % 10) sums 0 to 9, which is 45, over 2000 rounds for 90000; letters().length
  // adds 3 per round for 60000; the total is 150000.
  Outcome r = eval(R"(
    var total = 0;
    for (var i = 0; i < 20000; ++i) total += plugin.keyCount(i % 10) + plugin.letters().length;
    console.log(total);
  )");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output, "150000\n");
}

TEST_F(DovelPage, BadInput) {
  // Usage errors exit with 2 and runtime failures with 1. /bin/true exists but is not a plug-in,
  // and an absolute script src is refused as not beside the page.
  struct Case {
    std::vector<std::string> args;
    bool withPlugin;
    int status;
    std::string stderrHas;
  } cases[] = {
      {{"--nothing"}, true, 2, "unknown option '--nothing'"},
      {{"-x"}, true, 2, "unknown option '-x'"},
      {{"-e"}, true, 2, "option '-e' needs a value"},
      {{"--plugin"}, false, 2, "option '--plugin' needs a value"},
      {{}, true, 2, "give a page or -e CODE"},
      {{dir_ + "/missing.html"},
       true,
       1,
       "cannot read page " + dir_ + "/missing.html: No such file or directory"},
      {{dir_}, true, 1, "cannot read page " + dir_ + ": Is a directory"},
      {{writePage("nosrc.html", "<html><body><script src=\"none.js\"></script></body></html>")},
       true,
       1,
       "nosrc.html:1: cannot read script \"none.js\": No such file or directory"},
      {{"--plugin", dir_ + "/missing.so", "-e", "1"}, false, 1, "cannot load the plug-in"},
      {{"--plugin", "/bin/true", "-e", "1"}, false, 1, "cannot load the plug-in"},
      {{writePage("empty.html", "  \n")}, true, 1, "the page is empty"},
      {{writePage("broken.html", "<html><body><div><p>text</div></span></body></html>")},
       true,
       1,
       "malformed page"},
      {{writePage("binary.html", std::string("<html>\0\x01", 8))}, true, 1, "NUL bytes"},
      {{writePage("src.html", "<html><body><script src=\"/etc/passwd\"></script></body></html>")},
       true,
       1,
       "is not a file beside the page"},
  };
  for (const Case& c : cases) {
    // Each case is traced by its first argument, and an empty argument list shows as (none).
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome r = run(c.args, c.withPlugin);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    // rfind from position 0 checks the prefix: it gives 0 only when stderr starts with
    // "dovel-page: ".
    EXPECT_EQ(r.err.rfind("dovel-page: ", 0), 0u) << r.err;
  }
  // --help prints its usage text to stdout and exits with 0, with nothing on stderr.
  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("-e, --eval CODE"), std::string::npos);
  EXPECT_NE(help.output.find("PAGE.html"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST_F(DovelPage, ScriptFileBesideThePage) {
  // Trace: keyCount(21) gives 21 and twice doubles it to 42; the text/template script is not run,
  // so nothing else prints.
  writePage("lib.js", "function twice(x) { return plugin.keyCount(x) * 2; }\n");
  const std::string page = writePage("src.html", R"(<html><body>
<object id="plugin" type="application/x-dovel"></object>
<script src="lib.js"></script>
<script type="text/template">not run</script>
<script>console.log(twice(21));</script>
</body></html>)");
  Outcome r = run({page});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output, "42\n");
}

}  // namespace

// The object's names can be explored: for...in and Object.keys list every registered method and
// property and the kit's own names, once each, and the names still lead to the plug-in.
TEST_F(DovelPage, ForInAndObjectKeysListTheObjectsNames) {
  // Every name appears once, and Object.keys gives the same sorted list because seen was sorted in
  // place. The names still reach the plug-in afterwards.
  Outcome r = eval(R"(
    var seen = [];
    for (var name in plugin) seen.push(name);
    console.log(seen.sort().join(' '));
    console.log(Object.keys(plugin).sort().join(' ') === seen.join(' '));
    console.log(plugin.version, plugin.five(1, 'a', 'b', 'c', 2));
  )");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.output,
            "addEventListener bytes call calls count cut echo fail five four getAttribute keyCount "
            "keys leak letters none "
            "pair put repeat serials setAttribute showAlert size testEvent three toString upper "
            "valid value version\n"
            "true\n"
            "1.0.12 1abc2\n");
}
