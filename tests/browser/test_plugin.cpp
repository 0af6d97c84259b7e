// npDovelTest.so: a plug-in on the kit with one scripting member per kind of signature, for
// driving dovel-page and the kit's NPAPI glue end to end.
#include <string>
#include <vector>

#include "binding.h"
#include "factory_base.h"
#include "npapi_plugin.h"
#include "test_plugin_entry.h"

namespace {

using FB::variant;

// A window kept past its instance, as the real plug-in keeps the last one for alerts.
FB::DOMWindowPtr g_keptWindow;

// The digits and sign from std::to_string are ASCII, so widening each char gives the same text,
// e.g. -12 becomes u"-12".
std::u16string number(int32_t value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

class TestAPI : public FB::JSAPIAuto {
 public:
  explicit TestAPI(const FB::BrowserHostPtr& host) : window_(host->getDOMWindow()) {
    // Each new instance overwrites the kept window, so it holds the window of the most recently
    // built TestAPI and outlives that instance.
    g_keptWindow = window_;
    registerMethod("none", FB::make_method(this, &TestAPI::none));
    registerMethod("count", FB::make_method(this, &TestAPI::count));
    registerMethod("letters", FB::make_method(this, &TestAPI::letters));
    registerMethod("echo", FB::make_method(this, &TestAPI::echo));
    registerMethod("testEvent", FB::make_method(this, &TestAPI::testEvent));
    registerMethod("keyCount", FB::make_method(this, &TestAPI::keyCount));
    registerMethod("upper", FB::make_method(this, &TestAPI::upper));
    registerMethod("cut", FB::make_method(this, &TestAPI::cut));
    registerMethod("repeat", FB::make_method(this, &TestAPI::repeat));
    registerMethod("bytes", FB::make_method(this, &TestAPI::bytes));
    registerMethod("pair", FB::make_method(this, &TestAPI::pair));
    registerMethod("three", FB::make_method(this, &TestAPI::three));
    registerMethod("four", FB::make_method(this, &TestAPI::four));
    registerMethod("five", FB::make_method(this, &TestAPI::five));
    registerMethod("put", FB::make_method(this, &TestAPI::put));
    registerMethod("size", FB::make_method(this, &TestAPI::size));
    registerMethod("keys", FB::make_method(this, &TestAPI::keys));
    registerMethod("call", FB::make_method(this, &TestAPI::call));
    registerMethod("showAlert", FB::make_method(this, &TestAPI::showAlert));
    registerMethod("fail", FB::make_method(this, &TestAPI::fail));
    registerMethod("leak", FB::make_method(this, &TestAPI::leak));
    registerProperty("version", FB::make_property(this, &TestAPI::version));
    registerProperty("calls", FB::make_property(this, &TestAPI::callCount));
    // "serials" reads through letters, so the property and the method return the same three-item
    // list.
    registerProperty("serials", FB::make_property(this, &TestAPI::letters));
  }

  void none() { ++calls_; }
  // Prefix increment: the first call returns 1, and each earlier none() also counts, so none()
  // then count() returns 2.
  int32_t count() { return ++calls_; }
  std::vector<variant> letters() { return {variant(u"a"), variant(u"b"), variant(u"c")}; }
  variant echo(const variant& value) { return value; }
  // Page handlers of "onfired" receive three arguments: the given value, true and 1.
  void testEvent(const variant& value) { FireEvent("onfired", {value, variant(true), variant(1)}); }
  int32_t keyCount(int32_t slot) { return slot; }
  std::u16string upper(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return out;
  }
  // The first `units` UTF-16 units, whatever they split.
  std::u16string cut(const std::u16string& text, int32_t units) {
    // A negative count is clamped to 0 and gives an empty string; a count past the end gives the
    // whole text, because substr stops at the end.
    return text.substr(0, static_cast<std::size_t>(units < 0 ? 0 : units));
  }
  std::vector<variant> repeat(int32_t times) {
    std::vector<variant> out;
    // The list is capped at 1000 items, and zero or negative times gives an empty list; repeat(3)
    // gives "0", "1", "2".
    for (int32_t i = 0; i < times && i < 1000; ++i) {
      const variant item(number(i));
      out.push_back(item);
    }
    return out;
  }
  std::vector<variant> bytes(std::string data) {
    // The first item is the length of data in bytes as the binding delivered it.
    return {variant(static_cast<int32_t>(data.size())), variant(data)};
  }
  std::u16string pair(const std::u16string& text, int32_t n) { return text + u"/" + number(n); }
  std::u16string three(int32_t slot, const std::u16string& id, const std::u16string& pin) {
    // three(2, u"id", u"pin") gives u"2:id:pin".
    return number(slot) + u":" + id + u":" + pin;
  }
  std::vector<variant> four(int32_t slot, const std::u16string& a, const std::u16string& b,
                            std::string c) {
    return {variant(slot), variant(a), variant(b), variant(c)};
  }
  std::u16string five(int32_t slot, const std::u16string& a, const std::u16string& b,
                      const std::u16string& c, int32_t last) {
    // No separators: five(1, u"a", u"b", u"c", 9) gives u"1abc9".
    return number(slot) + a + b + c + number(last);
  }
  int32_t put(int32_t, const std::u16string&, const std::u16string&, const std::u16string&,
              const FB::CatchAll& rest) {
    // Counts only the arguments gathered into rest after the four fixed ones, so put(1, "a", "b",
    // "c", x, y) returns 2.
    return static_cast<int32_t>(rest.value.size());
  }
  int32_t size(const variant& list) {
    return static_cast<int32_t>(list.cast<FB::JSObjectPtr>()->toList().size());
  }
  // The names the page object lists, joined by ",".
  std::u16string keys(const variant& object) {
    std::u16string joined;
    for (const std::string& name : object.cast<FB::JSObjectPtr>()->getMemberNames()) {
      // The first name gets no leading comma: names a and b give u"a,b", and no names give an
      // empty string.
      joined += (joined.empty() ? u"" : u",") + std::u16string(name.begin(), name.end());
    }
    return joined;
  }
  // Three elements by index, as a list of the plug-in's would have.
  bool HasProperty(const std::string& name) const override {
    // Named lookups still go to the registered members, so indices add to the names instead of
    // hiding them.
    return FB::JSAPIAuto::HasProperty(name);
  }
  bool HasProperty(int32_t index) const override { return index >= 0 && index < 3; }
  variant GetProperty(const std::string& name) override { return FB::JSAPIAuto::GetProperty(name); }
  variant GetProperty(int32_t index) override {
    // Indices 0 to 2 give u"item 0" to u"item 2"; any other index gives an empty variant.
    return HasProperty(index) ? variant(u"item " + number(index)) : variant();
  }

  variant call(const variant& function) {
    // The page function is called with u"from plug-in" and 7, and its return value goes back to
    // the caller unchanged.
    return function.cast<FB::JSObjectPtr>()->InvokeAsFunction(
        {variant(u"from plug-in"), variant(7)});
  }
  void showAlert(const std::u16string& text) {
    // With no DOM window from the host, the alert is dropped silently.
    if (window_) window_->alert(text);
  }
  // A plug-in fault on purpose: one more reference to a page object, never given back.
  void leak(const variant& object) {
    auto page = std::dynamic_pointer_cast<FB::Npapi::NPObjectAPI>(object.cast<FB::JSObjectPtr>());
    FB::Npapi::browserFuncs()->retainobject(page->getNPObject());
  }
  void fail(const std::u16string& text) {
    throw FB::script_error(std::string(text.begin(), text.end()));
  }
  std::string version() { return "1.0.12"; }
  int32_t callCount() { return calls_; }

 private:
  FB::DOMWindowPtr window_;
  int32_t calls_ = 0;
};

}  // namespace

const dovel::testplugin::Identity dovel::testplugin::kIdentity = {
    "Dovel Test", "application/x-dovel", "Test plug-in"};
FB::PluginCorePtr dovel::testplugin::makePlugin() {
  // Each call builds a fresh plug-in object wrapping TestAPI.
  return std::make_shared<ScriptedPlugin<TestAPI>>();
}
