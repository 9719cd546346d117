/*
 * Uses OpenSSL to build a two-certificate chain: a self-signed CA and a server certificate signed
 * with the CA's key. Keys, certificates, BIOs and extensions live in owning handles, so each is
 * freed when it leaves scope. Every OpenSSL result goes through check, which throws
 * std::runtime_error naming the failed step. Certificates are first filled with a version, serial,
 * validity, subject and public key. Extensions are added next and the signature comes last. Only
 * PEM text leaves makeLocalIdentity, and the CA's private key is dropped when it returns.
 */
#include "service/tls_identity.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "service/openssl_handles.h"

namespace quorin::service {
namespace {

// validDays is multiplied by this, so 365 days gives 31,536,000 seconds.
constexpr long kSecondsPerDay = 24 * 60 * 60;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("cannot make the TLS certificate: ") + what);
    }
}

KeyPtr makeKey() {
    // Uses OpenSSL 3's one-call key generator for an EC key on the P-256 curve.
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

void setRandomSerial(X509* certificate) {
    const BignumPtr serial(BN_new());
    // 127 random bits: unique enough, and positive as the standard requires.
    check(serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
          "serial number");
    // Writes into the serial-number integer the certificate already owns, so nothing new is
    // allocated here.
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr,
          "serial number");
}

void setName(X509* certificate, const std::string& commonName) {
    X509_NAME* name = X509_get_subject_name(certificate);
    const auto add = [name](const char* field, const std::string& value) {
        // A length of -1 means the value is read up to its NUL, and location -1 with set 0 appends
        // each entry as a new name component. O is added before CN.
        check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                         -1, 0) == 1,
              "subject name");
    };
    add("O", "QuorinLabs");
    add("CN", commonName);
}

CertificatePtr makeCertificate(EVP_PKEY* key, const std::string& commonName, int validDays) {
    CertificatePtr certificate(X509_new());
    check(certificate != nullptr, "allocation");
    // X.509 versions count from zero, so 2 is version 3, the version that allows extensions.
    check(X509_set_version(certificate.get(), 2) == 1, "version");
    setRandomSerial(certificate.get());
    // notBefore is set one hour back, so clients whose clocks run slightly behind still accept the
    // certificate.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validDays * kSecondsPerDay) !=
              nullptr,
          "validity");
    setName(certificate.get(), commonName);
    check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    return certificate;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    // The issuer is passed so that "keyid:always" can copy the issuer's subject key identifier.
    // For the CA the issuer is the certificate itself.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(extension != nullptr, "extension");
    check(X509_add_ext(certificate, extension.get(), -1) == 1, "extension");
}

void sign(X509* certificate, X509* issuer, EVP_PKEY* issuerKey) {
    // The issuer name is set just before signing because the signature covers every field. Signing
    // with an issuer's own subject and key makes the certificate self-signed.
    check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) == 1, "issuer");
    check(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "signature");
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The returned pointer refers to the BIO's internal buffer. The string copies it before the
    // BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string certificatePem(X509* certificate) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM output");
    return bioText(bio.get());
}

std::string privateKeyPem(EVP_PKEY* key) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher or password is given, so the key PEM is written unencrypted.
    check(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM output");
    return bioText(bio.get());
}

std::string subjectAltNames(const std::vector<std::string>& extraAddresses) {
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const std::string& address : extraAddresses) {
        names += ",IP:" + address;
    }
    return names;
}

}  // namespace

TlsIdentity makeLocalIdentity(const std::vector<std::string>& extraAddresses, int validDays) {
    const KeyPtr caKey = makeKey();
    const CertificatePtr ca =
        makeCertificate(caKey.get(), "Zelto Cloud Service Local CA", validDays);
    // pathlen:0 lets this CA sign end-entity certificates only, never another CA.
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The CA's subject key identifier must exist before the server certificate's authority key
    // identifier is built from it.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), ca.get(), caKey.get());

    const KeyPtr serverKey = makeKey();
    const CertificatePtr server = makeCertificate(serverKey.get(), "localhost", validDays);
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_subject_alt_name, subjectAltNames(extraAddresses));
    addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    sign(server.get(), ca.get(), caKey.get());

    return {certificatePem(ca.get()), certificatePem(server.get()), privateKeyPem(serverKey.get())};
}

}  // namespace quorin::service
