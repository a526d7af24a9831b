/*
 * Builds tools::SSLContext objects from option text of the form "key=value;key=value" and checks
 * what comes out: the options read back, the settings of the OpenSSL context behind the handle,
 * the log lines written and the exceptions thrown. A context does its real work only when setup()
 * is called or when getHandle() first needs a handle, so a log capture has to be open before that
 * moment. Certificates and keys come from one shared TestCertificates object, whose folder also
 * receives files that tests add. Two more things outlive a single test: OpenSSL's error queue,
 * which belongs to the thread, and the log throttle, which may still hold lines from an earlier
 * test. Connections run over a local socket pair and the pass-phrase prompt is looked for on a
 * private terminal, so no network is involved.
 */
#include "TestCertificates.h"
#include "TestSupport.h"

#include "net/Exception.h"
#include "net/LogThrottle.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"
#include "ssl/SocketBIO.h"
#include "tools/InternalException.h"
#include "tools/ParsedOptions.h"
#include "tools/SSLContext.h"
#include "tools/SSLException.h"

#include <cppunit/extensions/HelperMacros.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <typeinfo>

using channeltest::contextFrom;
using channeltest::serverOptions;
using channeltest::TestCertificates;

namespace {

// The value starts as a marker, so a key that getOption() does not fill in comes back as
// "<absent>", while a known key with nothing in it comes back as "". The tables of defaults and
// cases depend on that difference.
std::string optionOf(const tools::SSLContext& context, const std::string& key)
{
    std::string value = "<absent>";
    context.getOption(key, value);
    return value;
}

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// content it expects, as withChain() does for the chain's part.
std::string readAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Gives the expected default of "CAFile": the first bundle in this list that can be opened, or ""
// when none can. On a machine with several of them the order decides, so it has to agree with the
// order in which the context itself looks.
std::string firstReadableBundle()
{
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                             "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem"})
    {
        if (std::ifstream(path).is_open())
            return path;
    }
    return std::string();
}

// What setup throws: the exception's class and text, or "" when it succeeds.
std::string setupFailure(tools::SSLContext& context, std::string& type)
{
    try
    {
        // The argument says whether the context is for a client, so failures are provoked in the
        // server's role. Exceptions of other classes than the two caught here pass through and end
        // the test as an error.
        context.setup(false);
    }
    catch (const tools::SSLException& e)
    {
        type = "SSLException";
        return e.what();
    }
    catch (const tools::InternalException& e)
    {
        type = "InternalException";
        return e.what();
    }
    // Clears what an earlier call may have left in type, so a success cannot be taken for the
    // previous failure.
    type.clear();
    return std::string();
}

// Completes a handshake over a socket pair, the server with serverText's settings on a thread of
// its own, then checks the client's connection for host: "" when it passes, else the exception's
// text, or "no handshake".
std::string validateAfterHandshake(const std::string& serverText, const std::string& clientText, const char* host)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return "no socket pair";
    // Five seconds bound every blocking read and write on both ends. Without them a handshake in
    // which one side gives up could leave the other waiting for ever, and the test run with it.
    const struct timeval bound = {5, 0};
    for (int socket : pair)
    {
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    }
    tools::SSLContext serverContext = contextFrom(serverText);
    tools::SSLContext clientContext = contextFrom(clientText);
    SSL* server = SSL_new(serverContext.getHandle());
    SSL* client = SSL_new(clientContext.getHandle());
    // The descriptors are still closed by this function, after both SSL objects are freed, so
    // nothing writes to a number that has been closed and perhaps given out again.
    ssl::SocketBIO::attach(server, pair[0]);
    ssl::SocketBIO::attach(client, pair[1]);
    // Stays like this unless SSL_connect() succeeds, so a case that expects a refusal by
    // validateCertificates() cannot pass because the handshake itself broke.
    std::string result = "no handshake";
    {
        // The lambda uses server by reference, so the thread object sits in a block of its own and
        // is gone before SSL_free(server) below.
        channeltest::TestThread serverSide([&] {
            if (SSL_accept(server) == 1)
            {
                char byte;
                // Keeps the server's end open while the client checks the certificate. It returns
                // when the client's socket is shut down, or after the five-second limit at the
                // latest.
                SSL_read(server, &byte, 1); // until the client goes
            }
        });
        if (SSL_connect(client) == 1)
        {
            try
            {
                tools::SSLContext::validateCertificates(client, host);
                // Reached only when validateCertificates() returned without throwing; that is the
                // one way to the "" that means success.
                result.clear();
            }
            catch (const net::Exception& e)
            {
                result = e.what();
            }
        }
        // Ends the server's pending accept or read at once, after a failed handshake too.
        // Otherwise the server's thread would go on until its socket time limit runs out.
        shutdown(pair[1], SHUT_RDWR);
    }
    SSL_free(client);
    SSL_free(server);
    ::close(pair[0]);
    ::close(pair[1]);
    // A refused chain or a broken handshake can leave entries in this thread's error queue.
    // setUp() clears it only between tests, while one test calls this function many times.
    ERR_clear_error();
    return result;
}

} // namespace

