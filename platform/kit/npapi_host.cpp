// The browser's function table, the browser host of one instance and the page objects reached
// through it (NPObjectAPI): conversions between browser values and kit values live here.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "npapi_plugin.h"

namespace FB {
namespace Npapi {
namespace {

// This copy of the browser's function table counts only while g_haveBrowser is set;
// setBrowserFuncs fills and clears both.
NPNetscapeFuncs g_browser;
bool g_haveBrowser = false;

// Browser values handed to a call, given back when the call is done.
class NPVariantArray {
 public:
  // Every slot starts as void so the destructor can release each one, whether or not a conversion
  // filled it; a conversion that throws halfway still has its earlier slots given back.
  NPVariantArray(const NPNetscapeFuncs* funcs, std::size_t count) : funcs_(funcs), values_(count) {
    for (NPVariant& value : values_) VOID_TO_NPVARIANT(value);
  }
  ~NPVariantArray() {
    // releasevariantvalue frees strings made by copyString and drops the object references the
    // slots hold.
    for (NPVariant& value : values_) funcs_->releasevariantvalue(&value);
  }
  // Copies are refused because two owners would release the same values twice.
  NPVariantArray(const NPVariantArray&) = delete;
  NPVariantArray& operator=(const NPVariantArray&) = delete;
  NPVariant* data() { return values_.data(); }
  NPVariant& operator[](std::size_t i) { return values_[i]; }

 private:
  const NPNetscapeFuncs* funcs_;
  std::vector<NPVariant> values_;
};

// One browser result, given back when done.
class NPResult {
 public:
  // The value starts void, so a failed browser call or a throwing conversion of the result leaves
  // nothing to leak.
  explicit NPResult(const NPNetscapeFuncs* funcs) : funcs_(funcs) { VOID_TO_NPVARIANT(value); }
  // Whatever the browser stored is given back here, so toVariant copies strings and NPObjectAPI
  // retains objects before this runs.
  ~NPResult() { funcs_->releasevariantvalue(&value); }
  NPResult(const NPResult&) = delete;
  NPResult& operator=(const NPResult&) = delete;
  NPVariant value;

 private:
  const NPNetscapeFuncs* funcs_;
};

std::string identifierText(const NPNetscapeFuncs* funcs, NPIdentifier id) {
  // utf8fromidentifier allocates with the browser, so the text is copied and the buffer freed with
  // memfree; a null result gives an empty name.
  NPUTF8* name = funcs->utf8fromidentifier(id);
  if (!name) return std::string();
  std::string text(name);
  funcs->memfree(name);
  return text;
}

}  // namespace

void copyString(const NPNetscapeFuncs* funcs, std::string_view text, NPVariant& out) {
  // The browser's sizes are 32-bit: the text and its terminator must fit in one.
  if (text.size() >= UINT32_MAX) throw script_error("Text too long for the browser");
  // For example, a size of UINT32_MAX - 1 still passes, since size + 1 is then UINT32_MAX; the
  // check keeps size + 1 from wrapping to 0.
  const auto size = static_cast<uint32_t>(text.size());
  // The copy comes from the browser's memalloc because the variant's owner gives it back with
  // releasevariantvalue.
  char* copy = static_cast<char*>(funcs->memalloc(size + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.data(), size);
  copy[size] = '\0';
  // STRINGN sets the length explicitly, so text containing a zero byte keeps its full length.
  STRINGN_TO_NPVARIANT(copy, size, out);
}

// This is null before NP_Initialize and after NP_Shutdown, and callers check it before calling the
// browser.
const NPNetscapeFuncs* browserFuncs() { return g_haveBrowser ? &g_browser : nullptr; }

void setBrowserFuncs(const NPNetscapeFuncs* funcs) {
  std::memset(&g_browser, 0, sizeof g_browser);
  g_haveBrowser = funcs != nullptr;
  // At most the browser's stated size is copied; entries past it stay null, so a shorter table
  // reads as missing functions.
  if (funcs) std::memcpy(&g_browser, funcs, std::min<std::size_t>(funcs->size, sizeof g_browser));
}

NpapiBrowserHost::NpapiBrowserHost(NPP npp) : npp_(npp) {}

// Destroying the host releases the page objects it still tracks.
NpapiBrowserHost::~NpapiBrowserHost() { shutdown(); }

const NPNetscapeFuncs* NpapiBrowserHost::funcs() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // After shutdown every wrapper sees no table, so its calls throw and its isValid is false while
  // the library stays loaded.
  return shutDown_ ? nullptr : browserFuncs();
}

bool NpapiBrowserHost::isShutDown() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return shutDown_;
}

void NpapiBrowserHost::freeRetainedObjects() {
  std::vector<std::weak_ptr<NPObjectAPI>> retained;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The list is taken out under the lock and released outside it, since releasing reaches the
    // browser.
    retained.swap(retained_);
  }
  for (auto& weak : retained) {
    // Only wrappers still alive are released; each stays in existence but no longer holds a page
    // object.
    if (auto object = weak.lock()) object->releaseObject();
  }
}

