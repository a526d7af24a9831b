#include "tools/SSLContext.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "Common/RegularFile.h"
#include "net/LogThrottle.h"
#include "tools/InternalException.h"
#include "tools/OpenSSLLibrary.h"
#include "tools/ParsedOptions.h"
#include "tools/SSLException.h"

#include <log4cxx/logger.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

namespace tools {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.tools.SSLContext")

struct ContextFree
{
    void operator()(SSL_CTX* handle) const { SSL_CTX_free(handle); }
};
struct FileClose
{
    void operator()(FILE* file) const { fclose(file); }
};
struct PKCS12Free
{
    void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct CertificateStackFree
{
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

[[noreturn]] void throwOpenSSLError()
{
    throw SSLException(0, "openssl", true);
}

// A key or PKCS#12 file that would not decrypt or pass its integrity check: the pass phrase.
bool isPassPhraseFailure(unsigned long code)
{
    const int reason = ERR_GET_REASON(code);
    switch (ERR_GET_LIB(code))
    {
    case ERR_LIB_PROV:
        return reason == PROV_R_BAD_DECRYPT;
    case ERR_LIB_EVP:
        return reason == EVP_R_BAD_DECRYPT;
    case ERR_LIB_PEM:
        return reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ ||
               reason == PEM_R_PROBLEMS_GETTING_PASSWORD;
    case ERR_LIB_PKCS12:
        return reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR || reason == PKCS12_R_MAC_VERIFY_FAILURE;
    default:
        return false;
    }
}

// A wrong pass phrase decrypts a key to garbage whose padding passes the cipher's check about once
// in 256 tries: the decoder then fails on the garbage instead.
bool isDecodingFailure(unsigned long code)
{
    const int library = ERR_GET_LIB(code);
    return library == ERR_LIB_OSSL_DECODER || library == ERR_LIB_ASN1;
}

// Why the OpenSSL call that just failed did, in an operator's words, read from the thread's error
// queue without taking anything off it (the exception takes it all): the system's text for a file
// that could not be read, the pass phrase for a file that would not decrypt, else OpenSSL's reason.
// passPhraseAsked: the call asked for the pass phrase, so what it could not decode did not decrypt
// with the pass phrase set, or without one.
std::string failureReason(const std::string& passPhrase, bool passPhraseAsked)
{
    const unsigned long first = ERR_peek_error();
    if (first == 0)
        return std::string();
    if (ERR_GET_LIB(first) == ERR_LIB_SYS)
        return std::strerror(ERR_GET_REASON(first));
    const unsigned long last = ERR_peek_last_error();
    if (isPassPhraseFailure(first) || isPassPhraseFailure(last) ||
        (passPhraseAsked && (isDecodingFailure(first) || isDecodingFailure(last))))
        return passPhrase.empty() ? "it needs a pass phrase and PrivatePassword is not set"
                                  : "wrong pass phrase (PrivatePassword)";
    const char* const reason = ERR_reason_error_string(first);
    return reason ? reason : std::string();
}

// The places where common systems keep their CA bundle, in the order they are tried.
const char* const szCommonLocations[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
};

// Existence alone is not enough: the file must be readable.
bool file_exists(const char* path)
{
    return std::ifstream(path).is_open();
}

std::string determineDefaultCAFile()
{
    for (const char* path : szCommonLocations)
    {
        if (file_exists(path))
            return path;
    }
    return std::string();
}

// A certificate's time as "2030-01-31 12:00:00Z".
std::string isoTime(const ASN1_TIME* time)
{
    const std::unique_ptr<BIO, int (*)(BIO*)> text(BIO_new(BIO_s_mem()), &BIO_free);
    if (!text || ASN1_TIME_print_ex(text.get(), time, ASN1_DTFLGS_ISO8601) != 1)
        return "?";
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(text.get(), &bytes);
    return std::string(bytes, static_cast<size_t>(length));
}

// A certificate name in one-line form, cut to what a 256-byte buffer holds.
std::string oneLine(const X509_NAME* name)
{
    char text[256] = {};
    X509_NAME_oneline(name, text, sizeof(text));
    return text;
}

} // namespace

const SSLContext::Option SSLContext::kOptions[] = {
    {"CertificateFile", &SSLContext::m_certificateFile, false},
    {"PrivateKeyFile", &SSLContext::m_privateKeyFile, false},
    {"PrivatePassword", &SSLContext::m_privatePassword, true},
    {"NoCertify", &SSLContext::m_noCertify, false},
    {"LoadCryptoCertStore", &SSLContext::m_loadCryptoCertStore, false},
    {"CAFile", &SSLContext::m_caFile, false},
    {"CAPath", &SSLContext::m_caPath, false},
    {"PKCS12File", &SSLContext::m_pkcs12File, false},
    {"CipherList", &SSLContext::m_cipherList, false},
    {"EnableWeakMethods", &SSLContext::m_enableWeakMethods, false},
};

SSLContext::SSLContext()
    : m_handle(nullptr),
      m_loadCryptoCertStore("false"),
      m_caFile(determineDefaultCAFile()),
      m_cipherList(defaultCipherList),
      m_enableWeakMethods("false")
{
    OpenSSLLibrary::initialise();
}

SSLContext::SSLContext(const ParsedOptions& options) : SSLContext()
{
    for (const Option& option : kOptions)
        options.get(option.key, this->*option.field);
}

SSLContext::SSLContext(const SSLContext& other) : m_handle(nullptr)
{
    for (const Option& option : kOptions)
        this->*option.field = other.*option.field;
}

SSLContext::SSLContext(SSLContext&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr))
{
    for (const Option& option : kOptions)
        this->*option.field = std::exchange(other.*option.field, std::string());
    // The pass-phrase callback reads the pass phrase from the context that owns the handle.
    if (m_handle)
        SSL_CTX_set_default_passwd_cb_userdata(m_handle, this);
}

SSLContext::~SSLContext()
{
    SSL_CTX_free(m_handle);
}

bool SSLContext::getOption(const std::string& key, std::string& value) const
{
    for (const Option& option : kOptions)
    {
        if (key == option.key)
        {
            value = this->*option.field;
            return true;
        }
    }
    return false;
}

bool SSLContext::readsKey(const std::string& key, bool& secret)
{
    for (const Option& option : kOptions)
    {
        if (key == option.key)
        {
            secret = option.secret;
            return true;
        }
    }
    return false;
}

std::vector<std::string> SSLContext::keys()
{
    std::vector<std::string> all;
    for (const Option& option : kOptions)
        all.push_back(option.key);
    return all;
}

SSL_CTX* SSLContext::getHandle()
{
    if (!m_handle)
        setup(false);
    return m_handle;
}

void SSLContext::setup(bool client)
{
    std::unique_ptr<SSL_CTX, ContextFree> handle(SSL_CTX_new(TLS_method()));
    if (!handle)
        throwOpenSSLError();
    SSL_CTX* const ctx = handle.get();

    // TLS 1.2 at least, even when a cipher list lowers the security level far enough to allow less.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        throwOpenSSLError();
    if (m_enableWeakMethods == "true")
        LOG4CXX_WARN(logger(),
                     "EnableWeakMethods=true is ignored: weak methods are not supported, TLS 1.2 is the minimum");
    else
        LOG4CXX_INFO(logger(), "disabling SSLv2 and SSLv3");
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE);

