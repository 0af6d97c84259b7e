// One way to take OpenSSL's "gost" engine: look it up (loading it on first use), take a
// functional reference, make the parts its user asks for known to OpenSSL, and give the
// reference back when the holder goes. The GOST module, the soft token, its tool, the CryptoAPI
// stand-in and the token back end each hold their own; what differs between them is what they
// make known and how long they keep it.
//
// The engine calls are deprecated: only files compiled with the deprecation warnings silenced
// include this. Header only, like the owners beside it: the GOST module links none of the others.
#pragma once

#include <openssl/crypto.h>
#include <openssl/engine.h>

namespace dovel::ossl {

// What a holder makes known to OpenSSL besides holding the engine; bits to be combined.
enum GostEngineParts : unsigned {
  // Its key formats: a GOST key in a certificate or a key file can be read. Registered without
  // becoming a default for anything; operations name the engine.
  kGostKeyFormats = 1u << 0,
  // Its key methods: an operation on such a key finds the engine without naming it.
  kGostKeyMethods = 1u << 1,
  // The default for everything it offers (digests, ciphers, keys). The only part whose refusal
  // leaves the holder empty: the others fail for want of memory alone and are not checked.
  kGostDefaultForAll = 1u << 2,
};

class GostEngine {
 public:
  explicit GostEngine(unsigned parts) {
    // OpenSSL sets up its own clean-up at exit here, before a static holder is made, so such a
    // holder is given back before that clean-up runs.
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    ENGINE* found = ENGINE_by_id("gost");
    if (found == nullptr) return;
    if (ENGINE_init(found) == 1) {
      if (parts & kGostKeyFormats) ENGINE_register_pkey_asn1_meths(found);
      if (parts & kGostKeyMethods) ENGINE_register_pkey_meths(found);
      engine_ = found;  // held by the reference ENGINE_init took
    }
    ENGINE_free(found);
    if (engine_ != nullptr && (parts & kGostDefaultForAll) &&
        ENGINE_set_default_string(engine_, "ALL") != 1) {
      ENGINE_finish(engine_);
      engine_ = nullptr;
    }
  }
  ~GostEngine() {
    if (engine_ != nullptr) ENGINE_finish(engine_);
  }
  GostEngine(const GostEngine&) = delete;
  GostEngine& operator=(const GostEngine&) = delete;

  // Null when the engine could not be had.
  ENGINE* get() const { return engine_; }

  // Keeps the reference for the life of the process: it is never given back.
  ENGINE* keepForever() {
    ENGINE* kept = engine_;
    engine_ = nullptr;
    return kept;
  }

 private:
  ENGINE* engine_ = nullptr;
};

}  // namespace dovel::ossl