void NpapiBrowserHost::shutdown() {
  // Retained page objects are given back first; releaseObject goes through the global table, so it
  // still reaches the browser.
  freeRetainedObjects();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  shutDown_ = true;
}

DOMWindowPtr NpapiBrowserHost::getDOMWindow() {
  const NPNetscapeFuncs* browser = funcs();
  if (!browser || !browser->getvalue) return nullptr;
  NPObject* window = nullptr;
  // The browser hands back the window with a reference the caller owns.
  if (browser->getvalue(npp_, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window) {
    return nullptr;
  }
  JSObjectPtr object = wrapPageObject(window);
  browser->releaseobject(window);  // the wrapper holds its own reference
  return std::make_shared<DOMWindow>(object);
}

JSObjectPtr NpapiBrowserHost::wrapPageObject(NPObject* object) {
  // shared_from_this needs the host to be owned by a shared_ptr already, as NPP_New makes it.
  auto self = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
  auto wrapped = std::make_shared<NPObjectAPI>(object, self);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Forget wrappers that are already gone, so that a page making many calls does not grow this.
  if (retained_.size() >= 64 && retained_.size() % 64 == 0) {
    // Pruning runs only when the size is a multiple of 64 at a push. At 64 entries with 60
    // expired, 4 remain and the new one makes 5; if none had expired, the list grows to 65 and is
    // next checked at 128.
    retained_.erase(std::remove_if(retained_.begin(), retained_.end(),
                                   [](const std::weak_ptr<NPObjectAPI>& w) { return w.expired(); }),
                    retained_.end());
  }
  // Only a weak reference is kept, so the host never keeps a wrapper alive; freeRetainedObjects
  // uses this list at shutdown.
  retained_.push_back(wrapped);
  return wrapped;
}

variant NpapiBrowserHost::toVariant(const NPVariant& value) {
  switch (value.type) {
    case NPVariantType_Void:
      return variant();
    case NPVariantType_Null:
      return variant(variant_detail::null());
    case NPVariantType_Bool:
      return variant(value.value.boolValue);
    case NPVariantType_Int32:
      return variant(value.value.intValue);
    case NPVariantType_Double:
      return variant(value.value.doubleValue);
    case NPVariantType_String:
      // The browser's string need not end in a zero byte, so its length is used, and a null
      // pointer reads as empty text.
      return variant(std::string(
          value.value.stringValue.UTF8Characters ? value.value.stringValue.UTF8Characters : "",
          value.value.stringValue.UTF8Length));
    case NPVariantType_Object:
      // A null object pointer reads as null. Otherwise the wrapper retains its own reference,
      // since the result's reference is given back with releasevariantvalue.
      if (!value.value.objectValue) return variant(variant_detail::null());
      return variant(wrapPageObject(value.value.objectValue));
  }
  // Type values not listed above read as empty.
  return variant();
}

VariantList NpapiBrowserHost::toVariantList(const NPVariant* values, uint32_t count) {
  VariantList list;
  // count comes from the browser and may be 0, which gives an empty list.
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) list.push_back(toVariant(values[i]));
  return list;
}

