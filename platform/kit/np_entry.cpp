// The plug-in library's NPAPI exports and the NPP_* entries the browser calls: each one finds
// the instance's NpapiPlugin and keeps every exception inside the library.
#include <cstring>

#include "factory_base.h"
#include "npapi_plugin.h"

using FB::Npapi::NpapiBrowserHost;
using FB::Npapi::NpapiPlugin;
using FB::Npapi::NpapiPluginPtr;

namespace {

// The flag is set once globalPluginInitialize has succeeded, so a repeated NP_Initialize does not
// run it again and NP_Shutdown deinitializes only what was initialized.
bool g_initialized = false;
// These strings hold the texts NP_GetValue hands out, so their c_str pointers stay valid after it
// returns, until the next call for the same value.
std::string g_moduleName;
std::string g_moduleDescription;

NpapiPlugin* pluginOf(NPP instance) {
  if (!instance || !instance->pdata) return nullptr;
  // pdata holds a heap-allocated NpapiPluginPtr that NPP_New sets and NPP_Destroy deletes.
  return static_cast<NpapiPluginPtr*>(instance->pdata)->get();
}

// Runs `call` on the instance's plug-in: `missing` when there is none, `failed` when it throws.
template <typename Result, typename Call>
Result callPlugin(NPP instance, Result missing, Result failed, Call call) {
  NpapiPlugin* plugin = pluginOf(instance);
  // missing and failed let each entry choose its answers: NPP_HandleEvent reports 0 in both cases,
  // and the others report an NPError.
  if (!plugin) return missing;
  try {
    return call(*plugin);
  } catch (...) {
    // Every exception stops here, so none unwinds through the browser's C call.
    return failed;
  }
}

NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t, int16_t argc, char* argn[],
                char* argv[], NPSavedData*) {
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  // NP_Initialize must have stored the browser table first, because the host and its wrappers call
  // through it.
  if (!FB::Npapi::browserFuncs()) return NPERR_GENERIC_ERROR;
  // The nothrow new turns a lack of memory into an NPError instead of an exception.
  auto* holder = new (std::nothrow) NpapiPluginPtr();
  if (!holder) return NPERR_OUT_OF_MEMORY_ERROR;
  try {
    // A null MIME type reaches the factory as an empty string.
    auto host = std::make_shared<NpapiBrowserHost>(instance);
    *holder = getFactoryInstance()->createNpapiPlugin(host, pluginType ? pluginType : "");
    if (!*holder) {
      delete holder;
      return NPERR_GENERIC_ERROR;
    }
    // pdata is set before init, so browser calls made during init already find the plug-in.
    instance->pdata = holder;
    const NPError result = (*holder)->init(argc, argn, argv);
    // A failed init still gets shutdown, and pdata is cleared so that later NPP_* calls answer
    // NPERR_INVALID_INSTANCE_ERROR.
    if (result != NPERR_NO_ERROR) {
      (*holder)->shutdown();
      delete holder;
      instance->pdata = nullptr;
    }
    return result;
  } catch (const std::bad_alloc&) {
    // The holder is still empty when the host or the factory threw, so shutdown runs only on a
    // plug-in that was made.
    if (*holder) (*holder)->shutdown();
    delete holder;
    instance->pdata = nullptr;
    return NPERR_OUT_OF_MEMORY_ERROR;
  } catch (...) {
    if (*holder) (*holder)->shutdown();
    delete holder;
    instance->pdata = nullptr;
    return NPERR_GENERIC_ERROR;
  }
}

NPError NPP_Destroy(NPP instance, NPSavedData** save) {
  // The plug-in saves no data for the browser.
  if (save) *save = nullptr;
  if (!instance || !instance->pdata) return NPERR_INVALID_INSTANCE_ERROR;
  auto* holder = static_cast<NpapiPluginPtr*>(instance->pdata);
  try {
    (*holder)->shutdown();
  } catch (...) {
  }
  // Exceptions from shutdown are dropped, so pdata is always cleared and the holder always freed.
  instance->pdata = nullptr;
  delete holder;
  return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
  return callPlugin<NPError>(instance, NPERR_INVALID_INSTANCE_ERROR, NPERR_GENERIC_ERROR,
                             [&](NpapiPlugin& plugin) { return plugin.setWindow(window); });
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
  return callPlugin<NPError>(instance, NPERR_INVALID_INSTANCE_ERROR, NPERR_GENERIC_ERROR,
                             [&](NpapiPlugin& plugin) { return plugin.getValue(variable, value); });
}

NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value) {
  return callPlugin<NPError>(instance, NPERR_INVALID_INSTANCE_ERROR, NPERR_GENERIC_ERROR,
                             [&](NpapiPlugin& plugin) { return plugin.setValue(variable, value); });
}

int16_t NPP_HandleEvent(NPP instance, void* event) {
  // 0 tells the browser the event was not handled, which is also the answer when the plug-in is
  // missing or throws.
  return callPlugin<int16_t>(instance, 0, 0,
                             [&](NpapiPlugin& plugin) { return plugin.handleEvent(event); });
}

