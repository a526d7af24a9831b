/*
 * Opens TLS client connections and TLS listeners and hands both to a select reactor. A client call
 * connects, shakes hands and checks the peer's name on the calling thread, and only then registers
 * a channel whose handshake is already done. A listener is given a server context set up here and
 * registered; its accepted connections shake hands later, on the reactor. Sockets and SSL objects
 * sit in local owners until their release into the channel or server, so an exception on the way
 * frees them.
 */
#include "ssl/SSLTransportProtocol.h"

#include "Common/Logging.h"
#include "Common/SmartPtr.h"
#include "net/Redaction.h"
#include "net/URI.h"
#include "socketio/ProxySocketConnect.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketHandle.h"
#include "ssl/ClientHandshake.h"
#include "ssl/InternalException.h"
#include "ssl/SSLChannel.h"
#include "ssl/SSLChannelServer.h"
#include "ssl/SocketBIO.h"
#include "tools/OpenSSLLibrary.h"
#include "tools/ParsedOptions.h"
#include "tools/SSLContext.h"
#include "tools/SSLException.h"

#include <log4cxx/logger.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <utility>

namespace ssl {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.ssl.SSLTransportProtocol")

struct SSLFree
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

} // namespace

// The handshake bound reaches accepted connections only, through startChannelServer; openChannel
// passes its channel 0, no bound, since that handshake is over.
SSLTransportProtocol::SSLTransportProtocol(const socketio::socket_options& options, int serverHandshakeTimeoutMs)
    : m_options(options), m_serverHandshakeTimeoutMs(serverHandshakeTimeoutMs)
{
}

const char* SSLTransportProtocol::getName() const
{
    return "ssl";
}

Common::SmartPtr<net::IChannel> SSLTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                  net::IChannelHandler* handler, const char* options)
{
    LOG4CXX_INFO(logger(), "openChannel('" << net::maskUriSecrets(uri) << "', " << static_cast<const void*>(handler)
                                           << "', '" << net::maskOptionSecrets(options) << "')");
    socketio::SelectReactor* selectReactor = socketio::SelectReactor::from(reactor);
    const net::URI target = net::URI::FromString(uri);
    tools::OpenSSLLibrary::initialise();
    tools::ParsedOptions parsed;
    parsed.parse(options);

    socketio::socket_options connectOptions(m_options);
    socketio::SocketHandle socket(parsed.isFlagSet("EnableProxy", "false")
                                      ? socketio::SocketConnectAttemptProxy(target, connectOptions)
                                      : socketio::SocketConnect(target, connectOptions));
    tools::SSLContext context(parsed);
    context.setup(true);
    // SSL_new takes its own reference to the SSL_CTX, so the channel can go on using ssl after
    // context is destroyed at the end of this call.
    std::unique_ptr<SSL, SSLFree> ssl(SSL_new(context.getHandle()));
    if (!ssl)
        throw tools::SSLException(0, "openssl", true);
    SocketBIO::attach(ssl.get(), socket.get());

    const std::string host = target.getHost();
    const bool checkName = parsed.isFlagSet("ValidateServerName", "true");
    // The name must be set before the handshake runs, while validateCertificates below needs the
    // peer's certificate, which exists only after it. With ValidateServerName=false that later
    // check is skipped.
    tools::SSLContext::expectServerName(ssl.get(), host, checkName);
    // An empty result means success; otherwise the text becomes the exception's message, which is
    // why the URI is passed masked.
    const std::string failure = ClientHandshake::run(ssl.get(), socket.get(), net::maskUriSecrets(uri));
    if (!failure.empty())
        throw InternalException(failure.c_str(), true);
    if (checkName)
        tools::SSLContext::validateCertificates(ssl.get(), host.c_str());

    // The caller's reference exists before the reactor's: a peer that closes at once makes the
    // reactor drop its own while this call is still returning.
    const Common::SmartPtr<SSLChannel> channel(new SSLChannel(socket.release(), ssl.release(), true, 0));
    // Set before registration, so the first event from the reactor already finds the handler.
    channel->setChannelHandler(handler);
    selectReactor->registerOrClose(channel);
    return Common::SmartPtr<net::IChannel>(channel);
}

Common::SmartPtr<net::IChannelServer> SSLTransportProtocol::startChannelServer(net::IReactor* reactor, const char* uri,
                                                                               net::IChannelAcceptor* acceptor,
                                                                               const char* options)
{
    LOG4CXX_INFO(logger(), "startChannelServer('" << net::maskUriSecrets(uri) << "', "
                                                  << static_cast<const void*>(acceptor) << "', '"
                                                  << net::maskOptionSecrets(options) << "')");
    socketio::SelectReactor* selectReactor = socketio::SelectReactor::from(reactor);
    const net::URI address = net::URI::FromString(uri);
    tools::OpenSSLLibrary::initialise();
    // Clients can connect from here on, but wait in the listen backlog until the server is
    // registered below.
    socketio::SocketHandle socket(socketio::SocketListen(address, m_options));
    tools::ParsedOptions parsed;
    parsed.parse(options);
    tools::SSLContext context(parsed);
    // Setting the context up now makes a failure reach this caller; left undone, it would surface
    // at the first accepted connection.
    context.setup(false);
    const Common::SmartPtr<SSLChannelServer> server(
        new SSLChannelServer(socket.release(), this, std::move(context), acceptor, m_serverHandshakeTimeoutMs));
    selectReactor->registerOrClose(server);
    return Common::SmartPtr<net::IChannelServer>(server);
}

} // namespace ssl