void NpapiBrowserHost::toNPVariant(const variant& value, NPVariant& out) {
  // out is void first, so a throw below leaves a slot its owner can still release.
  VOID_TO_NPVARIANT(out);
  const NPNetscapeFuncs* browser = funcs();
  // Strings and objects need the browser, so a shut-down instance refuses every value.
  if (!browser) throw script_error("The plug-in instance is gone");
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, variant_detail::empty>) {
          VOID_TO_NPVARIANT(out);
        } else if constexpr (std::is_same_v<T, variant_detail::null>) {
          NULL_TO_NPVARIANT(out);
        } else if constexpr (std::is_same_v<T, bool>) {
          BOOLEAN_TO_NPVARIANT(held, out);
        } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t> ||
                             std::is_same_v<T, int16_t> || std::is_same_v<T, uint16_t> ||
                             std::is_same_v<T, int32_t>) {
          // Values of these types always fit in a 32-bit integer.
          INT32_TO_NPVARIANT(static_cast<int32_t>(held), out);
        } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t> ||
                             std::is_same_v<T, uint64_t>) {
          // Numbers the browser cannot hold as 32-bit integers travel as doubles.
          const bool fits =
              (std::is_signed_v<T> ? static_cast<int64_t>(held) >= INT32_MIN : true) &&
              static_cast<uint64_t>(held) <= static_cast<uint64_t>(INT32_MAX);
          // For example, the uint32_t 3000000000 exceeds INT32_MAX and becomes the double 3e9,
          // while the int64_t 100 passes both tests and goes as the integer 100.
          if (fits) {
            INT32_TO_NPVARIANT(static_cast<int32_t>(held), out);
          } else {
            DOUBLE_TO_NPVARIANT(static_cast<double>(held), out);
          }
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          DOUBLE_TO_NPVARIANT(static_cast<double>(held), out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          copyString(browser, held, out);
        } else if constexpr (std::is_same_v<T, std::u16string>) {
          // Wide text is turned into UTF-8 first, the browser's string encoding.
          copyString(browser, utf8FromWide(held), out);
        } else {
          // A page object goes back as its own NPObject, and a wrapper whose object was released
          // goes as null.
          const JSObjectPtr& object = held;
          if (!object) {
            NULL_TO_NPVARIANT(out);
          } else if (auto page = std::dynamic_pointer_cast<NPObjectAPI>(object)) {
            if (NPObject* raw = page->getNPObject()) {
              // retainobject adds the reference that the variant's owner will give back.
              OBJECT_TO_NPVARIANT(browser->retainobject(raw), out);
            } else {
              NULL_TO_NPVARIANT(out);
            }
          } else if (auto list = std::dynamic_pointer_cast<JSArray>(object)) {
            // A plug-in list becomes a real page array; when the browser does not allow one, the
            // list is served as a wrapped JSArray with length and indices.
            NPObject* array = makePageArray(list->values());
            if (!array) array = wrapScriptObject(object);
            OBJECT_TO_NPVARIANT(array, out);
          } else {
            // Any other kit object, such as a JSAPIAuto, is wrapped in a new NPObject of the kit's
            // script class.
            OBJECT_TO_NPVARIANT(wrapScriptObject(object), out);
          }
        }
      },
      value.value());
}

