// The kit's NPAPI glue against a small in-process browser: exports, instance set-up,
// scripting calls and refusals, lists, window events and the end of an instance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "npapi_plugin.h"
#include "npfunctions.h"
#include "test_plugin_hooks.h"

namespace {

// One Identifier per distinct name or number. Its address is the NPIdentifier handed to the
// plug-in, so equal names give equal pointers.
struct Identifier {
  bool isString;
  std::string name;
  int32_t number;
};

// The whole state of the in-process browser, one instance per test, reached by the table's
// functions through g.
struct Browser {
  std::map<std::string, std::unique_ptr<Identifier>> strings;
  std::map<int32_t, std::unique_ptr<Identifier>> numbers;
  // The number of objects created minus those released to zero; TearDown expects 0.
  int liveObjects = 0;
  std::vector<std::string> alerts;
  std::string exception;
  // For each variable the plug-in set, whether the value pointer was non-null. NPAPI passes
  // boolean variables as the pointer itself.
  std::map<int, bool> pluginValues;
  // Created on the first request for the window object. The browser keeps this reference and drops
  // it in TearDown.
  NPObject* window = nullptr;
};
// Valid only between SetUp and TearDown. The free functions below use it without a check, so they
// must not run outside a test.
Browser* g = nullptr;

// A zero-size request asks malloc for 1 byte, so a successful zero allocation still returns a
// distinct pointer.
void* memAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void memFree(void* p) { std::free(p); }

// Interns names: operator[] makes an empty slot on the first lookup, and that slot is filled once,
// so a name always maps to the same pointer.
NPIdentifier stringId(const NPUTF8* name) {
  auto& slot = g->strings[name];
  if (!slot) slot.reset(new Identifier{true, name, 0});
  return slot.get();
}
// Same interning for numbers. Number identifiers keep an empty name and are marked as not being
// strings.
NPIdentifier intId(int32_t number) {
  auto& slot = g->numbers[number];
  if (!slot) slot.reset(new Identifier{false, "", number});
  return slot.get();
}
bool isString(NPIdentifier id) { return static_cast<Identifier*>(id)->isString; }
// Returns a copy allocated with memAlloc that the caller frees with memFree. Number identifiers
// give null, as NPAPI specifies.
NPUTF8* utf8(NPIdentifier id) {
  auto* i = static_cast<Identifier*>(id);
  if (!i->isString) return nullptr;
  char* copy = static_cast<char*>(memAlloc(i->name.size() + 1));
  std::memcpy(copy, i->name.c_str(), i->name.size() + 1);
  return copy;
}
int32_t intOf(NPIdentifier id) { return static_cast<Identifier*>(id)->number; }

// Uses the class's own allocate when it has one, otherwise a plain NPObject. The object starts
// with one reference and is counted as live.
NPObject* createObject(NPP npp, NPClass* cls) {
  NPObject* object = cls->allocate ? cls->allocate(npp, cls) : new NPObject();
  object->_class = cls;
  object->referenceCount = 1;
  ++g->liveObjects;
  return object;
}
NPObject* retain(NPObject* object) {
  ++object->referenceCount;
  return object;
}
// At zero references the object is uncounted and freed through the class's deallocate, or deleted
// if the class has none. This matches how createObject made it.
void release(NPObject* object) {
  if (--object->referenceCount == 0) {
    --g->liveObjects;
    if (object->_class->deallocate) object->_class->deallocate(object);
    else delete object;
  }
}
// Frees a string's bytes or drops an object's reference, then makes the variant void, so releasing
// it twice does nothing more.
void releaseVariant(NPVariant* v) {
  if (v->type == NPVariantType_String)
    memFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  if (v->type == NPVariantType_Object) release(v->value.objectValue);
  VOID_TO_NPVARIANT(*v);
}
// These forward straight to the object's class with no null check. Every class whose slots the
// plug-in calls must fill the slot it uses.
bool invoke(NPP, NPObject* o, NPIdentifier id, const NPVariant* a, uint32_t n, NPVariant* r) {
  return o->_class->invoke(o, id, a, n, r);
}
bool invokeDefault(NPP, NPObject* o, const NPVariant* a, uint32_t n, NPVariant* r) {
  return o->_class->invokeDefault(o, a, n, r);
}
bool getProperty(NPP, NPObject* o, NPIdentifier id, NPVariant* r) {
  return o->_class->getProperty(o, id, r);
}
bool setProperty(NPP, NPObject* o, NPIdentifier id, const NPVariant* v) {
  return o->_class->setProperty(o, id, v);
}
bool hasProperty(NPP, NPObject* o, NPIdentifier id) { return o->_class->hasProperty(o, id); }
bool hasMethod(NPP, NPObject* o, NPIdentifier id) { return o->_class->hasMethod(o, id); }
// Only the last message is kept; each refusal overwrites the one before.
void setException(NPObject*, const NPUTF8* message) { g->exception = message; }
// Records whether the plug-in turned a flag on or off. For example, NPPVpluginWindowBool set with
// a null pointer is stored as false.
NPError setValue(NPP, NPPVariable variable, void* value) {
  g->pluginValues[variable] = value != nullptr;
  return NPERR_NO_ERROR;
}

// The page's window: answers "alert" only (no Array, so lists come as the kit's own objects).
bool windowHasMethod(NPObject*, NPIdentifier id) {
  // The window has exactly one method, "alert", and number identifiers never match.
  return isString(id) && static_cast<Identifier*>(id)->name == "alert";
}
bool windowInvoke(NPObject*, NPIdentifier id, const NPVariant* a, uint32_t n, NPVariant* r) {
  // Any other method, any argument count other than 1, or a non-string argument fails the call,
  // which the plug-in sees as a false return.
  if (!windowHasMethod(nullptr, id) || n != 1 || !NPVARIANT_IS_STRING(a[0])) return false;
  // Copies exactly UTF8Length bytes, because an NPString is not guaranteed to end with a
  // terminator.
  g->alerts.emplace_back(a[0].value.stringValue.UTF8Characters, a[0].value.stringValue.UTF8Length);
  VOID_TO_NPVARIANT(*r);
  return true;
}
// Used as the window's hasProperty, so the window has no properties at all.
bool nothing(NPObject*, NPIdentifier) { return false; }
// clang-format off
NPClass windowClass = {NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, windowHasMethod,
                       windowInvoke, nullptr, nothing, nullptr, nullptr, nullptr, nullptr, nullptr};
// clang-format on

NPError getValue(NPP npp, NPNVariable variable, void* value) {
  // Only the window object is answered; every other variable fails with a generic error.
  if (variable != NPNVWindowNPObject) return NPERR_GENERIC_ERROR;
  // One shared window object. Each request returns a new reference, and the plug-in must release
  // it.
  if (!g->window) g->window = createObject(npp, &windowClass);
  *static_cast<NPObject**>(value) = retain(g->window);
  return NPERR_NO_ERROR;
}

// The table is zeroed first, so every browser function not set here is null.
NPNetscapeFuncs browserTable() {
  NPNetscapeFuncs f;
  std::memset(&f, 0, sizeof f);
  f.size = sizeof f;
  // The major version sits in the high byte and the minor in the low byte.
  f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  f.memalloc = memAlloc;
  f.memfree = memFree;
  f.getvalue = getValue;
  f.setvalue = setValue;
  f.getstringidentifier = stringId;
  f.getintidentifier = intId;
  f.identifierisstring = isString;
  f.utf8fromidentifier = utf8;
  f.intfromidentifier = intOf;
  f.createobject = createObject;
  f.retainobject = retain;
  f.releaseobject = release;
  f.invoke = invoke;
  f.invokeDefault = invokeDefault;
  f.getproperty = getProperty;
  f.setproperty = setProperty;
  f.hasproperty = hasProperty;
  f.hasmethod = hasMethod;
  f.releasevariantvalue = releaseVariant;
  f.setexception = setException;
  return f;
}

class NpapiGlue : public ::testing::Test {
 protected:
  // g is set first, so any table call from here on finds this test's browser. The KitProbe statics
  // outlive tests and are reset here.
  void SetUp() override {
    g = &browser_;
    KitProbe::events.clear();
    KitProbe::params.clear();
    KitProbe::windowlessAsked = false;
    table_ = browserTable();
    std::memset(&plugin_, 0, sizeof plugin_);
    plugin_.size = sizeof plugin_;
    // NP_Initialize stores the browser table and fills plugin_ with the plug-in's entry points,
    // which the tests call directly.
    ASSERT_EQ(NP_Initialize(&table_, &plugin_), NPERR_NO_ERROR);
  }
  // KitProbe::window is dropped before the browser's own window reference, so everything it holds
  // is released before the live objects are counted.
  void TearDown() override {
    KitProbe::window.reset();
    if (browser_.window) release(browser_.window);
    EXPECT_EQ(browser_.liveObjects, 0) << "NPObjects leaked";
    // Shutdown comes after the leak check, with g still set.
    NP_Shutdown();
    g = nullptr;
  }

