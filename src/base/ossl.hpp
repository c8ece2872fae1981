// ossl: owners and checks for the OpenSSL objects that the device key, the
// envelope and the passkey check use directly.
//
// The calls these wrap fail only when OpenSSL cannot allocate; callers whose
// contract has no failure stop the process then (need()), since there is
// nothing sound to carry on with. Secret-bearing objects are cleared on free.
//
// Thread rules: p256() is built once, thread-safely, and only read after.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <memory>

namespace kivo_assist::ossl {

[[noreturn]] inline void out_of_resources() { std::abort(); }

template <class T>
T* need(T* p) {
  if (p == nullptr) out_of_resources();
  return p;
}
inline void need(int rc) {
  if (rc != 1) out_of_resources();
}

struct Free {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

inline const EC_GROUP* p256() {
  static const EC_GROUP* group = need(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group;
}

}  // namespace kivo_assist::ossl