// Holds no members, since each test builds its own contexts and CppUnit makes a separate fixture
// object for each test. A new test method also needs its CPPUNIT_TEST line in the suite below, or
// it compiles and never runs.
class SSLContextTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SSLContextTest);
    CPPUNIT_TEST(testKeysAndDefaults);
    CPPUNIT_TEST(testSwitchesAreOnOnlyWhenExactlyTrue);
    CPPUNIT_TEST(testCipherListsAndTheProtocolFloor);
    CPPUNIT_TEST(testEachFailureLogsAndThrows);
    CPPUNIT_TEST(testAWrongPassPhraseIsNamedWhicheverErrorItMakes);
    CPPUNIT_TEST(testLoadsEncryptedKeyAndPKCS12File);
    CPPUNIT_TEST(testServerCertificateOutsideItsDatesIsNamed);
    CPPUNIT_TEST(testPassPhraseCallbackNeedsRoomForTheTerminator);
    CPPUNIT_TEST(testEncryptedKeyWithoutPassPhraseFailsAtOnce);
    CPPUNIT_TEST(testCopyHasNoHandleAndMoveTakesIt);
    CPPUNIT_TEST(testVerifyCallbackOnlyReports);
    CPPUNIT_TEST(testValidateCertificatesChecksChainAndName);
    CPPUNIT_TEST_SUITE_END();

