// The argument binding: counts, conversion order, the three refusal texts, results.
#include <gtest/gtest.h>

#include "binding.h"
#include "jsapi_auto.h"

namespace {

using FB::variant;
using FB::VariantList;

// A scripting object with one member per kind of signature; every member records its call.
class Probe : public FB::JSAPIAuto {
 public:
  Probe() {
    registerMethod("none", FB::make_method(this, &Probe::none));
    registerMethod("count", FB::make_method(this, &Probe::count));
    registerMethod("list", FB::make_method(this, &Probe::list));
    registerMethod("echo", FB::make_method(this, &Probe::echo));
    registerMethod("keyCount", FB::make_method(this, &Probe::keyCount));
    registerMethod("fio", FB::make_method(this, &Probe::fio));
    registerMethod("narrow", FB::make_method(this, &Probe::narrow));
    registerMethod("launch", FB::make_method(this, &Probe::launch));
    registerMethod("certificate", FB::make_method(this, &Probe::certificate));
    registerMethod("hashSign", FB::make_method(this, &Probe::hashSign));
    registerMethod("sign", FB::make_method(this, &Probe::sign));
    registerMethod("put", FB::make_method(this, &Probe::put));
    registerMethod("fail", FB::make_method(this, &Probe::fail));
    registerProperty("version", FB::make_property(this, &Probe::version));
    registerProperty("serials", FB::make_property(this, &Probe::list));
  }

  int calls = 0;
  VariantList received;

