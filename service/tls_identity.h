#pragma once

// A throw-away certificate authority and a server certificate it signed, made at start-up when
// no certificate is configured. Only the CA certificate leaves the process (written for the
// downloader to trust); the CA's key is dropped as soon as the server certificate is signed,
// so nothing else can ever be issued under it.

#include <string>
#include <vector>

namespace quorin::service {

struct TlsIdentity {
    std::string caCertificatePem;
    std::string certificatePem;  // the server certificate
    std::string privateKeyPem;   // the server certificate's key, PKCS #8
};

// EC P-256 keys, SHA-256 signatures, valid from an hour ago for `validDays` days. The server
// certificate names DNS "localhost" and the IP addresses 127.0.0.1 and ::1, plus every address
// in `extraAddresses` (IPv4 or IPv6 text). Throws std::runtime_error when OpenSSL fails.
TlsIdentity makeLocalIdentity(const std::vector<std::string>& extraAddresses = {},
                              int validDays = 365);

}  // namespace quorin::service
