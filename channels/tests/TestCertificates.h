// Key material for the TLS self-tests, made at run time with the openssl command.
#pragma once

#include "tools/SSLContext.h"

#include <string>

namespace channeltest {

// The options of a server that presents file (certificate and encrypted key, one of the files
// above) and trusts only the root.
std::string serverOptions(const std::string& file);

// A TLS context made from option text ("key=value;..."), as a channel's URI gives it.
tools::SSLContext contextFrom(const std::string& options);

// Made once per test process in a temporary folder of its own, which is removed at exit; nothing
// of it is ever part of the source tree. Every key of the root's chain is RSA-2048 and every signature SHA-256, as
// OpenSSL's default security level requires.
struct TestCertificates
{
    // The material, made on first use. Throws std::runtime_error (with the openssl command's error
    // output) when it cannot be made. Any thread.
    static const TestCertificates& get();

    std::string folder;
    // A random pass phrase; it protects both private keys (PEM, DES-EDE3-CBC) and the PKCS#12 file.
    std::string passPhrase;
    // root.pem: the self-signed root certificate "Velmo Test Root".
    std::string rootFile;
    // server.pem: the encrypted key, then the certificate for "localhost" and 127.0.0.1.
    std::string serverFile;
    // otherhost.pem: the same for "otherhost" only.
    std::string otherHostFile;
    // server.p12: the server's key, certificate and the root as its chain.
    std::string serverPKCS12File;
    // expired.pem and not-yet-valid.pem: an unencrypted key, then a self-signed certificate for
    // "localhost" valid from 2020-01-01 to 2020-01-02, and from 2099-01-01 to 2099-01-02.
    std::string expiredFile;
    std::string notYetValidFile;

    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
};

} // namespace channeltest
