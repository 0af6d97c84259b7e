// Vendor extensions over the GOST module.
#include "extensions.h"

#include "module.h"
#include "ossl_ptr.h"
#include "signer_info.h"
#include "softtoken.h"
#include "state.h"

#include <dlfcn.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdlib>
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

// The state directory this library was initialised with, where its controls are armed.
std::string initializedDirectory() {
  State& st = state();
  std::lock_guard<std::mutex> guard(st.lock);
  return st.dir;
}

// One attribute of a token object, read through this library's own functions; false when it
// cannot be read.
bool readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   Bytes& value) {
  CK_FUNCTION_LIST* f = softtokenFunctionList();
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return false;
  value.assign(attribute.ulValueLen, 0);
  attribute.pValue = value.data();
  return f->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK;
}

// The test control's other-key signature: the signer info's signature made again, over the same
// signed attributes, by a private key under the certificate's id whose signature the certificate
// does not verify. The envelope is replaced only when such a key signed.
void signWithOtherKey(LM_FUNCTION_LIST& t, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                      CK_BYTE_PTR* envelope, CK_ULONG* envelopeLength) {
  using dovel::ossl::Pkcs7Ptr, dovel::ossl::X509Ptr;
  Bytes der, id;
  if (!readAttribute(session, certificate, CKA_VALUE, der) ||
      !readAttribute(session, certificate, CKA_ID, id))
    return;
  const unsigned char* p = der.data();
  X509Ptr signer(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  const unsigned char* q = *envelope;
  Pkcs7Ptr signedData(d2i_PKCS7(nullptr, &q, static_cast<long>(*envelopeLength)));
  if (!signer || !signedData || PKCS7_type_is_signed(signedData.get()) != 1) return;
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signedData.get()), 0);
  if (info == nullptr || sk_X509_ATTRIBUTE_num(info->auth_attr) <= 0) return;
  unsigned char* attributes = nullptr;
  const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(info->auth_attr), &attributes,
                                   ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  if (length <= 0) return;
  unsigned char hash[32];
  Digest digest;
  const bool hashed =
      digest.ok() && digest.update(attributes, static_cast<size_t>(length)) && digest.finish(hash);
  OPENSSL_free(attributes);
  if (!hashed) return;

  CK_FUNCTION_LIST* f = softtokenFunctionList();
  CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateKey, sizeof privateKey},
                           {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
  CK_OBJECT_HANDLE keys[16];
  CK_ULONG count = 0;
  if (f->C_FindObjectsInit(session, search, 2) != CKR_OK) return;
  CK_RV found = f->C_FindObjects(session, keys, 16, &count);
  f->C_FindObjectsFinal(session);
  if (found != CKR_OK) return;
  for (CK_ULONG k = 0; k < count; ++k) {
    CK_MECHANISM mechanism{CKM_GOSTR3410, nullptr, 0};
    CK_BYTE signature[64];
    CK_ULONG signatureLength = sizeof signature;
    if (f->C_SignInit(session, &mechanism, keys[k]) != CKR_OK ||
        f->C_Sign(session, hash, sizeof hash, signature, &signatureLength) != CKR_OK ||
        ASN1_STRING_set(info->enc_digest, signature, static_cast<int>(signatureLength)) != 1)
      continue;
    if (dovel::ossl::signedAttributesVerify(info, X509_get0_pubkey(signer.get()))) continue;
    const int size = i2d_PKCS7(signedData.get(), nullptr);
    auto* out =
        size > 0 ? static_cast<CK_BYTE_PTR>(std::malloc(static_cast<size_t>(size))) : nullptr;
    if (out == nullptr) return;
    unsigned char* write = out;
    i2d_PKCS7(signedData.get(), &write);
    if (t.lmFreeBuffer) t.lmFreeBuffer(*envelope);
    *envelope = out;
    *envelopeLength = static_cast<CK_ULONG>(size);
    return;
  }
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
    CK_RV rv = t.lmSignPkcs7(session, data, length, certificate, envelope, envelopeLength,
                             privateKey, certificates, certificateCount, flags);
    if (rv == CKR_OK && envelope != nullptr && envelopeLength != nullptr) {
      const std::string dir = initializedDirectory();
      if (otherKeySignatureArmed(dir)) {
        signWithOtherKey(t, session, certificate, envelope, envelopeLength);
        otherKeySignatureMade(dir);
      }
    }
    return rv;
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
