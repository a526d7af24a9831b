// The "ssl" and "https" transports and the TLS channel server against OpenSSL's own client and
// server and against each other through the channel factory.
#include "ChannelTestDoubles.h"
#include "LoopbackServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"

#include "Common/SmartPtr.h"
#include "Pathwick/IResolver.h"
#include "net/Exception.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/IReactor.h"
#include "net/LogThrottle.h"
#include "net/SocketOptions.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/PipedProgram.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SelectReactor.h"
#include "socketio/SelectReactorCore.h"
#include "socketio/Socket.h"
#include "socketio/SocketHandle.h"
#include "ssl/HTTPSTransportProtocol.h"
#include "ssl/SSLChannelServer.h"
#include "tools/ParsedOptions.h"
#include "tools/SSLContext.h"

#include <cppunit/extensions/HelperMacros.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using channeltest::failureOf;
using channeltest::openDescriptors;
using channeltest::patternBytes;
using channeltest::RecordingHandler;
using channeltest::serverOptions;
using channeltest::TestAcceptor;
using channeltest::TestCertificates;
using channeltest::waitUntil;
using Common::SmartPtr;
using selftest::PipedProgram;

namespace {

// Counts the calls to countingLookup since the last reset, which setUp and each case of
// testHTTPSRewriteAndProxyLookup make. Atomic because some tests open channels from several
// threads, and a lookup runs on whichever thread asks for it.
std::atomic<int> g_lookups(0);

// Whether a is strictly after b. Seconds decide and nanoseconds only break a tie, so {6 s, 100 ns}
// is later than {5 s, 900 ns}; for equal stamps it is false both ways round.
bool later(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A TLS client from a loopback address of its own that sends its first handshake message and then
// only looks at when the server's first reply arrived, as the kernel stamped it.
class TimedTlsClient
{
public:
    // Connects while the socket still blocks, so the connection stands when the constructor
    // returns, but sends nothing over TLS yet. The flood test relies on that gap: it first
    // connects its clients and lets the server accept them, then starts the handshakes.
    TimedTlsClient(const std::string& source, uint16_t port)
        : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_context(SSL_CTX_new(TLS_client_method()))
    {
        CPPUNIT_ASSERT(m_socket.get() >= 0 && m_context);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        CPPUNIT_ASSERT_EQUAL(1, ::inet_pton(AF_INET, source.c_str(), &address.sin_addr));
        // The port is still zero from the initialisation above, so the system picks the source
        // port, and several clients can share one source address. Binding is what makes the server
        // see each source as a different peer.
        CPPUNIT_ASSERT_EQUAL(0, ::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        // The same structure now describes the server, so the port and the address are both
        // overwritten before the connect.
        address.sin_port = htons(port);
        CPPUNIT_ASSERT_EQUAL(1, ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr));
        CPPUNIT_ASSERT_EQUAL(0, ::connect(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        // Asks the kernel to attach an arrival time to received data. A TLS server says nothing
        // before the client's first message, so setting this after the connect but before
        // sendHello misses no reply.
        const int on = 1;
        CPPUNIT_ASSERT_EQUAL(0, ::setsockopt(m_socket.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)));
        // From here on SSL_connect returns once it would have to wait for the server, and that
        // lets one thread start many handshakes one after another.
        socketio::SetNonBlocking(m_socket.get());
    }
    ~TimedTlsClient()
    {
        // m_ssl is null until sendHello has run. SSL_free leaves the descriptor open because
        // SSL_set_fd does not take ownership of it; m_socket closes it after this body.
        if (m_ssl)
            SSL_free(m_ssl);
        SSL_CTX_free(m_context);
    }
    // A copy would free the same SSL and SSL_CTX a second time.
    TimedTlsClient(const TimedTlsClient&) = delete;
    TimedTlsClient& operator=(const TimedTlsClient&) = delete;

    // Call it once for each client: it creates the SSL object that the destructor frees, and a
    // second call would replace the pointer to the first. The handshake is started here and not
    // carried further.
    void sendHello()
    {
        m_ssl = SSL_new(m_context);
        CPPUNIT_ASSERT(m_ssl && SSL_set_fd(m_ssl, m_socket.get()) == 1);
        // The server may have answered already, and the handshake be over for the client.
        const int result = SSL_connect(m_ssl);
        // SSL_ERROR_WANT_READ means that the hello has been written and the client now waits for
        // the server. Any other error is a real failure to connect.
        CPPUNIT_ASSERT(result == 1 || SSL_get_error(m_ssl, result) == SSL_ERROR_WANT_READ);
    }
    // When the server's first bytes arrived; none when nothing came within waitMs.
    std::optional<timespec> firstReply(int waitMs)
    {
        // Can be asked repeatedly, since it consumes nothing: the flood test polls it until each
        // address has a reply and reads the same client's stamp again when counting. A waitMs of 0
        // looks without waiting.
        pollfd ready{m_socket.get(), POLLIN, 0};
        if (::poll(&ready, 1, waitMs) != 1)
            return std::nullopt;
        // One byte is enough, because the stamp travels as control data beside the payload and not
        // in it.
        char byte;
        iovec piece{&byte, 1};
        // CMSG_FIRSTHDR treats the start of this buffer as a cmsghdr, so a plain char array needs
        // that type's alignment. CMSG_SPACE makes room for the header and padding as well as for
        // the timespec.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // MSG_PEEK leaves the byte in the socket's queue for the next look. A connection that the
        // server has closed without sending also wakes poll, but recvmsg then returns 0, and that
        // counts as no reply.
        if (::recvmsg(m_socket.get(), &message, MSG_PEEK) != 1)
            return std::nullopt;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS)
            {
                timespec stamp;
                // Copied bytewise because CMSG_DATA does not promise an address aligned for a
                // timespec.
                std::memcpy(&stamp, CMSG_DATA(header), sizeof(stamp));
                return stamp;
            }
        }
        return std::nullopt;
    }
    // The clock the kernel stamps arrivals with.
    static timespec now()
    {
        timespec stamp;
        ::clock_gettime(CLOCK_REALTIME, &stamp);
        return stamp;
    }

private:
    socketio::SocketHandle m_socket;
    SSL_CTX* const m_context;
    SSL* m_ssl = nullptr;
};

// Stands in for the system's proxy lookup. It leaves the list it is given as it found it, so a
// test sees that a lookup took place without any proxy being named.
void countingLookup(const char*, std::vector<std::string>&)
{
    ++g_lookups;
}

// A text shorter than the prefix gives false and not an exception, because compare cuts its range
// at the end of text. An empty prefix matches any text.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Reads the program's output until it contains text at or after from; false at its end or after
// timeoutMs.
bool readUntil(PipedProgram& program, std::string& output, const std::string& text, size_t from = 0,
               int timeoutMs = 10000)
{
    // One deadline covers the whole wait, so a program that keeps printing other lines cannot
    // extend it by starting the time-out anew with each read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The search comes before the read, so text that an earlier call already collected is found
    // without waiting. The loop needs readOutput to append: output keeps what came before, and
    // callers use positions in it.
    while (output.find(text, from) == std::string::npos)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !program.readOutput(output, 1, int(left.count())))
            return false;
    }
    return true;
}