    // Installed even without a pass phrase: OpenSSL's own callback would prompt on the terminal.
    SSL_CTX_set_default_passwd_cb(ctx, &SSLContext::pemPasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, this);

    if (!m_certificateFile.empty())
    {
        const std::string unreadable = "unable to load certificate file '" + m_certificateFile + "'";
        failIfNoFile(unreadable, m_certificateFile);
        if (SSL_CTX_use_certificate_chain_file(ctx, m_certificateFile.c_str()) != 1)
            fail(unreadable);
    }
    if (!m_pkcs12File.empty())
        fillSSLContextFromPKCS12File(ctx);
    if (!m_privateKeyFile.empty())
    {
        failIfNoFile("unable to load private key file '" + m_privateKeyFile + "'", m_privateKeyFile);
        m_passPhraseAsked = false;
        if (SSL_CTX_use_PrivateKey_file(ctx, m_privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            fail("unable to load private key file '" + m_privateKeyFile + "'", m_passPhraseAsked);
        if (!m_certificateFile.empty() && SSL_CTX_check_private_key(ctx) != 1)
            fail("private key file '" + m_privateKeyFile + "' does not match certificate file '" + m_certificateFile +
                 "'");
    }
    else if (!m_certificateFile.empty())
    {
        // A key kept beside its certificate in one file needs no "PrivateKeyFile".
        m_passPhraseAsked = false;
        if (SSL_CTX_use_PrivateKey_file(ctx, m_certificateFile.c_str(), SSL_FILETYPE_PEM) != 1)
        {
            if (m_passPhraseAsked)
                fail("unable to load the private key of certificate file '" + m_certificateFile + "'", true);
            // No key there: the check below says so; OpenSSL's reason here ("no start line") would
            // tell an operator nothing.
            ERR_clear_error();
        }
    }
    // A certificate without its key would be accepted here and fail every handshake later.
    const std::string certificateSource =
        m_pkcs12File.empty() ? "certificate file '" + m_certificateFile + "'" : "PKCS#12 file '" + m_pkcs12File + "'";
    if (SSL_CTX_get0_certificate(ctx) && SSL_CTX_check_private_key(ctx) != 1)
        failWithoutKey(certificateSource);
    if (!client)
    {
        warnOutsideValidity(SSL_CTX_get0_certificate(ctx), certificateSource, "a certificate");
        // A chain file's or PKCS#12 file's intermediates: any one outside its dates fails every
        // verifying client as the certificate itself would.
        STACK_OF(X509)* chain = nullptr;
        STACK_OF(X509)* extra = nullptr;
        SSL_CTX_get0_chain_certs(ctx, &chain);
        SSL_CTX_get_extra_chain_certs_only(ctx, &extra);
        for (STACK_OF(X509) * certificates : {chain, extra})
        {
            for (int i = 0; certificates && i < sk_X509_num(certificates); ++i)
            {
                const X509* const certificate = sk_X509_value(certificates, i);
                warnOutsideValidity(certificate, certificateSource,
                                    "the chain's certificate '" +
                                        Common::Redaction::escapeForLog(oneLine(X509_get_subject_name(certificate))) +
                                        "'");
            }
        }
    }

    if (!m_caFile.empty() || !m_caPath.empty())
    {
        if (!m_caFile.empty())
            failIfNoFile("unable to load CA file '" + m_caFile + "'", m_caFile);
        if (SSL_CTX_load_verify_locations(ctx, m_caFile.empty() ? nullptr : m_caFile.c_str(),
                                          m_caPath.empty() ? nullptr : m_caPath.c_str()) != 1)
            fail(m_caPath.empty()   ? "unable to load CA file '" + m_caFile + "'"
                 : m_caFile.empty() ? "unable to use CA path '" + m_caPath + "'"
                                    : "unable to load CA file '" + m_caFile + "' or to use CA path '" + m_caPath + "'");
    }
    else if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        fail("unable to set default paths for verifying CA's");

    if (!m_cipherList.empty() && SSL_CTX_set_cipher_list(ctx, m_cipherList.c_str()) != 1)
        fail("unable to set cipher list to '" + m_cipherList + "'");

    if (m_noCertify == "true")
    {
        LOG4CXX_WARN(logger(), "NoCertify=true: the peer's certificate is not verified");
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    else
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &SSLContext::verifyCallback);

    // No resumption of any kind: no session cache, no tickets (TLS 1.3 would otherwise still send
    // them).
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_CTX_set_num_tickets(ctx, 0);

    // A well-known group sized to the certificate's key, not one of our own making.
    if (SSL_CTX_set_dh_auto(ctx, 1) != 1)
        fail("unable to set Diffie-Hellman key");

    SSL_CTX_free(std::exchange(m_handle, handle.release()));
}

void SSLContext::fail(const std::string& text, bool passPhraseAsked) const
{
    const std::string reason = failureReason(m_privatePassword, passPhraseAsked);
    LOG4CXX_ERROR(logger(), text << (reason.empty() ? std::string() : ": " + reason));
    throwOpenSSLError();
}

void SSLContext::failIfNoFile(const std::string& text, const std::string& path) const
{
    const std::string problem = Common::RegularFile::problemAt(path.c_str());
    if (problem.empty())
        return;
    // OpenSSL has nothing to say about a file it was never given.
    const std::string failure = text + ": " + problem;
    LOG4CXX_ERROR(logger(), failure);
    throw InternalException(failure.c_str(), true);
}

void SSLContext::warnOutsideValidity(const X509* certificate, const std::string& source, const std::string& which)
{
    if (!certificate)
        return;
    const ASN1_TIME* const notBefore = X509_get0_notBefore(certificate);
    const ASN1_TIME* const notAfter = X509_get0_notAfter(certificate);
    const char* state = nullptr;
    if (X509_cmp_current_time(notAfter) < 0)
        state = "its validity has ended";
    else if (X509_cmp_current_time(notBefore) > 0)
        state = "its validity has not yet begun";
    if (state)
        LOG4CXX_WARN(logger(), source << " holds " << which << " valid from " << isoTime(notBefore) << " to "
                                      << isoTime(notAfter) << ": " << state
                                      << "; a client that verifies it refuses every connection");
}

void SSLContext::failWithoutKey(const std::string& certificate) const
{
    LOG4CXX_ERROR(logger(), certificate << " holds no private key, and PrivateKeyFile names none");
    throwOpenSSLError();
}

void SSLContext::fillSSLContextFromPKCS12File(SSL_CTX* handle)
{
    // A folder opens, and a FIFO would hold the read.
    const std::string problem = Common::RegularFile::problemAt(m_pkcs12File.c_str());
    if (!problem.empty())
        throw InternalException(("Error opening PKCS#12 file '" + m_pkcs12File + "': " + problem).c_str(), true);
    // "e": the descriptor is not inherited by programs started meanwhile.
    std::unique_ptr<FILE, FileClose> file(fopen(m_pkcs12File.c_str(), "rbe"));
    if (!file)
        throw InternalException(("Error opening PKCS#12 file '" + m_pkcs12File + "': " + std::strerror(errno)).c_str(),
                                true);
    const std::string unreadable = "unable to load PKCS#12 file '" + m_pkcs12File + "'";
    std::unique_ptr<PKCS12, PKCS12Free> p12(d2i_PKCS12_fp(file.get(), nullptr));
    if (!p12)
        fail(unreadable);
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (PKCS12_parse(p12.get(), m_privatePassword.c_str(), &key, &certificate, &chain) != 1)
        fail(unreadable);
    std::unique_ptr<EVP_PKEY, KeyFree> keyGuard(key);
    CertificatePtr certificateGuard(certificate);
    std::unique_ptr<STACK_OF(X509), CertificateStackFree> chainGuard(chain);

    if (certificate && SSL_CTX_use_certificate(handle, certificate) != 1)
        throwOpenSSLError();
    while (chain && sk_X509_num(chain) > 0)
    {
        CertificatePtr extra(sk_X509_shift(chain));
        if (SSL_CTX_add_extra_chain_cert(handle, extra.get()) != 1)
            throwOpenSSLError();
        extra.release(); // the context owns it now
    }
    if (key && SSL_CTX_use_PrivateKey(handle, key) != 1)
        throwOpenSSLError();
}

int SSLContext::pemPasswordCallback(char* buffer, int size, int, void* userData)
{
    const SSLContext* context = static_cast<const SSLContext*>(userData);
    if (!context || !buffer)
        return 0;
    // Without a pass phrase a key may still be tried with an empty one, whose garbage fails in the
    // decoder as a wrong one does.
    context->m_passPhraseAsked = true;
    const std::string& passPhrase = context->m_privatePassword;
    if (size < 0 || static_cast<size_t>(size) < passPhrase.size() + 1)
        return 0;
    std::memcpy(buffer, passPhrase.c_str(), passPhrase.size() + 1);
    return static_cast<int>(passPhrase.size());
}

int SSLContext::verifyCallback(int preverifyOk, X509_STORE_CTX* store)
{
    if (preverifyOk != 0)
        return preverifyOk;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    const int error = X509_STORE_CTX_get_error(store);
    // A peer can present a bad certificate with every connection: each of the three lines has its
    // own throttle.
    TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                          "SSL verify error or warning with certificate at depth "
                              << X509_STORE_CTX_get_error_depth(store) << ": " << X509_verify_cert_error_string(error));
    if (certificate)
    {
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                              "certificate issuer " << oneLine(X509_get_issuer_name(certificate)));
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                              "certificate subject " << oneLine(X509_get_subject_name(certificate)));
    }
    return 0;
}

