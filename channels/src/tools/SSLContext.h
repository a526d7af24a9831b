// The TLS settings of one transport call, and the OpenSSL context made from them.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

namespace tools {

class ParsedOptions;

// Reads the TLS keys of an option string and builds one configured SSL_CTX from them, the factory
// of the SSL objects of one client call or one channel server. Keys are matched exactly; a switch
// is on only when its value is exactly "true".
//
// Whatever the options say, the context never speaks below TLS 1.2, always answers OpenSSL's
// pass-phrase requests itself (never a prompt on the terminal) and never shows the pass phrase in
// a log line or an exception.
//
// Used by one thread at a time (the client's calling thread, or a server's reactor thread).
class SSLContext
{
public:
    // Forward-secret suites only; TLS 1.3 suites stay OpenSSL's.
    static constexpr char defaultCipherList[] =
        "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:ECDHE+AES:!aNULL:!MD5:!DSS:!3DES:!kRSA";

    // Every key at its default; probes the file system for the system's CA bundle ("CAFile").
    SSLContext();
    // The defaults, then every key of the table that options names, an empty value included
    // ("CAFile=" leaves no CA file). Other keys are ignored. Does not set the context up.
    explicit SSLContext(const ParsedOptions& options);
    // The same settings without a handle: the copy sets itself up on its first getHandle.
    SSLContext(const SSLContext& other);
    // Takes the handle and the settings; other is left without a handle and with empty settings.
    SSLContext(SSLContext&& other) noexcept;
    SSLContext& operator=(const SSLContext&) = delete;
    SSLContext& operator=(SSLContext&&) = delete;
    // Frees the handle; SSL objects made from it stay usable (OpenSSL counts their references).
    ~SSLContext();

    // Builds a new handle from the settings and replaces the current one, if any. A certificate
    // needs its private key: from "PrivateKeyFile", else from the certificate's own file (or the
    // PKCS#12 file); without one, setup fails. A file named is read only when it is a regular
    // file: a folder or a FIFO fails at once ("it is a folder", "not a regular file"). Every
    // failure logs an ERROR line on "trellon.tools.SSLContext" naming the file or value at fault
    // and the reason (for a file: the system's text, or the pass phrase) and throws
    // tools::SSLException with OpenSSL's reasons (tools::InternalException for a PKCS#12 file that
    // cannot be opened, and for a file that is no regular file); the context then keeps the handle
    // it had. Unless client, a certificate
    // whose validity has ended or not yet begun, and each certificate of its chain that is, is one
    // WARN line naming its file and its dates (a chain's certificate by its subject too); it is
    // used all the same.
    void setup(bool client);
    // The handle, after setup(false) when there is none yet (and what setup throws). Owned by the
    // context: valid until it is destroyed or set up again; take SSL objects from it (SSL_new).
    SSL_CTX* getHandle();
    // The value of one of the ten keys; false for a key the context does not know.
    bool getOption(const std::string& key, std::string& value) const;
    // Whether key is one of the ten keys; secret then says whether its value is one (the pass
    // phrase).
    static bool readsKey(const std::string& key, bool& secret);
    // The ten keys, as written.
    static std::vector<std::string> keys();

    // OpenSSL's pass-phrase callback, userData being the context: copies "PrivatePassword" and its
    // NUL into buffer and returns its length, or returns 0 and writes nothing when size leaves no
    // room for both. An empty pass phrase gives 0.
    static int pemPasswordCallback(char* buffer, int size, int rwflag, void* userData);
    // OpenSSL's verification callback: returns preverifyOk; when that is 0 logs three WARN lines
    // on the certificate at fault. Runs on the handshake's thread.
    static int verifyCallback(int preverifyOk, X509_STORE_CTX* store);
    // The client's check after a completed handshake: the peer's chain verified and its certificate
    // names host (a name, or an IPv4 or IPv6 address literal matched against its IP addresses).
    // Throws tools::InternalException "validateCertificates: Certificate doesn't verify" or
    // "validateCertificates: Common name doesn't match host name", tools::SSLException when the
    // peer sent no certificate.
    static void validateCertificates(SSL* ssl, const char* host);
    // The client's settings before SSL_connect, so that a wrong server fails in the handshake: the
    // server name indication for a host name (never for an address literal) and, with checkName,
    // the name (or the address) that the server's certificate must carry. Without checkName logs
    // WARN that the name is not checked. Throws tools::SSLException when OpenSSL refuses.
    static void expectServerName(SSL* ssl, const std::string& host, bool checkName);
    // An IPv4 or IPv6 address literal (without brackets).
    static bool isIPAddressLiteral(const char* host);

private:
    struct Option
    {
        const char* key;
        std::string SSLContext::*field;
        bool secret;
    };
    static const Option kOptions[];

    // Logs text at ERROR with the reason OpenSSL's error queue gives (the system's text for a
    // file that could not be read, the pass phrase for one that would not decrypt) and throws
    // tools::SSLException with the queue. The pass phrase itself is never shown.
    // passPhraseAsked: the load that failed asked the callback for the pass phrase, so a file it
    // could not decode did not decrypt.
    [[noreturn]] void fail(const std::string& text, bool passPhraseAsked = false) const;
    // A certificate (the text names its file) without its private key: logs ERROR and throws
    // tools::SSLException with OpenSSL's queue.
    [[noreturn]] void failWithoutKey(const std::string& certificate) const;
    // When path is a folder, a FIFO or anything else but a regular file: logs ERROR and throws
    // tools::InternalException, both text, ": " and why.
    void failIfNoFile(const std::string& text, const std::string& path) const;
    // The WARN line of a certificate (from source, which names its file; which says which one of
    // the file it is) used outside its dates.
    static void warnOutsideValidity(const X509* certificate, const std::string& source, const std::string& which);
    // Loads "PKCS12File" into handle (certificate, chain, private key).
    void fillSSLContextFromPKCS12File(SSL_CTX* handle);

    SSL_CTX* m_handle;
    std::string m_certificateFile;
    std::string m_privateKeyFile;
    std::string m_privatePassword;
    std::string m_noCertify;
    std::string m_loadCryptoCertStore;
    std::string m_caFile;
    std::string m_caPath;
    std::string m_pkcs12File;
    std::string m_cipherList;
    std::string m_enableWeakMethods;
    // Set by the pass-phrase callback when OpenSSL asks for the pass phrase (the key is encrypted),
    // whether or not one is set; setup clears it before a load and reads it after, on its own
    // thread (OpenSSL calls back only while a file loads).
    mutable bool m_passPhraseAsked = false;
};

} // namespace tools