// The key (decrypted) and certificate of file, beside it in the test material's folder: s_server
// asks the terminal for the pass phrase of its second key and of any certificate file that holds
// an encrypted key.
std::string plainCopyOf(const std::string& file)
{
    // The result is kept on disk and reused, so cases that share a certificate file pay for the
    // decryption once. The name is the input's with a suffix: "server.pem" would give
    // "server.pem.plain.pem".
    const std::string plain = file + ".plain.pem";
    if (access(plain.c_str(), R_OK) == 0)
        return plain;
    if (selftest::runProgram(
            {"openssl", "pkey", "-in", file, "-passin", "pass:" + TestCertificates::get().passPhrase, "-out", plain},
            std::string(), 30000) != 0)
        throw std::runtime_error("cannot decrypt the key of " + file);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Copies from the first certificate to the end of the file, so further certificates behind it
    // come along, while an encrypted key that stands before it is left out.
    const size_t certificate = text.find("-----BEGIN CERTIFICATE-----");
    // Append mode keeps the decrypted key that openssl has just written to this file. The default
    // mode would truncate it and leave a certificate without its key.
    std::ofstream out(plain, std::ios::app);
    if (certificate == std::string::npos || !(out << text.substr(certificate)))
        throw std::runtime_error("no certificate in " + file);
    return plain;
}

// The port the server really listens on: the tests ask for port 0, and the server's own URI names
// the one the system chose.
std::string portOf(const net::IChannelServer& server)
{
    return std::to_string(net::URI::FromString(server.getLocalURI()).getPort());
}

} // namespace

