/*
 * Binds each OpenSSL type to its free function, so that a unique_ptr releases the object exactly
 * once when it goes out of scope.
 */
#pragma once

// Owning pointers for the OpenSSL objects the service makes and reads.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quorin::service {

// One deleter type for each free function.
template <auto FreeFunction>
struct OpenSslFree {
    // Templated so that it accepts whatever pointer type the function takes; unique_ptr calls it
    // only for a non-null pointer.
    template <class T>
    void operator()(T* object) const {
        FreeFunction(object);
    }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, OpenSslFree<X509_STORE_CTX_free>>;

}  // namespace quorin::service
