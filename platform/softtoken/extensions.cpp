// Vendor extensions over the GOST module.
#include "extensions.h"

#include "module.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace dovel::softtoken {
namespace {

struct Module {
  std::mutex lock;
  bool tried = false;
  LM_FUNCTION_LIST* table = nullptr;
};

Module& module() {
  static Module* instance = new Module;  // freed at unload, as the state is
  return *instance;
}

__attribute__((destructor)) void freeModule() { delete &module(); }

// The module is looked for beside this library only.
std::string moduleDirectory() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&moduleDirectory), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The module's main table, with this library's function list handed to it again: both vendor
// libraries of a process share one module, which keeps only the last list it was given.
// Runs under the module lock, which the caller keeps for the whole extension call.
LM_FUNCTION_LIST* table(Module& m) {
  if (!m.tried) {
    m.tried = true;
    std::string path = moduleDirectory() + "qvPKCS11x.so";
    // Kept loaded for the life of the process, as the module expects.
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      auto get = reinterpret_cast<void (*)(LM_FUNCTION_LIST**)>(dlsym(handle, "lmGetFunctionList"));
      if (get) get(&m.table);
    }
  }
  if (m.table && m.table->lmInitialize) m.table->lmInitialize(*softtokenFunctionList());
  return m.table;
}

template <typename Call>
CK_RV withModule(Call call) {
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  LM_FUNCTION_LIST* t = table(m);
  if (!t) return CKR_FUNCTION_FAILED;
  return call(*t);
}

}  // namespace

CK_RV extensionCreateCsr(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* dn,
                         CK_ULONG dnCount, CK_BYTE_PTR* csr, CK_ULONG* csrLength,
                         CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes,
                         CK_ULONG attributeCount, CK_CHAR_PTR* extensions,
                         CK_ULONG extensionCount) {
  auto texts = [](CK_CHAR_PTR* list) { return reinterpret_cast<const char* const*>(list); };
  return withModule([&](LM_FUNCTION_LIST& t) {
    if (!t.lmCreateCertificateRequest) return CKR_FUNCTION_NOT_SUPPORTED;
    return t.lmCreateCertificateRequest(session, publicKey, texts(dn), dnCount, csr, csrLength,
                                        privateKey, texts(attributes), attributeCount,
                                        texts(extensions), extensionCount);
  });
}

CK_RV extensionPkcs7Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                         CK_OBJECT_HANDLE certificate, CK_BYTE_PTR* envelope,
                         CK_ULONG* envelopeLength, CK_OBJECT_HANDLE privateKey,
                         CK_OBJECT_HANDLE* certificates, CK_ULONG certificateCount,
                         CK_ULONG flags) {
  return withModule([&](LM_FUNCTION_LIST& t) {
    if (!t.lmSignPkcs7) return CKR_FUNCTION_NOT_SUPPORTED;
    return t.lmSignPkcs7(session, data, length, certificate, envelope, envelopeLength, privateKey,
                         certificates, certificateCount, flags);
  });
}

CK_RV extensionCertificateInfo(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                               CK_CHAR_PTR* info, CK_ULONG* infoLength) {
  return withModule([&](LM_FUNCTION_LIST& t) {
    if (!t.lmCertificateToText) return CKR_FUNCTION_NOT_SUPPORTED;
    return t.lmCertificateToText(session, certificate, reinterpret_cast<char**>(info), infoLength);
  });
}

CK_RV extensionFreeBuffer(CK_BYTE_PTR buffer) {
  if (!buffer) return CKR_OK;
  return withModule([&](LM_FUNCTION_LIST& t) {
    if (!t.lmFreeBuffer) return CKR_FUNCTION_NOT_SUPPORTED;
    return t.lmFreeBuffer(buffer);
  });
}

}  // namespace dovel::softtoken