// Each test gets a running reactor and a new channel factory, with proxy lookups diverted to a
// counter. Most of them open real loopback connections and judge them from the outside: the bytes
// that come back, the text of the failure, the captured log lines, and the numbers of registered
// subscribers and open descriptors, which must return to what they were before.
class SSLTransportTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SSLTransportTest);
    CPPUNIT_TEST(testClientAgainstOpenSSLServer);
    CPPUNIT_TEST(testOpenSSLClientAgainstOurServer);
    CPPUNIT_TEST(testEchoOneMegabyteWithVerification);
    CPPUNIT_TEST(testFiveChannelsOpenedAtOnce);
    CPPUNIT_TEST(testFailuresWhileAcceptingLeaveNothingRegistered);
    CPPUNIT_TEST(testFailedHandshakesLeaveNoDescriptor);
    CPPUNIT_TEST(testHTTPSRewriteAndProxyLookup);
    CPPUNIT_TEST(testTraceLinesCarryNoPassPhrase);
    CPPUNIT_TEST(testClientHandshakeEndsAfterItsBound);
    CPPUNIT_TEST(testHTTPSServerOnPortZeroGetsASystemPort);
    CPPUNIT_TEST(testNewcomersHandshakeBesideAFloodOfHandshakes);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        // The counter and the diverted lookup are in place before the factory exists, so no
        // channel that a test opens through it can reach the real lookup.
        g_lookups = 0;
        Pathwick::IResolver::setLookupForTesting(&countingLookup);
        m_reactor.start();
        m_factory = net::IChannelFactory::create(net::SocketOptions());
    }

    void tearDown() override
    {
        // The reactor stops before the factory is released and the lookup restored, so neither
        // changes while the reactor still serves channels.
        m_reactor.stop();
        m_factory = nullptr;
        Pathwick::IResolver::setLookupForTesting(nullptr);
    }

    // Each case starts an s_server of its own, learns its port from its output, and opens a
    // channel to it. A case that should connect then sends a line and looks for it, and for the
    // server name, in what s_server prints.
    void testClientAgainstOpenSSLServer()
    {
        const TestCertificates& certificates = TestCertificates::get();
        const std::string root = "CAFile=" + certificates.rootFile + ";";
        const struct
        {
            const char* label;
            std::string certificate;
            std::vector<std::string> serverArguments;
            const char* host;
            std::string options;
            // Whether openChannel is expected to succeed. A case that fails stops there, so its
            // sendsServerName is not looked at.
            bool connects;
            bool sendsServerName;
        } cases[] = {
            // clang-format off
            {"name", certificates.serverFile, {}, "localhost", root, true, true},
            // An address is checked against the certificate's addresses and never sent as a name.
            {"address", certificates.serverFile, {}, "127.0.0.1", root, true, false},
            // Another host's certificate, though signed by the trusted root, fails the handshake.
            {"other host", certificates.otherHostFile, {}, "localhost", root, false, true},
            {"other host, name not checked", certificates.otherHostFile, {}, "localhost", root + "ValidateServerName=false;",
             true, true},
            // Below TLS 1.2 nothing is spoken, whatever the cipher list allows.
            {"TLS 1.1", certificates.serverFile, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "localhost",
             root + "CipherList=DEFAULT@SECLEVEL=0;", false, true},
            // clang-format on
        };
        for (const auto& c : cases)
        {
            const std::string plain = plainCopyOf(c.certificate);
            // Port 0 lets the system choose, and "-naccept 1" ends the server after one
            // connection. s_server reports the name a client asks for only when "-servername" is
            // given, which also wants a second certificate and key; the same pair serves for both,
            // so the certificate shown does not depend on the name.
            std::vector<std::string> arguments = {
                "openssl", "s_server", "-accept",     "127.0.0.1:0", "-naccept", "1",   "-cert", plain,
                "-key",    plain,      "-servername", "localhost",   "-cert2",   plain, "-key2", plain};
            arguments.insert(arguments.end(), c.serverArguments.begin(), c.serverArguments.end());
            PipedProgram server(arguments);
            std::string output;
            CPPUNIT_ASSERT_MESSAGE(c.label, readUntil(server, output, "ACCEPT 127.0.0.1:"));
            // The port starts where output now ends, which holds as long as the reads stop right
            // at the colon. When "40123" and a newline follow, the next read runs to that newline
            // and the substring is "40123".
            const size_t portStart = output.size();
            CPPUNIT_ASSERT_MESSAGE(c.label, readUntil(server, output, "\n", portStart));
            const std::string port = output.substr(portStart, output.find('\n', portStart) - portStart);
            const std::string uri = std::string("ssl://") + c.host + ":" + port;

            // Set up before the channel opens, because the warning about an unchecked name is
            // logged while it opens.
            selftest::LogCapture warnings("trellon.tools.SSLContext", log4cxx::Level::getWarn());
            SmartPtr<RecordingHandler> handler(new RecordingHandler);
            SmartPtr<net::IChannel> channel;
            const std::string error = failureOf(
                [&] { channel = m_factory->openChannel(m_reactor, uri.c_str(), handler, c.options.c_str()); });
            // The handshake takes place inside openChannel, so a refused certificate or protocol
            // version appears as an exception from it and channel is never assigned.
            if (!c.connects)
            {
                CPPUNIT_ASSERT_MESSAGE(c.label + (": " + error), startsWith(error, "SSL_connect:"));
                CPPUNIT_ASSERT_MESSAGE(c.label, !channel);
                continue;
            }
            CPPUNIT_ASSERT_MESSAGE(c.label + (": " + error), channel && error.empty());
            // The label makes the line different in each case. Once s_server has printed it, the
            // handshake is over and its report of the server name is in output too, so the check
            // that no name was sent does not merely come too early.
            const std::string line = std::string("over tls: ") + c.label + "\n";
            handler->write(channel->getWriteDataStream(), line);
            CPPUNIT_ASSERT_MESSAGE(c.label, readUntil(server, output, line));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.sendsServerName,
                                         output.find("Hostname in TLS extension: \"localhost\"") != std::string::npos);
            // Exactly one warning must appear when the name check is switched off. For the other
            // cases that connect, the same comparison requires that there is not one.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.options.find("ValidateServerName=false") != std::string::npos,
                                         warnings.count("is not checked") == 1);
            channel->close();
        }
    }

    void testOpenSSLClientAgainstOurServer()
    {
        const TestCertificates& certificates = TestCertificates::get();
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server(m_factory->startChannelServer(
            m_reactor, "ssl://127.0.0.1:0", acceptor, serverOptions(certificates.serverFile).c_str()));
        // "-quiet" alone would keep s_client running after its input ends, so "-no_ign_eof"
        // restores the exit that closeInput relies on. "-nocommands" sends lines as they are and
        // does not take some first letters as commands. "-verify_return_error" turns a failed
        // chain or name check into a failed connection, where s_client would otherwise carry on.
        PipedProgram client({"openssl", "s_client", "-connect", "127.0.0.1:" + portOf(*server), "-quiet", "-no_ign_eof",
                             "-nocommands", "-CAfile", certificates.rootFile, "-verify_return_error",
                             "-verify_hostname", "localhost", "-servername", "localhost"});
        const std::string line = "echo me over tls\n";
        CPPUNIT_ASSERT(client.writeInput(line));
        std::string echoed;
        CPPUNIT_ASSERT(client.readOutput(echoed, line.size()));
        CPPUNIT_ASSERT_EQUAL(line, echoed);
        client.closeInput();
        int status = 0;
        CPPUNIT_ASSERT(client.waitForExit(status));
        // The sum accepts either way for the connection to end, a close or an error, depending on
        // how s_client leaves. It must be reported exactly once.
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(0)->closes + acceptor->handler(0)->errors == 1; }));
        server->close();
    }

    // The channel checks both chain and name while a megabyte goes out and comes back. A TLS
    // record holds at most 16384 bytes of plain text, so 1048576 bytes take at least 64 records
    // each way, and a lost or reordered piece shows in the comparison.
    void testEchoOneMegabyteWithVerification()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server(m_factory->startChannelServer(
            m_reactor, "ssl://localhost:0", acceptor, serverOptions(TestCertificates::get().serverFile).c_str()));
        // The server's own URI names "localhost": the client checks chain and name.
        CPPUNIT_ASSERT_EQUAL(std::string("localhost"), net::URI::FromString(server->getLocalURI()).getHost());
        SmartPtr<RecordingHandler> client(new RecordingHandler);
        SmartPtr<net::IChannel> channel(m_factory->openChannel(m_reactor, server->getLocalURI(), client,
                                                               ("CAFile=" + TestCertificates::get().rootFile).c_str()));

        const std::string bytes = patternBytes(1 << 20, 1);
        client->write(channel->getWriteDataStream(), bytes);
        CPPUNIT_ASSERT(waitUntil([&] { return client->receivedSize() >= bytes.size(); }, 60000));
        CPPUNIT_ASSERT(client->received() == bytes);
        channel->close();
        // After channel->close() the server side must see an orderly close; an error would leave
        // closes at 0 and the wait would run out.
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(0)->closes == 1; }));
        server->close();
    }

    // Five threads open channels to the same server through one factory and one reactor, so their
    // handshakes can overlap. The bytes are sent only when all five are open.
    void testFiveChannelsOpenedAtOnce()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server(m_factory->startChannelServer(
            m_reactor, "ssl://localhost:0", acceptor, serverOptions(TestCertificates::get().serverFile).c_str()));
        const std::string options = "CAFile=" + TestCertificates::get().rootFile;
        const size_t count = 5;
        std::vector<SmartPtr<RecordingHandler>> handlers;
        // Sized beforehand, so each thread assigns its own element and none makes the vector grow
        // while another writes to it.
        std::vector<SmartPtr<net::IChannel>> channels(count);
        std::vector<std::unique_ptr<channeltest::TestThread>> openers;
        // Every handler exists before the first opener reads the list.
        for (size_t i = 0; i < count; ++i)
            handlers.push_back(new RecordingHandler);
        for (size_t i = 0; i < count; ++i)
        {
            // The index is captured by value, since the loop goes on changing i while the thread
            // runs. The rest is captured by reference and outlives the threads, which are joined
            // below.
            openers.emplace_back(new channeltest::TestThread([&, i] {
                channels[i] = m_factory->openChannel(m_reactor, server->getLocalURI(), handlers[i], options.c_str());
            }));
        }
        // Joining comes before any look at channels. An exception in a thread does not reach the
        // test by itself, so its text is fetched through failure(), which is empty when the open
        // succeeded.
        for (const auto& opener : openers)
        {
            opener->join();
            CPPUNIT_ASSERT_EQUAL(std::string(), opener->failure());
        }
        // Each channel has its own seed, 2 to 6, so bytes delivered to the wrong channel would not
        // match the pattern expected there.
        for (size_t i = 0; i < count; ++i)
            handlers[i]->write(channels[i]->getWriteDataStream(), patternBytes(65536, uint32_t(i + 2)));
        for (size_t i = 0; i < count; ++i)
        {
            CPPUNIT_ASSERT(waitUntil([&] { return handlers[i]->receivedSize() >= 65536; }, 30000));
            CPPUNIT_ASSERT(handlers[i]->received() == patternBytes(65536, uint32_t(i + 2)));
        }
        CPPUNIT_ASSERT_EQUAL(count, acceptor->acceptedCount());
        for (const SmartPtr<net::IChannel>& channel : channels)
            channel->close();
        server->close();
    }

    // Connections fail on the server's side in three ways: the acceptor returns no handler, it
    // throws, or the TLS context cannot be set up. Each time the client must see a failed
    // handshake, and the server must stay registered and take the next connection.
    void testFailuresWhileAcceptingLeaveNothingRegistered()
    {
        const TestCertificates& certificates = TestCertificates::get();
        const struct
        {
            const char* label;
            std::function<RecordingHandler*()> makeHandler;
            std::string serverOptions;
            // Error lines that the first failure logs. Throttling may hold back later ones, so
            // this is the lower limit, and this times the number of attempts is the upper one.
            size_t errorLines;
        } cases[] = {
            {"refusing acceptor", [] { return nullptr; }, serverOptions(certificates.serverFile), 0},
            {"throwing acceptor", []() -> RecordingHandler* { throw std::runtime_error("no handler today"); },
             serverOptions(certificates.serverFile), 1},
            // A server whose context was not set up by its creator sets it up on the first connection.
            {"context that cannot be set up", [] { return new RecordingHandler; }, "CertificateFile=/nonexistent.pem;",
             1},
        };
        socketio::SelectReactor& reactor = *socketio::SelectReactor::from(m_reactor);
        for (const auto& c : cases)
        {
            // The line an earlier case held back is written now, not into this case's capture.
            net::LogThrottle::writeHeldLines();
            selftest::LogCapture errors("trellon.ssl.SSLChannelServer", log4cxx::Level::getError());
            SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
            acceptor->makeHandler = c.makeHandler;
            tools::ParsedOptions parsed;
            parsed.parse(c.serverOptions.c_str());
            SmartPtr<net::ITransportProtocol> transport(m_factory->getTransportProtocol("ssl"));
            socketio::socket_options socketOptions;
            // Built by hand and not through startChannelServer, so that the context holds nothing
            // but the parsed options when the first connection comes. The test must therefore
            // register the server with the reactor itself.
            SmartPtr<ssl::SSLChannelServer> server(new ssl::SSLChannelServer(
                socketio::SocketListen(net::URI::FromString("ssl://127.0.0.1:0"), socketOptions),
                dynamic_cast<ssl::SSLTransportProtocol*>(transport.get()), tools::SSLContext(parsed), acceptor, 0));
            reactor.registerSubscriber(server);
            // Taken after the server's socket is open, so the count includes it and has to come
            // back to this same number while the server still listens.
            const size_t descriptors = openDescriptors();
            // The server keeps accepting after each failure.
            for (int attempt = 1; attempt <= 2; ++attempt)
            {
                SmartPtr<RecordingHandler> handler(new RecordingHandler);
                const std::string error = failureOf([&] {
                    m_factory->openChannel(m_reactor, ("ssl://127.0.0.1:" + portOf(*server)).c_str(), handler,
                                           "NoCertify=true;ValidateServerName=false");
                });
                CPPUNIT_ASSERT_MESSAGE(c.label + (": " + error), startsWith(error, "SSL_connect:"));
                // A second failure within the second after the first is counted, not logged.
                const size_t lines = errors.count(log4cxx::Level::getError());
                // With errorLines 1 the first attempt must leave exactly 1 line and the second 1
                // or 2, depending on whether the throttle held it back. With errorLines 0 both
                // limits are 0, so a plain refusal may log no error at all.
                CPPUNIT_ASSERT_MESSAGE(c.label, lines >= c.errorLines && lines <= attempt * c.errorLines);
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, size_t(1), reactor.subscriberCount());
            // The server may close its end of the connection shortly after the client has reported
            // the failure, so the count is waited for and not compared at once.
            CPPUNIT_ASSERT_MESSAGE(c.label, waitUntil([&] { return openDescriptors() == descriptors; }));
            server->close();
        }
    }

    // The client's handshake fails once because the peer goes away and once because the client
    // rejects the certificate. Neither may leave a descriptor open or a channel registered.
    void testFailedHandshakesLeaveNoDescriptor()
    {
        const TestCertificates& certificates = TestCertificates::get();
        // The handler returns without reading or writing, which ends the connection at once.
        channeltest::LoopbackServer closesAtOnce([](int, const channeltest::LoopbackServer&) {});
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> otherHost(m_factory->startChannelServer(
            m_reactor, "ssl://127.0.0.1:0", acceptor, serverOptions(certificates.otherHostFile).c_str()));
        const struct
        {
            const char* label;
            std::string uri;
        } cases[] = {
            {"peer closes before the handshake", "ssl://127.0.0.1:" + std::to_string(closesAtOnce.port())},
            {"certificate for another host", "ssl://localhost:" + portOf(*otherHost)},
        };
        socketio::SelectReactor& reactor = *socketio::SelectReactor::from(m_reactor);
        // Both listeners are open by now and belong to the count, so what must disappear again is
        // what the two attempts add.
        const size_t descriptors = openDescriptors();
        for (const auto& c : cases)
        {
            SmartPtr<RecordingHandler> handler(new RecordingHandler);
            const std::string error = failureOf([&] {
                m_factory->openChannel(m_reactor, c.uri.c_str(), handler, ("CAFile=" + certificates.rootFile).c_str());
            });
            CPPUNIT_ASSERT_MESSAGE(c.label + (": " + error), startsWith(error, "SSL_connect:"));
            // The server side of a refused handshake ends too: only the server stays registered.
            CPPUNIT_ASSERT_MESSAGE(c.label, waitUntil([&] { return reactor.subscriberCount() == 1; }));
            CPPUNIT_ASSERT_MESSAGE(c.label, waitUntil([&] { return openDescriptors() == descriptors; }));
        }
        otherHost->close();
    }

    // The "https" transport passes its client calls on to the "ssl" one with rewritten options.
    // The test reads the passed call from the log, counts the proxy lookups it leads to, and then
    // checks the rewriting alone on edge cases.
    void testHTTPSRewriteAndProxyLookup()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server(m_factory->startChannelServer(
            m_reactor, "ssl://127.0.0.1:0", acceptor, serverOptions(TestCertificates::get().serverFile).c_str()));
        const std::string port = portOf(*server);
        const struct
        {
            const char* scheme;
            const char* options;
            std::string innerCall; // as the "ssl" transport logs it
            int lookups;
        } cases[] = {
            {"https", "NoCertify=true;ValidateServerName=false",
             "'https://127.0.0.1:" + port + "', 'EnableProxy=true;NoCertify=true;ValidateServerName=false;'", 1},
            {"https", "ValidateServerName=false;EnableProxy=false;NoCertify=true",
             "'https://127.0.0.1:" + port + "', 'EnableProxy=false;NoCertify=true;ValidateServerName=false;'", 0},
            // The "ssl" transport connects directly unless told otherwise.
            {"ssl", "NoCertify=true;ValidateServerName=false",
             "'ssl://127.0.0.1:" + port + "', 'NoCertify=true;ValidateServerName=false'", 0},
        };
        for (const auto& c : cases)
        {
            // Listens to the "ssl" transport's logger alone, so for an "https" URI it shows the
            // call as it was passed on, with the options already rewritten.
            selftest::LogCapture calls("trellon.ssl.SSLTransportProtocol", log4cxx::Level::getInfo());
            g_lookups = 0;
            SmartPtr<RecordingHandler> handler(new RecordingHandler);
            const std::string uri = std::string(c.scheme) + "://127.0.0.1:" + port;
            SmartPtr<net::IChannel> channel(m_factory->openChannel(m_reactor, uri.c_str(), handler, c.options));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.options, c.lookups, g_lookups.load());
            // The inner call's line: "openChannel('<uri>', <handler>', '<options>')".
            const std::string uriPart = "openChannel(" + c.innerCall.substr(0, c.innerCall.find(',')) + ", ";
            // The handler's text stands between the two parts in the log line and is not
            // predictable, so the line is matched in two pieces. The first comma of innerCall is
            // the split: before it is the quoted URI, after it the quoted options.
            const std::string optionPart = "'," + c.innerCall.substr(c.innerCall.find(',') + 1) + ")";
            CPPUNIT_ASSERT_EQUAL_MESSAGE(uriPart, size_t(1), calls.count(log4cxx::Level::getInfo(), uriPart));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(optionPart, size_t(1), calls.count(log4cxx::Level::getInfo(), optionPart));
            channel->close();
        }
        // The rewritten options come out sorted by name, each ended by a semicolon, and the last
        // value of a repeated name wins: "b=2;a=1;b=3" keeps b=3. EnableProxy=true is added only
        // when the name is missing, so a bare "EnableProxy" stays, with an empty value. Null and
        // empty options give the same result.
        const struct
        {
            const char* options;
            const char* rewritten;
        } rewrites[] = {
            {nullptr, "EnableProxy=true;"},
            {"", "EnableProxy=true;"},
            {"b=2;a=1;b=3", "EnableProxy=true;a=1;b=3;"},
            {"EnableProxy", "EnableProxy=;"},
            {"EnableProxy=no;x", "EnableProxy=no;x=;"},
        };
        for (const auto& r : rewrites)
            CPPUNIT_ASSERT_EQUAL(std::string(r.rewritten), ssl::HTTPSTransportProtocol::clientOptions(r.options));
        server->close();
    }

    // Captures the whole "trellon" logger tree at its most detailed level while both sides are
    // given the pass phrase in their options, and then looks for that phrase in the captured
    // lines.
    void testTraceLinesCarryNoPassPhrase()
    {
        const TestCertificates& certificates = TestCertificates::get();
        selftest::LogCapture everything("trellon", log4cxx::Level::getTrace());
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server(m_factory->startChannelServer(
            m_reactor, "ssl://localhost:0", acceptor, serverOptions(certificates.serverFile).c_str()));
        SmartPtr<RecordingHandler> client(new RecordingHandler);
        SmartPtr<net::IChannel> channel(m_factory->openChannel(
            m_reactor, ("https://localhost:" + portOf(*server)).c_str(), client,
            ("CAFile=" + certificates.rootFile + ";PrivatePassword=" + certificates.passPhrase).c_str()));
        client->write(channel->getWriteDataStream(), "traced");
        CPPUNIT_ASSERT(waitUntil([&] { return client->received() == "traced"; }));
        channel->close();
        server->close();
        // Shows that trace lines were really captured; without it, finding no pass phrase would
        // prove nothing.
        CPPUNIT_ASSERT(everything.count(log4cxx::Level::getTrace()) > 0);
        CPPUNIT_ASSERT_EQUAL(size_t(0), everything.count(certificates.passPhrase));
        // The server's call, the client's "https" call and its inner "ssl" call.
        CPPUNIT_ASSERT_EQUAL(size_t(3), everything.count("PrivatePassword=***"));
    }

    // A server whose listener takes connections and never answers: both clients give up after
    // 5 s with the same text.
    void testClientHandshakeEndsAfterItsBound()
    {
        // Nothing accepts from this socket. The system still completes the TCP connections and
        // queues them, so each client connects, sends its first handshake message and gets no
        // answer. The backlog of 4 leaves room for both clients.
        socketio::SocketHandle listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CPPUNIT_ASSERT_EQUAL(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        CPPUNIT_ASSERT_EQUAL(0, ::listen(listener.get(), 4));
        const std::string port = std::to_string(channeltest::localPort(listener.get()));
        const size_t descriptors = openDescriptors();
        // The two clients wait side by side, so the test takes about one handshake bound and not
        // two. Each thread writes only its own elements of failures and milliseconds, which are
        // read after the joins.
        std::vector<std::unique_ptr<channeltest::TestThread>> clients;
        std::string failures[2];
        int milliseconds[2] = {0, 0};
        const char* const schemes[2] = {"ssl", "https"};
        for (int i = 0; i < 2; ++i)
            clients.emplace_back(new channeltest::TestThread([&, i] {
                const std::string uri = std::string(schemes[i]) + "://127.0.0.1:" + port;
                SmartPtr<RecordingHandler> handler(new RecordingHandler);
                const auto start = std::chrono::steady_clock::now();
                failures[i] = failureOf([&] {
                    m_factory->openChannel(m_reactor, uri.c_str(), handler, "EnableProxy=false;NoCertify=true");
                });
                milliseconds[i] = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count());
            }));
        for (auto& client : clients)
            client->join();
        for (int i = 0; i < 2; ++i)
        {
            // The "https" transport hands the "ssl" one the URI with its web scheme.
            CPPUNIT_ASSERT_EQUAL(std::string("timeout while waiting for TLS handshake to complete with '") +
                                     schemes[i] + "://127.0.0.1:" + port + "'",
                                 failures[i]);
            // Never before its bound; after it, as late as a loaded machine or a sanitizer makes it
            // (12 s seen under AddressSanitizer beside a busy machine). Without a bound the peer,
            // which never answers, would hold the client until the suite's own time-out.
            CPPUNIT_ASSERT_MESSAGE(std::to_string(milliseconds[i]),
                                   milliseconds[i] >= 4000 && milliseconds[i] <= 60000);
        }
        // The clients' sockets must be gone after the time-out, although their connections never
        // ended from the other side.
        CPPUNIT_ASSERT(waitUntil([&] { return openDescriptors() == descriptors; }));
    }

    void testHTTPSServerOnPortZeroGetsASystemPort()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server(m_factory->startChannelServer(
            m_reactor, "https://127.0.0.1:0/", acceptor, serverOptions(TestCertificates::get().serverFile).c_str()));
        const uint16_t port = net::URI::FromString(server->getLocalURI()).getPort();
        // A port written as 0 is a request for a system port. Had it been treated like a missing
        // port, the server would have been put on the scheme's default instead, which the second
        // condition rules out.
        CPPUNIT_ASSERT_MESSAGE(server->getLocalURI(), port != 0 && port != ssl::g_DefaultHTTPSPort);
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        SmartPtr<net::IChannel> channel(
            m_factory->openChannel(m_reactor, ("https://localhost:" + std::to_string(port)).c_str(), handler,
                                   ("EnableProxy=false;CAFile=" + TestCertificates::get().rootFile).c_str()));
        channel->close();
        server->close();
    }