  // Creates an instance with the parameters id=probe and width=10, then fetches its scripting
  // object. The test releases the returned object.
  NPObject* newInstance(NPP_t& npp) {
    char type[] = "application/x-probe";
    char n0[] = "id", v0[] = "probe", n1[] = "width", v1[] = "10";
    char* argn[] = {n0, n1};
    char* argv[] = {v0, v1};
    EXPECT_EQ(plugin_.newp(type, &npp, NP_EMBED, 2, argn, argv, nullptr), NPERR_NO_ERROR);
    NPObject* scriptable = nullptr;
    EXPECT_EQ(plugin_.getvalue(&npp, NPPVpluginScriptableNPObject, &scriptable), NPERR_NO_ERROR);
    return scriptable;
  }

  // The result is made void first, so a failed call leaves no stale value. The arguments are
  // copied by value, and the vector lives until the call returns.
  bool call(NPObject* object, const char* name, std::vector<NPVariant> args, NPVariant* result) {
    VOID_TO_NPVARIANT(*result);
    return object->_class->invoke(object, stringId(name), args.data(),
                                  static_cast<uint32_t>(args.size()), result);
  }

  // Per-test browser state; g points here while the test runs.
  Browser browser_;
  NPNetscapeFuncs table_;
  NPPluginFuncs plugin_;
};

TEST_F(NpapiGlue, ModuleExportsAnswerWithoutAnInstance) {
  // The MIME description is made of the type, an empty extension list and the description.
  EXPECT_STREQ(NP_GetMIMEDescription(), "application/x-probe::Probe plug-in;");
  const char* text = nullptr;
  ASSERT_EQ(NP_GetValue(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
  EXPECT_STREQ(text, "Probe");
  ASSERT_EQ(NP_GetValue(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
  // Without an instance the description is empty, while an instance answers "Probe plug-in".
  EXPECT_STREQ(text, "");
  NPPluginFuncs entries;
  std::memset(&entries, 0, sizeof entries);
  ASSERT_EQ(NP_GetEntryPoints(&entries), NPERR_NO_ERROR);
  EXPECT_EQ(entries.newp, plugin_.newp);
  EXPECT_NE(entries.getvalue, nullptr);
  // A null browser table is refused.
  EXPECT_EQ(NP_Initialize(nullptr, &entries), NPERR_INVALID_FUNCTABLE_ERROR);
}

TEST_F(NpapiGlue, InstanceIsWindowlessScriptableAndEndsCleanly) {
  NPP_t npp{};
  NPObject* scriptable = newInstance(npp);
  ASSERT_NE(scriptable, nullptr);
  // During set-up the plug-in turned off windowed mode and turned on transparency.
  EXPECT_EQ(browser_.pluginValues[NPPVpluginWindowBool], false);
  EXPECT_EQ(browser_.pluginValues[NPPVpluginTransparentBool], true);
  EXPECT_FALSE(KitProbe::windowlessAsked) << "without a user interface the plug-in is not asked";
  EXPECT_EQ(KitProbe::params["id"], FB::variant("probe"));
  const char* text = nullptr;
  ASSERT_EQ(plugin_.getvalue(&npp, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
  EXPECT_STREQ(text, "Probe plug-in");

  NPVariant result;
  std::vector<NPVariant> args(1);
  INT32_TO_NPVARIANT(21, args[0]);
  ASSERT_TRUE(call(scriptable, "twice", args, &result));
  EXPECT_EQ(result.type, NPVariantType_Int32);
  EXPECT_EQ(result.value.intValue, 42);

  // A refusal becomes the browser's exception, with the binding's text.
  ASSERT_FALSE(call(scriptable, "twice", {}, &result));
  // The exact text the binding produced when the required argument was missing.
  EXPECT_EQ(browser_.exception, "Error: Argument 1is not optional.");

  // Without the page's Array the list comes as an object with length and indices.
  ASSERT_TRUE(call(scriptable, "letters", {}, &result));
  // The window has no Array, so the two-item list comes back as an object of the kit's own.
  ASSERT_EQ(result.type, NPVariantType_Object);
  NPObject* list = result.value.objectValue;
  NPVariant item;
  // length is read through a string identifier and items through number identifiers; item 1 is
  // "b".
  ASSERT_TRUE(list->_class->getProperty(list, stringId("length"), &item));
  EXPECT_EQ(item.value.intValue, 2);
  ASSERT_TRUE(list->_class->getProperty(list, intId(1), &item));
  ASSERT_EQ(item.type, NPVariantType_String);
  EXPECT_EQ(std::string(item.value.stringValue.UTF8Characters, item.value.stringValue.UTF8Length),
            "b");
  // Both the item and the list are released, or TearDown's leak count fails.
  releaseVariant(&item);
  releaseVariant(&result);

  // The window reaches the page's alert.
  NPVariant text16;
  // The variant points at the literal and is never released, because it owns no browser memory.
  STRINGN_TO_NPVARIANT("hi", 2, text16);
  ASSERT_TRUE(call(scriptable, "alert", {text16}, &result));
  EXPECT_EQ(browser_.alerts, std::vector<std::string>{"hi"});

  NPWindow window{};
  window.type = NPWindowTypeDrawable;
  window.width = 10;
  // With a drawable window set, the plug-in gets its "attached" event.
  ASSERT_EQ(plugin_.setwindow(&npp, &window), NPERR_NO_ERROR);

  // Destroying the instance gives this order: shutdown before the window detaches, and the
  // scripting object destroyed last.
  ASSERT_EQ(plugin_.destroy(&npp, nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(KitProbe::events,
            (std::vector<std::string>{"ready", "attached", "shutdown", "detached", "api gone"}));

  // The page still holds the scripting object: it answers with an exception, not a crash, and
  // the window the plug-in kept no longer reaches the page.
  browser_.exception.clear();
  // The page's reference keeps the object alive after destroy, and a call on it fails with an
  // exception set.
  EXPECT_FALSE(call(scriptable, "twice", args, &result));
  EXPECT_FALSE(browser_.exception.empty());
  ASSERT_TRUE(KitProbe::window);
  // The window the plug-in kept no longer reaches the page, so the alert count stays at the one
  // from before.
  KitProbe::window->alert(u"late");
  EXPECT_EQ(browser_.alerts.size(), 1u);
  // The page's last reference; releasing it brings the live count to zero.
  release(scriptable);
}

TEST_F(NpapiGlue, TwoInstancesHaveTheirOwnObjects) {
  NPP_t first{}, second{};
  NPObject* a = newInstance(first);
  NPObject* b = newInstance(second);
  // Each instance has its own scripting object.
  EXPECT_NE(a, b);
  ASSERT_EQ(plugin_.destroy(&first, nullptr), NPERR_NO_ERROR);
  NPVariant result;
  std::vector<NPVariant> args(1);
  INT32_TO_NPVARIANT(2, args[0]);
  // Destroying the first instance leaves the second usable.
  EXPECT_TRUE(call(b, "twice", args, &result)) << "the second instance lives on";
  EXPECT_FALSE(call(a, "twice", args, &result));
  // Both objects are released after both instances are gone, for the leak check.
  ASSERT_EQ(plugin_.destroy(&second, nullptr), NPERR_NO_ERROR);
  release(a);
  release(b);
}

// A text for the browser must fit, with its terminator, in the browser's 32-bit sizes; the
// size asked of NPN_MemAlloc is the one checked. The browser here has no memory at all, and the
// text is never read when it is refused.
TEST(CopyString, SizeAskedOfTheBrowserFitsIn32Bits) {
  // Static so that the capture-free lambda below, which becomes a plain function pointer, can
  // reach it.
  static std::vector<uint64_t> asked;
  asked.clear();
  NPNetscapeFuncs funcs;
  std::memset(&funcs, 0, sizeof funcs);
  // This allocator records the size asked and always fails.
  funcs.memalloc = [](uint32_t size) -> void* {
    asked.push_back(size);
    return nullptr;
  };
  // A single byte of memory. The string_view claims a far larger size, and that is sound only
  // because the text is never read.
  const char byte = 'x';
  struct Case {
    uint64_t size;
    bool fits;
  } cases[] = {{UINT32_MAX - 1ull, true}, {UINT32_MAX, false}, {UINT32_MAX + 1ull, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    asked.clear();
    NPVariant out;
    VOID_TO_NPVARIANT(out);
    const std::string_view text(&byte, static_cast<std::size_t>(c.size));
    if (c.fits) {
      // A text that fits asks for size+1 bytes once; the null allocation then becomes bad_alloc.
      EXPECT_THROW(FB::Npapi::copyString(&funcs, text, out), std::bad_alloc);
      EXPECT_EQ(asked, std::vector<uint64_t>{c.size + 1});
    } else {
      // A text too large is refused with script_error before the browser is asked for anything.
      EXPECT_THROW(FB::Npapi::copyString(&funcs, text, out), FB::script_error);
      EXPECT_TRUE(asked.empty());
    }
    // In every case the output stays void, so there is nothing to release.
    EXPECT_TRUE(NPVARIANT_IS_VOID(out));
  }
}

TEST(PluginEvents, InjectedEventsReachDispatch) {
  // The second argument makes the window windowless, as the last check confirms.
  FB::PluginWindow window(FB::WindowContext{}, true);
  FB::MouseDownEvent down(FB::MouseButtonEvent::MouseButton_Left, 3, 4);
  FB::PluginEvent* event = &down;
  // validType accepts the event's base type, but not a sibling type.
  EXPECT_TRUE(event->validType<FB::MouseButtonEvent>());
  EXPECT_FALSE(event->validType<FB::MouseUpEvent>());
  ASSERT_NE(event->get<FB::MouseDownEvent>(), nullptr);
  EXPECT_EQ(event->get<FB::MouseDownEvent>()->m_x, 3);
  // get<> on an event source gives the concrete window type.
  FB::PluginEventSource* source = &window;
  EXPECT_TRUE(source->get<FB::PluginWindow>()->isWindowless());
}

}  // namespace