  void none() { ++calls; }
  int32_t count() const { return 3; }
  std::vector<variant> list() { return {variant(u"a"), variant(u"b")}; }
  variant echo(const variant& value) { return value; }
  int32_t keyCount(int32_t slot) {
    ++calls;
    received = {variant(slot)};
    return slot * 10;
  }
  std::u16string fio(const std::u16string& text) { return text; }
  std::vector<variant> narrow(std::string data) { return {variant(data)}; }
  int32_t launch(const std::u16string& path, int32_t show) {
    received = {variant(path), variant(show)};
    return 100;
  }
  std::u16string certificate(int32_t slot, const std::u16string& id, const std::u16string& pin) {
    received = {variant(slot), variant(id), variant(pin)};
    return id;
  }
  std::vector<variant> hashSign(int32_t slot, std::u16string id, std::u16string pin,
                                std::string data) {
    received = {variant(slot), variant(id), variant(pin), variant(data)};
    return {};
  }
  std::u16string sign(int32_t slot, const std::u16string& id, const std::u16string& pin,
                      const std::u16string& data, int32_t detached) {
    ++calls;
    received = {variant(slot), variant(id), variant(pin), variant(data), variant(detached)};
    return u"signed";
  }
  int32_t put(int32_t slot, const std::u16string& id, const std::u16string& pin,
              const std::u16string& cert, const FB::CatchAll& rest) {
    ++calls;
    received = rest.value;
    (void)slot, (void)id, (void)pin, (void)cert;
    return static_cast<int32_t>(rest.value.size());
  }
  void fail(int32_t) { throw FB::script_error("member failed"); }
  std::string version() const { return "1.0.12"; }
};

std::string refusal(Probe& probe, const std::string& method, const VariantList& args) {
  try {
    probe.Invoke(method, args);
  } catch (const FB::invalid_arguments& e) {
    return e.what();
  }
  return "(accepted)";
}

const variant kUndefined;
const variant kNull{FB::variant_detail::null()};

TEST(Binding, RefusalTexts) {
  Probe probe;
  struct Case {
    const char* method;
    VariantList args;
    const char* text;
  } cases[] = {
      {"keyCount", {}, "Error: Argument 1is not optional."},
      {"keyCount", {variant(1), variant(2)}, "Too many arguments, expected 1."},
      // Too many is refused before anything is converted.
      {"keyCount", {variant("x"), variant(2)}, "Too many arguments, expected 1."},
      {"certificate", {variant(1), variant(u"id")}, "Error: Argument 3is not optional."},
      {"sign", {variant(1), variant(u"id"), variant(u"pin")}, "Error: Argument 5is not optional."},
      {"put", {variant(1), variant(u"id"), variant(u"pin")}, "Error: Argument 4is not optional."},
      {"put", {}, "Error: Argument 4is not optional."},
      {"fio", {}, "Error: Argument 1is not optional."},
      {"keyCount",
       {variant("abc")},
       "Invalid argument conversion from std::string to int32_t at index 1"},
      {"keyCount", {kNull}, "Invalid argument conversion from null to int32_t at index 1"},
      {"keyCount",
       {kUndefined},
       "Invalid argument conversion from undefined to int32_t at index 1"},
      {"keyCount",
       {variant(uint32_t{2147483648u})},
       "Invalid argument conversion from uint32_t to int32_t at index 1"},
      {"fio", {kNull}, "Invalid argument conversion from null to std::u16string at index 1"},
      {"narrow", {variant(int64_t{5})}, "(accepted)"},
      // The highest failing position is the one reported.
      {"launch",
       {kNull, variant("letters")},
       "Invalid argument conversion from std::string to int32_t at index 2"},
      {"sign",
       {variant("x"), kNull, variant(u"p"), variant(u"d"), variant(1)},
       "Invalid argument conversion from null to std::u16string at index 2"},
      {"hashSign", {variant(1), variant(u"i"), variant(u"p"), variant(int64_t{1})}, "(accepted)"},
      {"hashSign",
       {variant(1), variant(u"i"), kUndefined, kNull},
       "Invalid argument conversion from null to std::string at index 4"},
      // An explicit undefined is converted (and fails), a left-out one is not optional.
      {"certificate",
       {variant(1), variant(u"id"), kUndefined},
       "Invalid argument conversion from undefined to std::u16string at index 3"},
      {"echo", {variant(1), variant(2)}, "Too many arguments, expected 1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(refusal(probe, c.method, c.args), c.text);
  }
}

TEST(Binding, RefusedCallNeverReachesTheMember) {
  Probe probe;
  EXPECT_THROW(probe.Invoke("keyCount", {kNull}), FB::invalid_arguments);
  EXPECT_THROW(probe.Invoke("sign", {variant(1)}), FB::invalid_arguments);
  EXPECT_EQ(probe.calls, 0);
}

TEST(Binding, ConversionsReachTheMember) {
  Probe probe;
  EXPECT_EQ(probe.Invoke("keyCount", {variant(" 7 ")}), variant(int32_t{70}));
  EXPECT_EQ(probe.Invoke("keyCount", {variant(2.9)}), variant(int32_t{20}));
  EXPECT_EQ(probe.Invoke("keyCount", {variant(-2.9)}), variant(int32_t{-20}));
  EXPECT_EQ(probe.Invoke("keyCount", {variant(true)}), variant(int32_t{10}));
  EXPECT_EQ(probe.Invoke("fio", {variant(true)}), variant(u"true"));
  probe.Invoke("launch", {variant(5), variant(1)});
  EXPECT_EQ(probe.received, (VariantList{variant(u"5"), variant(int32_t{1})}));
  EXPECT_EQ(probe.Invoke("sign",
                         {variant(1), variant("id"), variant(u"pin"), variant(3.5), variant("0")}),
            variant(u"signed"));
  EXPECT_EQ(probe.received, (VariantList{variant(int32_t{1}), variant(u"id"), variant(u"pin"),
                                         variant(u"3.5"), variant(int32_t{0})}));
}

TEST(Binding, ArgumentsOfAMethodWithoutParametersAreIgnored) {
  Probe probe;
  probe.Invoke("none", {variant(1), kNull, variant("x")});
  probe.Invoke("none", {});
  EXPECT_EQ(probe.calls, 2);
  EXPECT_EQ(probe.Invoke("count", {kUndefined, kUndefined, kUndefined}), variant(int32_t{3}));
}

TEST(Binding, RestTakesEverythingFromItsPositionAndNeverRefuses) {
  Probe probe;
  const VariantList seven = {variant(1), variant(u"i"), variant(u"p"), variant(u"c"),
                             kNull,      variant(2.5),  variant("x")};
  EXPECT_EQ(probe.Invoke("put", seven), variant(int32_t{3}));
  EXPECT_EQ(probe.received, (VariantList{kNull, variant(2.5), variant("x")}));
  EXPECT_EQ(probe.Invoke("put", VariantList(seven.begin(), seven.begin() + 4)),
            variant(int32_t{0}));
}

TEST(Binding, AnyParameterAndResults) {
  Probe probe;
  EXPECT_TRUE(probe.Invoke("echo", {}).empty());
  EXPECT_EQ(probe.Invoke("echo", {kNull}), kNull);
  EXPECT_EQ(probe.Invoke("echo", {variant(int64_t{1} << 40)}), variant(int64_t{1} << 40));
  EXPECT_TRUE(probe.Invoke("none", {}).empty());

  variant result = probe.Invoke("list", {});
  ASSERT_TRUE(result.is_of_type<FB::JSObjectPtr>());
  auto array = result.cast<FB::JSObjectPtr>();
  EXPECT_EQ(array->GetProperty("length"), variant(int32_t{2}));
  EXPECT_EQ(array->GetProperty(1), variant(u"b"));
  EXPECT_EQ(array->toList(), (VariantList{variant(u"a"), variant(u"b")}));
}

TEST(Binding, MemberExceptionsPassUnchanged) {
  Probe probe;
  try {
    probe.Invoke("fail", {variant(1)});
    FAIL();
  } catch (const FB::invalid_arguments&) {
    FAIL() << "turned into a refusal";
  } catch (const FB::script_error& e) {
    EXPECT_STREQ(e.what(), "member failed");
  }
}

TEST(Binding, PropertiesReturnByTheSameRulesAndIgnoreAssignments) {
  Probe probe;
  EXPECT_EQ(probe.GetProperty("version"), variant("1.0.12"));
  probe.SetProperty("version", variant(5));
  EXPECT_EQ(probe.GetProperty("version"), variant("1.0.12"));
  variant serials = probe.GetProperty("serials");
  ASSERT_TRUE(serials.is_of_type<FB::JSObjectPtr>());
  EXPECT_EQ(serials.cast<FB::JSObjectPtr>()->toList().size(), 2u);
}

}  // namespace