void SSLContext::validateCertificates(SSL* ssl, const char* host)
{
    LOG4CXX_INFO(logger(),
                 "validateCertificates( " << static_cast<const void*>(ssl) << ", '" << (host ? host : "") << "')");
    if (SSL_get_verify_result(ssl) != X509_V_OK)
        throw InternalException("validateCertificates: Certificate doesn't verify", true);
    CertificatePtr certificate(SSL_get1_peer_certificate(ssl));
    if (!certificate)
        throwOpenSSLError();
    // A name is matched against the certificate's DNS names, an address literal against its IP
    // addresses (a name check would never match one).
    int match = 0;
    if (host && isIPAddressLiteral(host))
        match = X509_check_ip_asc(certificate.get(), host, 0);
    else if (host)
        match = X509_check_host(certificate.get(), host, std::strlen(host), 0, nullptr);
    if (match != 1)
        throw InternalException("validateCertificates: Common name doesn't match host name", true);
}

bool SSLContext::isIPAddressLiteral(const char* host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

void SSLContext::expectServerName(SSL* ssl, const std::string& host, bool checkName)
{
    const bool literal = isIPAddressLiteral(host.c_str());
    // Server name indication carries host names only.
    if (!literal && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        throwOpenSSLError();
    if (!checkName)
    {
        LOG4CXX_WARN(logger(), "ValidateServerName is not \"true\": the server's name '" << host << "' is not checked");
        return;
    }
    const int set =
        literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) : SSL_set1_host(ssl, host.c_str());
    if (set != 1)
        throwOpenSSLError();
}

} // namespace tools