// A real array of the page, made by calling the window's Array and filled by index, so that
// page scripts can use every array method on a list; null when the browser does not allow it.
NPObject* NpapiBrowserHost::makePageArray(const VariantList& values) {
  const NPNetscapeFuncs* browser = funcs();
  // Each browser function used below must be present; if one is missing, the result is null and
  // the caller falls back.
  if (!browser || !browser->getvalue || !browser->invoke || !browser->setproperty) return nullptr;
  NPObject* window = nullptr;
  if (browser->getvalue(npp_, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window) {
    return nullptr;
  }
  NPResult made(browser);
  // Calling the window's Array with no arguments makes an empty array in the page.
  const bool ok =
      browser->invoke(npp_, window, browser->getstringidentifier("Array"), nullptr, 0, &made.value);
  // The window's reference from getvalue is given back as soon as the call is made.
  browser->releaseobject(window);
  if (!ok || !NPVARIANT_IS_OBJECT(made.value) || !made.value.value.objectValue) return nullptr;
  NPObject* array = made.value.value.objectValue;
  for (std::size_t i = 0; i < values.size(); ++i) {
    NPVariantArray element(browser, 1);
    // Elements go through toNPVariant, so a nested list becomes a nested page array.
    toNPVariant(values[i], element[0]);
    if (!browser->setproperty(npp_, array, browser->getintidentifier(static_cast<int32_t>(i)),
                              &element[0])) {
      // On a failed element the array is dropped, since its only reference is the one made gives
      // back at scope end.
      return nullptr;
    }
  }
  // made gives its reference back at scope end, so a new one is taken for the caller.
  return browser->retainobject(array);
}

NPObject* NpapiBrowserHost::wrapScriptObject(const JSAPIPtr& api) {
  const NPNetscapeFuncs* browser = funcs();
  if (!browser) throw script_error("The plug-in instance is gone");
  // The new object comes with one reference, which becomes the caller's.
  NPObject* object = browser->createobject(npp_, scriptObjectClass());
  // A null object is reported as lack of memory.
  if (!object) throw std::bad_alloc();
  // The new object is bound to api and to this host.
  bindScriptObject(object, api, std::static_pointer_cast<NpapiBrowserHost>(shared_from_this()));
  return object;
}

void NpapiBrowserHost::setException(NPObject* object, const std::string& message) const {
  // It uses the global table, not funcs(), so an exception can still be reported after this host
  // is shut down.
  const NPNetscapeFuncs* browser = browserFuncs();
  if (browser && browser->setexception) browser->setexception(object, message.c_str());
}

NPObjectAPI::NPObjectAPI(NPObject* object, const std::shared_ptr<NpapiBrowserHost>& host)
    : object_(nullptr), host_(host) {
  // object_ holds a reference only when the browser table was there, so releaseObject gives back
  // only what was taken.
  const NPNetscapeFuncs* browser = host->funcs();
  // The wrapper takes its own reference, so the caller may release theirs, as getDOMWindow does.
  if (browser && object) object_ = browser->retainobject(object);
}

NPObjectAPI::~NPObjectAPI() { releaseObject(); }

void NPObjectAPI::releaseObject() {
  // Once object_ is null a second call does nothing, so freeRetainedObjects and the destructor may
  // both run it.
  if (!object_) return;
  // The reference is given back while the browser's table is there; after NP_Shutdown the
  // browser has dropped its objects itself.
  if (const NPNetscapeFuncs* browser = browserFuncs()) browser->releaseobject(object_);
  object_ = nullptr;
}

bool NPObjectAPI::isValid() const {
  auto host = host_.lock();
  // Validity needs all three: the page object, a living host, and a host not yet shut down.
  return object_ && host && host->funcs();
}

std::shared_ptr<NpapiBrowserHost> NPObjectAPI::hostForCall() const {
  auto host = host_.lock();
  // Every call on a page object starts here, and the returned shared_ptr keeps the host alive for
  // the length of the call.
  if (!object_ || !host || !host->funcs()) {
    throw script_error("The page object is no longer available");
  }
  return host;
}

bool NPObjectAPI::hasMember(NPIdentifier id, bool method) const {
  auto host = hostForCall();
  const NPNetscapeFuncs* browser = host->funcs();
  // method selects hasmethod or hasproperty for the same identifier.
  return method ? browser->hasmethod(host->npp(), object_, id)
                : browser->hasproperty(host->npp(), object_, id);
}

bool NPObjectAPI::HasMethod(const std::string& name) const {
  auto host = hostForCall();
  return hasMember(host->funcs()->getstringidentifier(name.c_str()), true);
}

bool NPObjectAPI::HasProperty(const std::string& name) const {
  auto host = hostForCall();
  return hasMember(host->funcs()->getstringidentifier(name.c_str()), false);
}

bool NPObjectAPI::HasProperty(int32_t index) const {
  auto host = hostForCall();
  return hasMember(host->funcs()->getintidentifier(index), false);
}

variant NPObjectAPI::Invoke(const std::string& name, const VariantList& args) {
  auto host = hostForCall();
  const NPNetscapeFuncs* browser = host->funcs();
  // Arguments are converted into owned slots; they and the result are given back when the call
  // returns or throws.
  NPVariantArray values(browser, args.size());
  for (std::size_t i = 0; i < args.size(); ++i) host->toNPVariant(args[i], values[i]);
  NPResult result(browser);
  if (!browser->invoke(host->npp(), object_, browser->getstringidentifier(name.c_str()),
                       values.data(), static_cast<uint32_t>(args.size()), &result.value)) {
    throw script_error("Calling " + name + " of a page object failed");
  }
  // toVariant copies or retains what it needs before result gives the browser's value back.
  return host->toVariant(result.value);
}

variant NPObjectAPI::InvokeAsFunction(const VariantList& args) {
  auto host = hostForCall();
  const NPNetscapeFuncs* browser = host->funcs();
  NPVariantArray values(browser, args.size());
  for (std::size_t i = 0; i < args.size(); ++i) host->toNPVariant(args[i], values[i]);
  NPResult result(browser);
  // invokeDefault calls the object itself rather than one of its members.
  if (!browser->invokeDefault(host->npp(), object_, values.data(),
                              static_cast<uint32_t>(args.size()), &result.value)) {
    throw script_error("Calling a page function failed");
  }
  return host->toVariant(result.value);
}

variant NPObjectAPI::get(NPIdentifier id) {
  auto host = hostForCall();
  const NPNetscapeFuncs* browser = host->funcs();
  NPResult result(browser);
  if (!browser->getproperty(host->npp(), object_, id, &result.value)) {
    throw script_error("Reading a property of a page object failed");
  }
  return host->toVariant(result.value);
}

void NPObjectAPI::set(NPIdentifier id, const variant& value) {
  auto host = hostForCall();
  const NPNetscapeFuncs* browser = host->funcs();
  NPVariantArray values(browser, 1);
  host->toNPVariant(value, values[0]);
  // The slot holding the converted value is given back when values leaves scope.
  if (!browser->setproperty(host->npp(), object_, id, &values[0])) {
    throw script_error("Setting a property of a page object failed");
  }
}

variant NPObjectAPI::GetProperty(const std::string& name) {
  // Names become string identifiers and indices become int identifiers of the browser.
  return get(hostForCall()->funcs()->getstringidentifier(name.c_str()));
}

variant NPObjectAPI::GetProperty(int32_t index) {
  return get(hostForCall()->funcs()->getintidentifier(index));
}

void NPObjectAPI::SetProperty(const std::string& name, const variant& value) {
  set(hostForCall()->funcs()->getstringidentifier(name.c_str()), value);
}

void NPObjectAPI::SetProperty(int32_t index, const variant& value) {
  set(hostForCall()->funcs()->getintidentifier(index), value);
}

void NPObjectAPI::RemoveProperty(const std::string& name) {
  auto host = hostForCall();
  const NPNetscapeFuncs* browser = host->funcs();
  if (!browser->removeproperty(host->npp(), object_, browser->getstringidentifier(name.c_str()))) {
    throw script_error("Removing " + name + " from a page object failed");
  }
}

std::vector<std::string> NPObjectAPI::getMemberNames() const {
  auto host = hostForCall();
  const NPNetscapeFuncs* browser = host->funcs();
  NPIdentifier* ids = nullptr;
  uint32_t count = 0;
  std::vector<std::string> names;
  // Without an enumerate entry, or when it fails, the object reports no names.
  if (!browser->enumerate || !browser->enumerate(host->npp(), object_, &ids, &count)) return names;
  for (uint32_t i = 0; i < count; ++i) {
    // Integer identifiers, such as array indices, are reported as decimal text.
    if (browser->identifierisstring(ids[i])) names.push_back(identifierText(browser, ids[i]));
    else names.push_back(std::to_string(browser->intfromidentifier(ids[i])));
  }
  // The identifier array was allocated by the browser and is freed with its memfree.
  if (ids) browser->memfree(ids);
  return names;
}

}  // namespace Npapi
}  // namespace FB
