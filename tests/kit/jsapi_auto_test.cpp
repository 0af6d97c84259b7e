// The scripting base's own names and its events.
#include <gtest/gtest.h>

#include "binding.h"
#include "jsapi_auto.h"

namespace {

using FB::variant;
using FB::VariantList;

// A page function: records every call, can throw like a failing handler.
class Handler : public FB::JSObject {
 public:
  // The log is borrowed and must outlive the handler. Each call appends this handler's name to it,
  // so handlers sharing one log show the order in which they ran.
  explicit Handler(std::vector<std::string>* log, std::string name, bool throws = false)
      : log_(log), name_(std::move(name)), throws_(throws) {}
  // One entry per invocation, in call order. The tests index it by call number: calls[1] is the
  // second firing.
  std::vector<VariantList> calls;

  // The arguments and the name are recorded before the throw, so a failing handler still shows up
  // in calls and in the log.
  variant InvokeAsFunction(const VariantList& args) override {
    calls.push_back(args);
    log_->push_back(name_);
    if (throws_) throw FB::script_error("handler failed");
    return variant();
  }
  // The rest of the object interface answers nothing, because the tests only ever call a Handler
  // as a function.
  bool HasMethod(const std::string&) const override { return false; }
  bool HasProperty(const std::string&) const override { return false; }
  bool HasProperty(int32_t) const override { return false; }
  variant Invoke(const std::string&, const VariantList&) override { return variant(); }
  variant GetProperty(const std::string&) override { return variant(); }
  variant GetProperty(int32_t) override { return variant(); }
  void SetProperty(const std::string&, const variant&) override {}
  void SetProperty(int32_t, const variant&) override {}
  std::vector<std::string> getMemberNames() const override { return {}; }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  bool throws_;
};

class Events : public FB::JSAPIAuto {
 public:
  // Registered by name, so Invoke("testEvent") reaches this method, and HasMethod reports it.
  Events() { registerMethod("testEvent", FB::make_method(this, &Events::testEvent)); }
  // Firing "onfired" reaches the handler stored in the onfired property and every listener added
  // for "fired". Each one gets these three values, with the caller's value first.
  void testEvent(const variant& value) { FireEvent("onfired", {value, variant(true), variant(1)}); }
};

TEST(JSAPIAutoEvents, HandlersOfPropertyAndListenersReceiveTheValues) {
  std::vector<std::string> order;
  auto events = std::make_shared<Events>();
  auto property = std::make_shared<Handler>(&order, "property");
  auto first = std::make_shared<Handler>(&order, "first");
  auto second = std::make_shared<Handler>(&order, "second");
  auto other = std::make_shared<Handler>(&order, "other");

  // A listener can be added as a script call through Invoke or directly. In the expected order the
  // property's handler still runs first, although it is set after this listener.
  events->Invoke("addEventListener", {variant("fired"), variant(FB::JSObjectPtr(first))});
  events->SetProperty("onfired", variant(FB::JSObjectPtr(property)));
  events->addEventListener("fired", second);
  // A listener for another event name; it never runs when "fired" fires, so "other" never appears
  // in the order.
  events->addEventListener("other", other);
  // Reading the property back gives the same object that was assigned.
  EXPECT_EQ(events->GetProperty("onfired"), variant(FB::JSObjectPtr(property)));

  // The wide text arrives unchanged as the first of the three values each handler gets.
  events->Invoke("testEvent", {variant(u"x")});
  EXPECT_EQ(order, (std::vector<std::string>{"property", "first", "second"}));
  ASSERT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(first->calls[0], (VariantList{variant(u"x"), variant(true), variant(int32_t{1})}));

  // Assigning null detaches the property's handler; the listeners stay.
  order.clear();
  // Setting null clears the handler, and reading the property then gives null. Listeners added
  // with addEventListener are not affected.
  events->SetProperty("onfired", variant(FB::variant_detail::null()));
  EXPECT_TRUE(events->GetProperty("onfired").is_null());
  // With no argument, testEvent's parameter is an empty variant, so each listener's second call
  // gets an empty first value.
  events->Invoke("testEvent", {});
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(first->calls[1][0].empty());
}

TEST(JSAPIAutoEvents, NoHandlerNothingHappensAndHandlerErrorsPassToTheCaller) {
  std::vector<std::string> order;
  auto events = std::make_shared<Events>();
  // With no handler and no listener, firing is a quiet no-op rather than an error.
  EXPECT_NO_THROW(events->Invoke("testEvent", {variant(1)}));
  events->addEventListener("fired", std::make_shared<Handler>(&order, "bad", true));
  // A handler's exception is not swallowed by FireEvent; it comes out of Invoke as the same
  // script_error.
  EXPECT_THROW(events->Invoke("testEvent", {variant(1)}), FB::script_error);
}

TEST(JSAPIAutoEvents, InvalidatedObjectFiresNothingAndRefusesCalls) {
  std::vector<std::string> order;
  auto events = std::make_shared<Events>();
  auto handler = std::make_shared<Handler>(&order, "h");
  events->addEventListener("fired", handler);
  // After invalidate, firing calls nothing and the object drops its references to listeners,
  // leaving the test's pointer as the only owner. Script calls are refused with script_error.
  events->invalidate();
  events->FireEvent("onfired", {});
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(handler.use_count(), 1) << "the page's handler is let go";
  EXPECT_THROW(events->Invoke("testEvent", {}), FB::script_error);
}

TEST(JSAPIAuto, KitOwnNames) {
  Events events;
  // toString and the value property both give the same fixed text.
  EXPECT_EQ(events.Invoke("toString", {}), variant("<JSAPI-Auto Javascript Object>"));
  EXPECT_EQ(events.GetProperty("value"), variant("<JSAPI-Auto Javascript Object>"));
  EXPECT_EQ(events.GetProperty("valid"), variant(true));
  // Attributes are free-form: setAttribute stores any name, and getAttribute on a name never set
  // gives an empty variant rather than throwing.
  events.Invoke("setAttribute", {variant("colour"), variant(u"red")});
  EXPECT_EQ(events.Invoke("getAttribute", {variant("colour")}), variant(u"red"));
  EXPECT_TRUE(events.Invoke("getAttribute", {variant("missing")}).empty());
  EXPECT_TRUE(events.HasMethod("testEvent"));
  EXPECT_TRUE(events.HasMethod("addEventListener"));
  EXPECT_FALSE(events.HasMethod("nothing"));
  // onfired counts as a property even while no handler has been set, and a registered method name
  // does not count as a property.
  EXPECT_TRUE(events.HasProperty("onfired"));
  EXPECT_FALSE(events.HasProperty("testEvent"));
  // Unknown names are refused with script_error both for calls and for assignments.
  EXPECT_THROW(events.Invoke("nothing", {}), FB::script_error);
  EXPECT_THROW(events.SetProperty("nothing", variant(1)), FB::script_error);
}

}  // namespace