public:
    // Entries left by an earlier test on this thread would otherwise be taken for this test's own,
    // for example where an empty error queue is asserted after a failed set-up.
    void setUp() override { ERR_clear_error(); }

    // Covers the option text alone: no handle is asked for, so names such as k.pem and /etc/certs
    // need not exist on the machine.
    void testKeysAndDefaults()
    {
        const tools::SSLContext byDefault;
        const struct
        {
            const char* key;
            // A std::string and not a pointer, because the value for "CAFile" comes from a
            // temporary that is gone once the table is built.
            std::string value;
        } defaults[] = {
            {"CertificateFile", ""},
            {"PrivateKeyFile", ""},
            {"PrivatePassword", ""},
            {"NoCertify", ""},
            {"LoadCryptoCertStore", "false"},
            {"CAFile", firstReadableBundle()},
            {"CAPath", ""},
            {"PKCS12File", ""},
            {"CipherList", tools::SSLContext::defaultCipherList},
            {"EnableWeakMethods", "false"},
            {"Unknown", "<absent>"},
        };
        for (const auto& d : defaults)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(d.key, d.value, optionOf(byDefault, d.key));

        // The text is split at ';' first and each piece at its first '='. "PrivatePassword=x=y;z"
        // therefore gives the value "x=y", and the piece "z", which has no '=', changes nothing. A
        // pass phrase can hold '=' but not ';'. Blanks are kept, key names are case-sensitive, an
        // unknown key does not stop the ones after it, and a key given as empty replaces its
        // default instead of falling back to it.
        const struct
        {
            const char* options;
            const char* key;
            std::string value;
        } cases[] = {
            {"CAFile=", "CAFile", ""},
            {"CipherList=", "CipherList", ""},
            {"NoCertify=true", "CipherList", tools::SSLContext::defaultCipherList},
            {"NoCertify=true;CipherList=HIGH", "CipherList", "HIGH"},
            {"CertificateFile= a b.pem ;PrivateKeyFile=k.pem", "CertificateFile", " a b.pem "},
            {"PrivatePassword=x=y;z", "PrivatePassword", "x=y"},
            {"nocertify=true", "NoCertify", ""},
            {"Unknown=1;CAPath=/etc/certs", "Unknown", "<absent>"},
            {"Unknown=1;CAPath=/etc/certs", "CAPath", "/etc/certs"},
            {"LoadCryptoCertStore=true", "LoadCryptoCertStore", "true"},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.options, c.value, optionOf(contextFrom(c.options), c.key));
    }

    // Only the exact text "true" turns a switch on. For NoCertify this matters most: a misspelt
    // value such as "TRUE" or "1" has to leave peer verification on.
    void testSwitchesAreOnOnlyWhenExactlyTrue()
    {
        // Names the test root as the CA file, so that the set-up does not depend on which CA
        // bundle the machine has. The trailing ';' lets a case's options follow directly.
        const std::string rootOnly = "CAFile=" + TestCertificates::get().rootFile + ";";
        const struct
        {
            const char* options;
            int verifyMode;
            // Null means that the line about disabling the old protocols must be missing; in
            // warnLine below, null means that there is no WARN line of any kind.
            const char* infoLine;
            const char* warnLine;
        } cases[] = {
            {"NoCertify=true", SSL_VERIFY_NONE, "disabling SSLv2 and SSLv3", "NoCertify=true"},
            {"NoCertify=TRUE", SSL_VERIFY_PEER, "disabling SSLv2 and SSLv3", nullptr},
            {"NoCertify=1", SSL_VERIFY_PEER, "disabling SSLv2 and SSLv3", nullptr},
            {"NoCertify=", SSL_VERIFY_PEER, "disabling SSLv2 and SSLv3", nullptr},
            {"EnableWeakMethods=true", SSL_VERIFY_PEER, nullptr, "weak methods are not supported"},
            {"EnableWeakMethods=True", SSL_VERIFY_PEER, "disabling SSLv2 and SSLv3", nullptr},
        };
        for (const auto& c : cases)
        {
            // Opened before getHandle(), which runs the set-up and so writes the lines counted
            // below.
            selftest::LogCapture capture("trellon.tools.SSLContext");
            tools::SSLContext context = contextFrom(rootOnly + c.options);
            SSL_CTX* handle = context.getHandle();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.options, c.verifyMode, SSL_CTX_get_verify_mode(handle));
            // The callback belongs with SSL_VERIFY_PEER only; with NoCertify=true neither the mode
            // nor a callback may remain.
            CPPUNIT_ASSERT(SSL_CTX_get_verify_callback(handle) ==
                           (c.verifyMode == SSL_VERIFY_PEER ? &tools::SSLContext::verifyCallback : nullptr));
            // Holds in every case, EnableWeakMethods=true included: that switch changes what is
            // logged and leaves the lowest protocol version at TLS 1.2.
            CPPUNIT_ASSERT_EQUAL(long(TLS1_2_VERSION), SSL_CTX_get_min_proto_version(handle));
            CPPUNIT_ASSERT_EQUAL(size_t(c.infoLine ? 1 : 0),
                                 capture.count(log4cxx::Level::getInfo(), "disabling SSLv2 and SSLv3"));
            // Counts every WARN line first and then the expected text, so an additional warning
            // fails the case as well.
            CPPUNIT_ASSERT_EQUAL(size_t(c.warnLine ? 1 : 0), capture.count(log4cxx::Level::getWarn()));
            if (c.warnLine)
                CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), c.warnLine));
            CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("leaving SSLv2 and SSLv3 enabled"));
        }
    }

    void testCipherListsAndTheProtocolFloor()
    {
        const std::string rootOnly = "CAFile=" + TestCertificates::get().rootFile + ";";
        // An empty list keeps OpenSSL's own, without an error; a list never lowers the TLS floor.
        for (const char* list : {"CipherList=", "CipherList=DEFAULT@SECLEVEL=0", ""})
        {
            // The three lists stand for an empty value, a list that lowers OpenSSL's security
            // level to 0, and no CipherList at all, which leaves the built-in default in force.
            tools::SSLContext context = contextFrom(rootOnly + list);
            SSL_CTX* handle = context.getHandle();
            CPPUNIT_ASSERT(handle != nullptr);
            CPPUNIT_ASSERT_EQUAL(long(TLS1_2_VERSION), SSL_CTX_get_min_proto_version(handle));
            // Both checks are needed: the option stops session tickets up to TLS 1.2, while under
            // TLS 1.3 the number of tickets to send has to be zero as well.
            CPPUNIT_ASSERT(SSL_CTX_get_options(handle) & SSL_OP_NO_TICKET);
            CPPUNIT_ASSERT_EQUAL(size_t(0), SSL_CTX_get_num_tickets(handle));
        }
        // The default list names no suite without forward secrecy.
        tools::SSLContext context = contextFrom(rootOnly);
        // The list still belongs to the context and must not be freed here; it is valid only while
        // context lives.
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.getHandle());
        int tls12Suites = 0;
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        {
            const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
            // A TLS 1.3 suite does not fix its key exchange and reports NID_kx_any. Older suites
            // name theirs, and of those only the ephemeral ones, ECDHE and DHE, give forward
            // secrecy.
            const int exchange = SSL_CIPHER_get_kx_nid(cipher);
            if (exchange == NID_kx_any)
                continue; // a TLS 1.3 suite
            ++tls12Suites;
            CPPUNIT_ASSERT_MESSAGE(SSL_CIPHER_get_name(cipher), exchange == NID_kx_ecdhe || exchange == NID_kx_dhe);
        }
        // Without this the loop would also pass on a list that is empty or holds TLS 1.3 suites
        // only, having checked nothing.
        CPPUNIT_ASSERT(tls12Suites > 0);
    }

    // Each case breaks one thing in the options and then checks the whole outcome: the exception's
    // class and text, the ERROR line, the single WARN line, the secrecy of the pass phrase, the
    // empty error queue and the refusal to hand out a handle.
    void testEachFailureLogsAndThrows()
    {
        const TestCertificates& certificates = TestCertificates::get();
        const std::string missing = certificates.folder + "/missing.pem";
        // A folder is no file to read, and a FIFO would hold the read until a writer comes.
        const std::string folder = certificates.folder;
        const std::string fifo = certificates.folder + "/fifo.pem";
        // EEXIST is accepted because the name may already be there from an earlier run of this
        // test in the same folder.
        CPPUNIT_ASSERT(::mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST);
        const std::string root = "CAFile=" + certificates.rootFile + ";";
        const struct
        {
            std::string options;
            // Empty means that no ERROR line may be written at all, as for a PKCS#12 file that
            // cannot be opened, where the exception's own text names the file. Otherwise exactly
            // one ERROR line is expected and it has to contain this text.
            std::string errorLine;
            const char* exception;
            // A part of the exception's text, not the whole of it, so the details that OpenSSL
            // adds may differ.
            std::string reason;
        } cases[] = {
            // The ERROR line names the file and says why in an operator's words.
            {root + "CertificateFile=" + missing,
             "unable to load certificate file '" + missing + "': No such file or directory", "SSLException",
             "openssl:"},
            {root + "PrivateKeyFile=" + certificates.serverFile + ";PrivatePassword=wrong-" + certificates.passPhrase,
             "unable to load private key file '" + certificates.serverFile + "': wrong pass phrase (PrivatePassword)",
             "SSLException", "openssl:"},
            {root + "PrivateKeyFile=" + certificates.serverFile,
             "unable to load private key file '" + certificates.serverFile +
                 "': it needs a pass phrase and PrivatePassword is not set",
             "SSLException", "openssl:"},
            {root + "CertificateFile=" + certificates.otherHostFile + ";PrivateKeyFile=" + certificates.serverFile +
                 ";PrivatePassword=" + certificates.passPhrase,
             // OpenSSL 3 refuses a key that does not belong to the loaded certificate already.
             "unable to load private key file '" + certificates.serverFile + "'", "SSLException",
             "key values mismatch"},
            // A certificate is of no use without its key, which its own file may hold.
            {root + "CertificateFile=" + certificates.rootFile,
             "certificate file '" + certificates.rootFile + "' holds no private key, and PrivateKeyFile names none",
             "SSLException", "openssl"},
            {root + "CertificateFile=" + certificates.serverFile,
             "unable to load the private key of certificate file '" + certificates.serverFile +
                 "': it needs a pass phrase and PrivatePassword is not set",
             "SSLException", "openssl:"},
            {"CAFile=" + missing, "unable to load CA file '" + missing + "'", "SSLException", "openssl:"},
            {root + "CipherList=NO-SUCH-CIPHER", "unable to set cipher list to 'NO-SUCH-CIPHER'", "SSLException",
             "no cipher match"},
            {root + "PKCS12File=" + missing, "", "InternalException",
             "Error opening PKCS#12 file '" + missing + "': No such file or directory"},
            {root + "CertificateFile=" + folder, "unable to load certificate file '" + folder + "': it is a folder",
             "InternalException", "unable to load certificate file '" + folder + "': it is a folder"},
            {root + "CertificateFile=" + certificates.serverFile + ";PrivateKeyFile=" + fifo,
             "unable to load private key file '" + fifo + "': not a regular file", "InternalException",
             "unable to load private key file '" + fifo + "': not a regular file"},
            {root + "PKCS12File=" + fifo, "", "InternalException",
             "Error opening PKCS#12 file '" + fifo + "': not a regular file"},
            {"CAFile=" + folder, "unable to load CA file '" + folder + "': it is a folder", "InternalException",
             "unable to load CA file '" + folder + "': it is a folder"},
            {root + "PKCS12File=" + certificates.serverPKCS12File + ";PrivatePassword=wrong",
             "unable to load PKCS#12 file '" + certificates.serverPKCS12File + "': wrong pass phrase (PrivatePassword)",
             "SSLException", "openssl:"},
        };
        for (const auto& c : cases)
        {
            // Lines that earlier tests' throttles still hold are written before the capture starts,
            // not into it by the flusher thread.
            net::LogThrottle::writeHeldLines();
            // Captures from the parent logger and not just the context's own, so that the
            // exception's WARN line is seen and the search for the pass phrase covers every logger
            // below it.
            selftest::LogCapture capture("trellon");
            tools::SSLContext context = contextFrom(c.options);
            std::string type;
            const std::string text = setupFailure(context, type);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.options, std::string(c.exception), type);
            CPPUNIT_ASSERT_MESSAGE(text, text.find(c.reason) != std::string::npos);
            const size_t errorLines = capture.count(log4cxx::Level::getError());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.options, size_t(c.errorLine.empty() ? 0 : 1), errorLines);
            if (!c.errorLine.empty())
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.errorLine, size_t(1),
                                             capture.count(log4cxx::Level::getError(), c.errorLine));
            // Logged once, at WARN, by the exception itself; the pass phrase appears nowhere.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.options + " / " + text, size_t(1),
                                         capture.count(log4cxx::Level::getWarn(), text));
            // One case gives "wrong-" followed by the real pass phrase as PrivatePassword, so a
            // message that repeated the option's value would be found here, although that value is
            // wrong.
            CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count(certificates.passPhrase));
            CPPUNIT_ASSERT(text.find(certificates.passPhrase) == std::string::npos);
            // The set-up has to take its errors off OpenSSL's queue even when it throws; left
            // there, they would be blamed on the next TLS call made by this thread.
            CPPUNIT_ASSERT_EQUAL(0UL, ERR_peek_error());
            // A failed set-up leaves no half-made handle behind: asking for it fails again.
            CPPUNIT_ASSERT_THROW(context.getHandle(), net::Exception);
        }
    }

    // About one wrong pass phrase in 256 decrypts the key to garbage that passes the cipher's
    // padding check, and the decoder fails instead of the decryption: the operator is still told
    // that the pass phrase is wrong. Tries pass phrases until one has done so.
    void testAWrongPassPhraseIsNamedWhicheverErrorItMakes()
    {
        const TestCertificates& certificates = TestCertificates::get();
        const std::string named =
            "unable to load private key file '" + certificates.serverFile + "': wrong pass phrase (PrivatePassword)";
        bool decoderFailed = false;
        // With a chance of about 1 in 256 for each pass phrase, 8192 tries bring about 32 hits on
        // average, and the chance of none is roughly e to the power of -32. The loop normally ends
        // long before the limit.
        for (int i = 0; i < 8192 && !decoderFailed; ++i)
        {
            const std::string options =
                "PrivateKeyFile=" + certificates.serverFile + ";PrivatePassword=wrong-" + std::to_string(i);
            // A new capture for each pass phrase, so the count of one applies to this attempt and
            // not to all attempts so far.
            selftest::LogCapture capture("trellon.tools.SSLContext");
            tools::SSLContext context = contextFrom(options);
            std::string type;
            const std::string text = setupFailure(context, type);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(options, std::string("SSLException"), type);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(options + " / " + text + " / " + capture.lastLines(1), size_t(1),
                                         capture.count(log4cxx::Level::getError(), named));
            // "bad decrypt" is OpenSSL's text for a failed padding check. When it is missing
            // although the load failed, the padding happened to look right and the decoder
            // rejected the result, which is the rare path sought here.
            decoderFailed = text.find("bad decrypt") == std::string::npos;
        }
        // If no pass phrase reached the decoder, the rare path was never tried and the checks
        // above prove nothing about it.
        CPPUNIT_ASSERT(decoderFailed);
    }

    // Loads the same certificate and key in three ways: from two named PEM options, from one PEM
    // file holding both, and from a PKCS#12 file. SSL_CTX_check_private_key() returns 1 only if a
    // key is loaded and belongs to the certificate.
    void testLoadsEncryptedKeyAndPKCS12File()
    {
        const TestCertificates& certificates = TestCertificates::get();
        tools::SSLContext pem = contextFrom(serverOptions(certificates.serverFile));
        SSL_CTX* handle = pem.getHandle();
        CPPUNIT_ASSERT(SSL_CTX_get0_certificate(handle) != nullptr);
        CPPUNIT_ASSERT_EQUAL(1, SSL_CTX_check_private_key(handle));

        // Without "PrivateKeyFile" the key is taken from the certificate's own file.
        tools::SSLContext oneFile =
            contextFrom("CAFile=" + certificates.rootFile + ";CertificateFile=" + certificates.serverFile +
                        ";PrivatePassword=" + certificates.passPhrase);
        CPPUNIT_ASSERT_EQUAL(1, SSL_CTX_check_private_key(oneFile.getHandle()));

        tools::SSLContext p12 =
            contextFrom("CAFile=" + certificates.rootFile + ";PKCS12File=" + certificates.serverPKCS12File +
                        ";PrivatePassword=" + certificates.passPhrase);
        handle = p12.getHandle();
        CPPUNIT_ASSERT_EQUAL(1, SSL_CTX_check_private_key(handle));
        // The PKCS#12 file holds one certificate besides the server's own, and it has to reach the
        // chain sent to clients. The list is only lent by the context, so it is not freed.
        STACK_OF(X509)* chain = nullptr;
        SSL_CTX_get_extra_chain_certs(handle, &chain);
        CPPUNIT_ASSERT_EQUAL(1, sk_X509_num(chain));
        // X509_cmp() returns 0 for equal certificates, so both kinds of file gave the same one.
        CPPUNIT_ASSERT_EQUAL(0, X509_cmp(SSL_CTX_get0_certificate(pem.getHandle()), SSL_CTX_get0_certificate(handle)));
    }

    // A copy of certificateFile with the certificate of chainFile (without its key) after it, as
    // name in the test certificates' folder.
    static std::string withChain(const std::string& certificateFile, const std::string& chainFile,
                                 const std::string& name)
    {
        const std::string path = TestCertificates::get().folder + "/" + name;
        const std::string chain = readAll(chainFile);
        // Cutting at the first certificate marker drops a key that stands before it; a key placed
        // after it would be kept. An unreadable chainFile reads as "" and fails at the assertion
        // below.
        const std::string::size_type begin = chain.find("-----BEGIN CERTIFICATE-----");
        CPPUNIT_ASSERT(begin != std::string::npos);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and complete before its path is returned. An existing file of that name is
        // replaced.
        std::ofstream(path, std::ios::binary) << readAll(certificateFile) << chain.substr(begin);
        return path;
    }

    // The server goes on with it (a client may not verify it), but says so once per certificate.
    void testServerCertificateOutsideItsDatesIsNamed()
    {
        const TestCertificates& certificates = TestCertificates::get();
        // The withChain() calls write their files while this table is being built, before any
        // context reads them.
        const struct
        {
            std::string file;
            // Passed on to setup(). The same expired file appears once as a server's and once as a
            // client's, and only the server's gives a warning.
            bool client;
            std::string warning; // "" for none
        } cases[] = {
            {certificates.expiredFile, false,
             "certificate file '" + certificates.expiredFile +
                 "' holds a certificate valid from 2020-01-01 00:00:00Z to 2020-01-02 00:00:00Z: its validity has "
                 "ended; a client that verifies it refuses every connection"},
            {certificates.notYetValidFile, false,
             "certificate file '" + certificates.notYetValidFile +
                 "' holds a certificate valid from 2099-01-01 00:00:00Z to 2099-01-02 00:00:00Z: its validity has not "
                 "yet begun; a client that verifies it refuses every connection"},
            // A client's own certificate is its peer's business.
            {certificates.expiredFile, true, ""},
            {certificates.serverFile, false, ""},
            // A valid certificate whose chain holds one outside its dates: every verifying client
            // fails on that one as it would on the certificate itself.
            {withChain(certificates.serverFile, certificates.expiredFile, "chain-expired.pem"), false,
             "certificate file '" + certificates.folder +
                 "/chain-expired.pem' holds the chain's certificate '/CN=localhost' valid from 2020-01-01 "
                 "00:00:00Z to 2020-01-02 00:00:00Z: its validity has ended; a client that verifies it refuses every "
                 "connection"},
            {withChain(certificates.serverFile, certificates.notYetValidFile, "chain-not-yet-valid.pem"), false,
             "certificate file '" + certificates.folder +
                 "/chain-not-yet-valid.pem' holds the chain's certificate '/CN=localhost' valid from 2099-01-01 "
                 "00:00:00Z to 2099-01-02 00:00:00Z: its validity has not yet begun; a client that verifies it "
                 "refuses every connection"},
            {withChain(certificates.serverFile, certificates.rootFile, "chain-valid.pem"), false, ""},
        };
        for (const auto& c : cases)
        {
            selftest::LogCapture capture("trellon.tools.SSLContext");
            tools::SSLContext context = contextFrom("CAFile=" + certificates.rootFile + ";CertificateFile=" + c.file +
                                                    ";PrivatePassword=" + certificates.passPhrase);
            // Called directly because the role matters here and getHandle() has no argument for
            // it; the handle is asked for only afterwards.
            context.setup(c.client);
            // The warning must not stop the loading: a certificate outside its dates is still in
            // the context.
            CPPUNIT_ASSERT(SSL_CTX_get0_certificate(context.getHandle()) != nullptr);
            // Counts all WARN lines, so a good certificate with a bad chain gives exactly one, for
            // the chain's certificate and none for the server's own.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.file + " / " + capture.lastLines(2), size_t(c.warning.empty() ? 0 : 1),
                                         capture.count(log4cxx::Level::getWarn()));
            if (!c.warning.empty())
                CPPUNIT_ASSERT_EQUAL_MESSAGE(capture.lastLines(1), size_t(1),
                                             capture.count(log4cxx::Level::getWarn(), c.warning));
        }
    }

    // The callback's result is the length without the terminator, yet the buffer has to hold both.
    // For the eight characters of "8charsOK" a size of 8 gives 0 and leaves the buffer alone,
    // while a size of 9 gives 8 and the full text; the pass phrase is never cut short to fit.
    void testPassPhraseCallbackNeedsRoomForTheTerminator()
    {
        tools::SSLContext context = contextFrom("PrivatePassword=8charsOK");
        tools::SSLContext empty;
        const struct
        {
            // A pointer, because the callback gets its context as untyped user data that may be
            // null. A null context leaves the buffer untouched, while a context without a pass
            // phrase writes an empty string; both return 0.
            tools::SSLContext* context;
            int size;
            int result;
            const char* buffer; // afterwards
        } cases[] = {
            {&context, 8, 0, "untouched"},  {&context, 9, 8, "8charsOK"}, {&context, 64, 8, "8charsOK"},
            {&context, -1, 0, "untouched"}, {&empty, 16, 0, ""},          {nullptr, 16, 0, "untouched"},
        };
        for (const auto& c : cases)
        {
            // Filled anew for each case, so "untouched" afterwards shows that the callback wrote
            // nothing. Its 64 bytes are also the largest size that a case may pass.
            char buffer[64] = "untouched";
            CPPUNIT_ASSERT_EQUAL(c.result, tools::SSLContext::pemPasswordCallback(buffer, c.size, 0, c.context));
            CPPUNIT_ASSERT_EQUAL(std::string(c.buffer), std::string(buffer));
        }
    }

    // OpenSSL's own pass-phrase callback would prompt on the controlling terminal and wait there
    // for ever; the child runs with a terminal of its own to show that nothing reads from it.
    void testEncryptedKeyWithoutPassPhraseFailsAtOnce()
    {
        const TestCertificates& certificates = TestCertificates::get();
        // Names the encrypted key but no PrivatePassword. Nothing is loaded yet: the set-up runs
        // in the child, after the fork.
        tools::SSLContext context =
            contextFrom("CAFile=" + certificates.rootFile + ";CertificateFile=" + certificates.serverFile +
                        ";PrivateKeyFile=" + certificates.serverFile);
        int terminal = -1;
        // The child gets the new terminal as its controlling terminal and as its standard streams;
        // the parent keeps the other end in terminal and sees there whatever the child prints.
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        CPPUNIT_ASSERT(child >= 0);
        // Standard input is closed in the child, which leaves the controlling terminal as the
        // place where a prompt could still wait for an answer.
        if (child == 0)
        {
            ::close(0);
            std::string type;
            setupFailure(context, type);
            // _exit() skips the exit handlers and static destructors that the child inherited from
            // the test process, and keeps it from running on into the rest of the suite. The exit
            // status carries the result back: 0 for the expected exception, 1 for anything else.
            _exit(type == "SSLException" ? 0 : 1);
        }
        std::string shown;
        int status = 0;
        const bool ended = channeltest::waitUntil(
            [&] {
                char buffer[256];
                pollfd entry{terminal, POLLIN, 0};
                // A time limit of 0 takes only what is there already, so the closure returns
                // quickly and can be called again. Reading along also keeps the child from
                // blocking on a full terminal buffer.
                while (poll(&entry, 1, 0) == 1)
                {
                    const ssize_t n = read(terminal, buffer, sizeof(buffer));
                    // Once the child's end is closed, poll() goes on reporting the descriptor
                    // while read() gives an error or 0; without this exit the loop would never
                    // end.
                    if (n <= 0)
                        break;
                    shown.append(buffer, size_t(n));
                }
                // Collects the child as soon as it has ended and fills status. A collected child
                // must not be waited for again, so the branch below runs only when this never
                // succeeded.
                return waitpid(child, &status, WNOHANG) == child;
            },
            10000);
        // A child still running at the time limit is most likely waiting at a prompt. It is killed
        // and collected before the assertions, so a failing test leaves no process behind.
        if (!ended)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ::close(terminal);
        CPPUNIT_ASSERT_MESSAGE(shown, ended);
        // WEXITSTATUS() means something only for a child that exited by itself, so a death by
        // signal has to be ruled out first.
        CPPUNIT_ASSERT(WIFEXITED(status));
        CPPUNIT_ASSERT_EQUAL(0, WEXITSTATUS(status));
        // OpenSSL's prompt; the context's own ERROR line, which says a pass phrase is missing, may show.
        CPPUNIT_ASSERT_MESSAGE(shown, shown.find("Enter PEM pass phrase") == std::string::npos);
    }

    // A copy takes the options and makes a handle of its own; a move takes both options and handle
    // and leaves the source empty. Two contexts therefore never share one SSL_CTX.
    void testCopyHasNoHandleAndMoveTakesIt()
    {
        const TestCertificates& certificates = TestCertificates::get();
        tools::SSLContext original = contextFrom(serverOptions(certificates.serverFile));
        SSL_CTX* handle = original.getHandle();

        tools::SSLContext copy(original);
        CPPUNIT_ASSERT_EQUAL(optionOf(original, "PrivatePassword"), optionOf(copy, "PrivatePassword"));
        // The copy's key loads only if the pass phrase was copied too, since the key file is
        // encrypted.
        SSL_CTX* copied = copy.getHandle(); // set up on request
        CPPUNIT_ASSERT(copied != nullptr && copied != handle);
        CPPUNIT_ASSERT_EQUAL(1, SSL_CTX_check_private_key(copied));

        tools::SSLContext moved(std::move(original));
        CPPUNIT_ASSERT(moved.getHandle() == handle);
        // Reading the moved-from object is deliberate: its options have to be empty and not merely
        // unspecified, so that no second copy of the pass phrase stays behind.
        CPPUNIT_ASSERT_EQUAL(std::string(), optionOf(original, "CertificateFile"));
        CPPUNIT_ASSERT_EQUAL(std::string(), optionOf(original, "PrivatePassword"));
        // Keys loaded later through the handle find the pass phrase in the context that owns it
        // now, not in the emptied one.
        SSL* ssl = SSL_new(handle);
        // The key in this file is encrypted, so a result of 1 means that the callback found the
        // pass phrase. SSL_new() comes after the move and so takes over the callback's user data
        // as it stands by then.
        CPPUNIT_ASSERT_EQUAL(1, SSL_use_PrivateKey_file(ssl, certificates.serverFile.c_str(), SSL_FILETYPE_PEM));
        SSL_free(ssl);
    }

    // Calls the callback directly on a store context filled by hand, with no handshake: a current
    // certificate, an error code and a depth are what the expected lines are made from.
    void testVerifyCallbackOnlyReports()
    {
        const TestCertificates& certificates = TestCertificates::get();
        FILE* file = fopen(certificates.otherHostFile.c_str(), "re");
        CPPUNIT_ASSERT(file != nullptr);
        X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
        fclose(file);
        CPPUNIT_ASSERT(certificate != nullptr);
        X509_STORE* store = X509_STORE_new();
        X509_STORE_CTX* storeContext = X509_STORE_CTX_new();
        X509_STORE_CTX_init(storeContext, store, certificate, nullptr);
        X509_STORE_CTX_set_current_cert(storeContext, certificate);
        X509_STORE_CTX_set_error(storeContext, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        X509_STORE_CTX_set_error_depth(storeContext, 0);

        selftest::LogCapture capture("trellon.tools.SSLContext");
        // The names come from the certificate of the other host, which the test root issued; the
        // error text is taken from OpenSSL and not spelt out, as its wording may change between
        // releases.
        const std::vector<std::string> expected{
            std::string("SSL verify error or warning with certificate at depth 0: ") +
                X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
            "certificate issuer /CN=Velmo Test Root", "certificate subject /CN=otherhost"};
        // The callback hands its first argument back unchanged, 1 for 1 and 0 for 0, although the
        // store context holds an error both times. It neither forgives a failure nor turns a
        // success into one.
        CPPUNIT_ASSERT_EQUAL(1, tools::SSLContext::verifyCallback(1, storeContext));
        CPPUNIT_ASSERT_EQUAL(0, tools::SSLContext::verifyCallback(0, storeContext));
        // A peer can fail the check with every connection: each line is written at once, or within
        // a second with its count when an earlier test's line of its kind holds it back.
        const auto written = [&](const std::string& text) {
            size_t n = 0;
            // Accepts the text alone or followed by " (", where a line that was held back carries
            // its count. rfind() with position 0 compares at the start only, so a longer message
            // that merely contains the text does not count.
            for (const selftest::CapturedLine& line : capture.lines())
                if ((line.message == text || line.message.rfind(text + " (", 0) == 0) &&
                    line.level == log4cxx::Level::WARN_INT)
                    ++n;
            return n;
        };
        for (const std::string& text : expected)
            CPPUNIT_ASSERT_MESSAGE(text, selftest::waitUntil([&] { return written(text) == 1; }, 10000));
        // Three lines in all, although the callback ran twice with the same error: nothing is
        // repeated and no other line is written.
        CPPUNIT_ASSERT_EQUAL(expected.size(), capture.lines().size());

        // Freed first, because the store context only refers to the store and the certificate and
        // does not own them.
        X509_STORE_CTX_free(storeContext);
        X509_STORE_free(store);
        X509_free(certificate);
    }

    void testValidateCertificatesChecksChainAndName()
    {
        const TestCertificates& certificates = TestCertificates::get();
        const std::string trustingRoot = "CAFile=" + certificates.rootFile;
        // Verification is off on the server's side, as the client has no certificate to show; what
        // a case tests is the client's check alone.
        const std::string server = serverOptions(certificates.serverFile) + ";NoCertify=true";
        const std::string other = serverOptions(certificates.otherHostFile) + ";NoCertify=true";
        const std::string mismatch = "validateCertificates: Common name doesn't match host name";
        const struct
        {
            std::string serverText;
            std::string clientText;
            const char* host;
            std::string failure;
        } cases[] = {
            {server, trustingRoot, "localhost", ""},
            {server, trustingRoot, "127.0.0.1", ""},
            {server, trustingRoot, "::1", mismatch},
            {server, trustingRoot, "127.0.0.2", mismatch},
            {server, trustingRoot, "otherhost", mismatch},
            {server, trustingRoot, "", mismatch},
            {other, trustingRoot, "localhost", mismatch},
            {other, trustingRoot, "otherhost", ""},
            // The system's CAs do not know the test root; without verification the handshake
            // completes all the same, and the check afterwards refuses the chain.
            {server, "NoCertify=true;CAFile=", "localhost", "validateCertificates: Certificate doesn't verify"},
        };
        for (const auto& c : cases)
        {
            // Opened for each connection, so the counts of one below belong to a single call of
            // validateCertificates().
            selftest::LogCapture capture("trellon.tools");
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.host, c.failure, validateAfterHandshake(c.serverText, c.clientText, c.host));
            // Only the start of the line is compared because the address after it differs from run
            // to run. The line is expected in the refused cases too, so it has to be written
            // before the checks can throw.
            CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getInfo(), "validateCertificates( 0x"));
            CPPUNIT_ASSERT_EQUAL(size_t(1),
                                 capture.count(log4cxx::Level::getInfo(), std::string(", '") + c.host + "')"));
        }
    }
};

SELFTEST_SUITE(SSLContextTest);