// The plug-in takes no streams.
NPError NPP_NewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t*) { return NPERR_GENERIC_ERROR; }
NPError NPP_DestroyStream(NPP, NPStream*, NPReason) { return NPERR_NO_ERROR; }
int32_t NPP_WriteReady(NPP, NPStream*) { return 0; }
// A negative result refuses the stream's data.
int32_t NPP_Write(NPP, NPStream*, int32_t, int32_t, void*) { return -1; }
void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
void NPP_Print(NPP, NPPrint*) {}
void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

}  // namespace

extern "C" {

NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
  if (!pFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
  // A browser that gives a size gets only the entries that fit in it.
  const std::size_t room = pFuncs->size == 0 ? sizeof(NPPluginFuncs) : pFuncs->size;
  // A size of 0 is read as the full table. A table shorter than the offset of gotfocus cannot hold
  // setvalue, the last entry filled in below.
  if (room < offsetof(NPPluginFuncs, gotfocus)) return NPERR_INVALID_FUNCTABLE_ERROR;
  NPPluginFuncs funcs;
  // Zeroing leaves every entry not set below null.
  std::memset(&funcs, 0, sizeof funcs);
  // With a size past gotfocus but smaller than the table, funcs.size records that size and only
  // that many bytes are copied, so the browser's memory beyond it is untouched.
  funcs.size = static_cast<uint16_t>(std::min(room, sizeof(NPPluginFuncs)));
  funcs.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  funcs.newp = NPP_New;
  funcs.destroy = NPP_Destroy;
  funcs.setwindow = NPP_SetWindow;
  funcs.newstream = NPP_NewStream;
  funcs.destroystream = NPP_DestroyStream;
  funcs.asfile = NPP_StreamAsFile;
  funcs.writeready = NPP_WriteReady;
  funcs.write = NPP_Write;
  funcs.print = NPP_Print;
  funcs.event = NPP_HandleEvent;
  funcs.urlnotify = NPP_URLNotify;
  funcs.getvalue = NPP_GetValue;
  funcs.setvalue = NPP_SetValue;
  std::memcpy(pFuncs, &funcs, funcs.size);
  return NPERR_NO_ERROR;
}

NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs) {
  if (!bFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
  // A browser with a newer major version is refused; an older or equal one is accepted.
  if ((bFuncs->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  // Everything the kit calls lies up to setexception.
  if (bFuncs->size < offsetof(NPNetscapeFuncs, pushpopupsenabledstate)) {
    return NPERR_INVALID_FUNCTABLE_ERROR;
  }
  if (pFuncs) {
    // A given plug-in table is filled as NP_GetEntryPoints does, and its failure ends the call.
    const NPError entries = NP_GetEntryPoints(pFuncs);
    if (entries != NPERR_NO_ERROR) return entries;
  }
  try {
    // The browser table is stored before the global initialize so the factory can use it; a
    // failure clears it again.
    FB::Npapi::setBrowserFuncs(bFuncs);
    if (!g_initialized) {
      getFactoryInstance()->globalPluginInitialize();
      g_initialized = true;
    }
  } catch (...) {
    FB::Npapi::setBrowserFuncs(nullptr);
    return NPERR_MODULE_LOAD_FAILED_ERROR;
  }
  return NPERR_NO_ERROR;
}

NPError NP_Shutdown(void) {
  try {
    // NP_Shutdown always succeeds: a throwing deinitialize is ignored, and the table is cleared
    // afterwards so that releaseObject stops calling the browser.
    if (g_initialized) getFactoryInstance()->globalPluginDeinitialize();
  } catch (...) {
  }
  g_initialized = false;
  FB::Npapi::setBrowserFuncs(nullptr);
  return NPERR_NO_ERROR;
}

const char* NP_GetMIMEDescription(void) { return pluginMimeDescription(); }

NPError NP_GetValue(void*, NPPVariable variable, void* value) {
  // value is the browser's out parameter; the answers below write a string pointer or an NPBool
  // into it.
  if (!value) return NPERR_INVALID_PARAM;
  try {
    // Without an instance the browser learns the name and the description of the empty type.
    switch (variable) {
      case NPPVpluginNameString:
        g_moduleName = getFactoryInstance()->getPluginName("");
        *static_cast<const char**>(value) = g_moduleName.c_str();
        return NPERR_NO_ERROR;
      case NPPVpluginDescriptionString:
        g_moduleDescription = getFactoryInstance()->getPluginDescription("");
        *static_cast<const char**>(value) = g_moduleDescription.c_str();
        return NPERR_NO_ERROR;
      case NPPVpluginNeedsXEmbed:
        *static_cast<NPBool*>(value) = false;
        return NPERR_NO_ERROR;
      default:
        // Other questions are refused without writing to value.
        return NPERR_INVALID_PARAM;
    }
  } catch (...) {
    return NPERR_GENERIC_ERROR;
  }
}

}  // extern "C"