private:
    selftest::RunningReactor m_reactor;
    // Handshakes under way from many addresses (127.0.0.2 on), each waiting for the server's first
    // reply, and then a newcomer's from the next address, over "ssl" and over "wss" (whose TLS
    // comes first): the newcomer's first reply comes after a few of the flood's, not after one of
    // each flooding address. The replies are ordered by the kernel's time of arrival, not by when
    // the test looks.
    void testNewcomersHandshakeBesideAFloodOfHandshakes()
    {
        // More addresses than a cycle takes turns, each with handshakes in progress.
        const int addresses = 3 * socketio::SelectReactorCore::kTurnsPerCycle;
        // With T turns per cycle there are 3T addresses and 12T connections. The last part of the
        // newcomer's address is 2 + 3T, which must stay within 255, so this scheme of addresses
        // works for T up to 84.
        const int perAddress = 4;
        for (const char* scheme : {"ssl", "wss"})
        {
            SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
            SmartPtr<net::IChannelServer> server(
                m_factory->startChannelServer(m_reactor, (std::string(scheme) + "://127.0.0.1:0").c_str(), acceptor,
                                              serverOptions(TestCertificates::get().serverFile).c_str()));
            const uint16_t port = static_cast<uint16_t>(net::URI::FromString(server->getLocalURI()).getPort());
            // Connection i comes from address number i % addresses, so the connections of address
            // a are the elements a, a + addresses, a + 2 * addresses and so on; everyAddressServed
            // steps through them in this way.
            std::vector<std::unique_ptr<TimedTlsClient>> flood;
            for (int i = 0; i < addresses * perAddress; ++i)
                flood.emplace_back(new TimedTlsClient("127.0.0." + std::to_string(2 + i % addresses), port));
            // No hello goes out before the server has accepted the whole flood, so accepting these
            // connections is not mixed with their handshake steps.
            CPPUNIT_ASSERT(waitUntil([&] { return acceptor->acceptedCount() == flood.size(); }));
            for (const std::unique_ptr<TimedTlsClient>& client : flood)
                client->sendHello();
            // The newcomer comes to a flood under way: every flooding address has had a step
            // served, while most of the flood's steps still wait. An address still waiting for its
            // first step is as new as the newcomer and came before it, so it rightly goes first;
            // a slow server leaves many such when the last hello has been sent.
            const auto everyAddressServed = [&] {
                // One answered connection is enough for an address. With 6 addresses, number 1
                // owns elements 1, 7, 13 and 19, and a reply on any of them counts. Looking does
                // not consume the reply, so the wait can ask again as often as it likes.
                for (int a = 0; a < addresses; ++a)
                {
                    bool served = false;
                    for (size_t i = size_t(a); i < flood.size() && !served; i += size_t(addresses))
                        served = flood[i]->firstReply(0).has_value();
                    if (!served)
                        return false;
                }
                return true;
            };
            CPPUNIT_ASSERT_MESSAGE(scheme, waitUntil(everyAddressServed, 30000));

            TimedTlsClient newcomer("127.0.0." + std::to_string(2 + addresses), port);
            newcomer.sendHello();
            // Read after the hello has been sent, so replies that the flood received before the
            // newcomer was waiting are not held against it.
            const timespec connected = TimedTlsClient::now();
            const std::optional<timespec> answered = newcomer.firstReply(20000);
            CPPUNIT_ASSERT_MESSAGE(scheme, answered.has_value());
            int floodAnsweredBetween = 0;
            for (const std::unique_ptr<TimedTlsClient>& client : flood)
            {
                const std::optional<timespec> reply = client->firstReply(0);
                // Counts replies strictly between the two moments. With connected at 10.0 s and
                // answered at 10.5 s, a reply at 10.2 s counts, while those at 9.9 s and 10.5 s do
                // not. A flood connection that has no reply yet counts as behind the newcomer.
                if (reply && later(*reply, connected) && later(*answered, *reply))
                    ++floodAnsweredBetween;
            }
            // What was left of the cycle under way once the newcomer had sent its first message and
            // the cycle that accepted it; then its step, served least of all, came first.
            const int bound = 2 * socketio::SelectReactorCore::kTurnsPerCycle + 1;
            // If each flooding address had one more step served ahead of the newcomer, 3T replies
            // would lie between. The bound of 2T + 1 is below that for any T above 1, so such an
            // order fails here: with T = 8 the limit is 17 and a full round is 24.
            CPPUNIT_ASSERT_MESSAGE(std::string(scheme) + ": " + std::to_string(floodAnsweredBetween) +
                                       " of the flood answered before the newcomer",
                                   floodAnsweredBetween <= bound);
            // The flood's sockets are closed first, then the accepted channels and the server, so
            // the next scheme starts without connections from this one.
            flood.clear();
            acceptor->closeAll();
            server->close();
        }
    }

    SmartPtr<net::IChannelFactory> m_factory;
};

SELFTEST_SUITE(SSLTransportTest);
