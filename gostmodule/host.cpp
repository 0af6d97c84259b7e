// Module-wide state: the host's function list, GOST engine start-up, the token
// hashing switch, and the reading of host key objects.
#include "module.h"
#include "gost_engine.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace gostmodule {

namespace {

// The host functions are the caller's: each thread that called lmInitialize uses the list it
// handed in, so that two hosts (two PKCS#11 libraries sharing this module) calling from their own
// threads never run each other's functions. A thread that never called it uses the list last
// handed in by any thread.
std::mutex g_hostMutex;
CK_FUNCTION_LIST g_hostFunctions{};  // under g_hostMutex
thread_local CK_FUNCTION_LIST t_hostFunctions{};
thread_local bool t_hostGiven = false;
std::atomic<bool> g_engineLoaded{false};
std::atomic<bool> g_hashOnToken{false};

// Looks the GOST engine up (loading it on first use) and makes it the default
// for everything it offers; the module itself keeps no reference, OpenSSL's
// defaults do. Under the signing mutex: a signing call in another thread has
// its own digest as the default, which this would overturn.
bool makeGostEngineDefault() {
  std::lock_guard<std::recursive_mutex> lock(signingMutex());
  return dovel::ossl::GostEngine(dovel::ossl::kGostDefaultForAll).get() != nullptr;
}

}  // namespace

CK_FUNCTION_LIST hostFunctions() {
  if (t_hostGiven) return t_hostFunctions;
  std::lock_guard<std::mutex> lock(g_hostMutex);
  return g_hostFunctions;
}

bool startEngine() {
  if (g_engineLoaded.load()) return true;
  // Only a start-up that worked counts: a failed one is tried again later.
  if (!makeGostEngineDefault()) return false;
  g_engineLoaded.store(true);
  return true;
}

CK_RV refreshEngine() { return makeGostEngineDefault() ? CKR_OK : CKR_FUNCTION_FAILED; }

bool hashOnToken() { return g_hashOnToken.load(); }

std::recursive_mutex& signingMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::size_t wholeAttributeCount(const ObjectAttribute* begin, const ObjectAttribute* end) {
  if (begin == nullptr || end == nullptr || end < begin) return 0;
  // Whole elements only: an end that does not fall on an element boundary
  // must not walk a search past it.
  const auto bytes =
      reinterpret_cast<std::uintptr_t>(end) - reinterpret_cast<std::uintptr_t>(begin);
  return bytes / sizeof(ObjectAttribute);
}

const ObjectAttribute* findAttribute(const HostKeyObject& key, CK_ATTRIBUTE_TYPE type) {
  const ObjectAttribute* begin = key.attributesBegin;
  const std::size_t count = wholeAttributeCount(begin, key.attributesEnd);
  for (std::size_t i = 0; i < count; ++i) {
    if (begin[i].type == type) return &begin[i];
  }
  return nullptr;
}

bool attributeValue(const HostKeyObject& key, CK_ATTRIBUTE_TYPE type, AttributeValue& value) {
  const ObjectAttribute* a = findAttribute(key, type);
  if (a == nullptr) return false;
  value = AttributeValue{};
  if (a->valueBegin != nullptr && a->valueEnd != nullptr && a->valueEnd > a->valueBegin) {
    value.data = a->valueBegin;
    value.size = static_cast<std::size_t>(a->valueEnd - a->valueBegin);
  }
  return true;
}

bool keyClass(const HostKeyObject& key, CK_OBJECT_CLASS& objectClass) {
  AttributeValue value;
  if (!attributeValue(key, CKA_CLASS, value)) return false;
  if (value.size != kClassValueSize) throw kMalformedClassException;
  std::memcpy(&objectClass, value.data, sizeof objectClass);
  return true;
}

}  // namespace gostmodule

extern "C" void lmInitialize(CK_FUNCTION_LIST hostList) {
  gostmodule::startEngine();
  gostmodule::t_hostFunctions = hostList;
  gostmodule::t_hostGiven = true;
  {
    std::lock_guard<std::mutex> lock(gostmodule::g_hostMutex);
    gostmodule::g_hostFunctions = hostList;
  }
  gostmodule::g_hashOnToken.store(false);
}

extern "C" void lmLowInitialize(void) { gostmodule::startEngine(); }

extern "C" CK_RV lmFreeBuffer(void* buffer) {
  std::free(buffer);
  return CKR_OK;
}

extern "C" CK_RV lmSetHashOnToken(CK_BBOOL enabled) {
  gostmodule::g_hashOnToken.store(enabled != CK_FALSE);
  return CKR_OK;
}
