/*
 * Checks the local TLS identity by parsing the PEM texts it returns back into OpenSSL objects.
 * verify runs OpenSSL's own chain and name check with the generated CA as the only trust anchor.
 * The tests cover the CA flag, the names and addresses the server certificate covers, the key
 * type, and that each call makes a new CA.
 */
#include "service/tls_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "service/openssl_handles.h"

namespace quorin::service {
namespace {

// Parses PEM text through a memory BIO; a null result means parsing failed, which the first test
// asserts against.
CertificatePtr readCertificate(const std::string& pem) {
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return CertificatePtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr readKey(const std::string& pem) {
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Verifies `server` against `ca` alone, for the host name or IP address `peer`.
int verify(X509* ca, X509* server, const std::string& peer, bool isAddress) {
    const StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca);
    const StoreContextPtr context(X509_STORE_CTX_new());
    // No untrusted intermediates are given, so the server certificate must chain straight to ca.
    X509_STORE_CTX_init(context.get(), store.get(), server, nullptr);
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    // Requires a certificate usable for a TLS server, not just any valid chain.
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    if (isAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, peer.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(parameters, peer.c_str(), 0);
    }
    // Gives X509_V_OK or the context's error code, such as a host or address mismatch.
    if (X509_verify_cert(context.get()) == 1) {
        return X509_V_OK;
    }
    return X509_STORE_CTX_get_error(context.get());
}

class TlsIdentityTest : public testing::Test {
  protected:
    TlsIdentityTest()
        : identity_(makeLocalIdentity({"192.0.2.7"})),
          ca_(readCertificate(identity_.caCertificatePem)),
          server_(readCertificate(identity_.certificatePem)),
          key_(readKey(identity_.privateKeyPem)) {}

    TlsIdentity identity_;
    CertificatePtr ca_;
    CertificatePtr server_;
    KeyPtr key_;
};

TEST_F(TlsIdentityTest, MakesACaWithCaBasicConstraints) {
    ASSERT_TRUE(ca_ && server_ && key_);
    EXPECT_EQ(X509_check_ca(ca_.get()), 1);
    EXPECT_EQ(X509_get_extension_flags(ca_.get()) & EXFLAG_CA,
              static_cast<std::uint32_t>(EXFLAG_CA));
    // The server certificate itself must not be a CA.
    EXPECT_EQ(X509_check_ca(server_.get()), 0);
}

TEST_F(TlsIdentityTest, ServerCertificateVerifiesForLoopbackNamesAndExtraAddresses) {
    EXPECT_EQ(verify(ca_.get(), server_.get(), "localhost", false), X509_V_OK);
    EXPECT_EQ(verify(ca_.get(), server_.get(), "127.0.0.1", true), X509_V_OK);
    EXPECT_EQ(verify(ca_.get(), server_.get(), "::1", true), X509_V_OK);
    EXPECT_EQ(verify(ca_.get(), server_.get(), "192.0.2.7", true), X509_V_OK);
    EXPECT_EQ(verify(ca_.get(), server_.get(), "example.com", false), X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(verify(ca_.get(), server_.get(), "127.0.0.2", true), X509_V_ERR_IP_ADDRESS_MISMATCH);
}

TEST_F(TlsIdentityTest, KeyIsEcP256AndBelongsToTheServerCertificate) {
    EXPECT_EQ(X509_check_private_key(server_.get(), key_.get()), 1);
    EXPECT_TRUE(EVP_PKEY_is_a(key_.get(), "EC"));
    char group[64] = {};
    std::size_t length = 0;
    // The group name is written into the 64-byte buffer, zeroed beforehand, and compared as a C
    // string.
    EVP_PKEY_get_group_name(key_.get(), group, sizeof group, &length);
    EXPECT_EQ(std::string(group), "prime256v1");
}

TEST_F(TlsIdentityTest, EveryCallMakesANewAuthority) {
    const TlsIdentity other = makeLocalIdentity();
    const CertificatePtr otherCa = readCertificate(other.caCertificatePem);
    EXPECT_NE(other.caCertificatePem, identity_.caCertificatePem);
    // The first identity's server certificate must not chain to the second call's CA.
    EXPECT_NE(verify(otherCa.get(), server_.get(), "localhost", false), X509_V_OK);
}

}  // namespace
}  // namespace quorin::service
