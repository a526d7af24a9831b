// One WebSocket connection of the protocol library, with the steps both WebSocket channels take on
// it: the socket-owning WebSocketChannel and the layered WSChannel differ in where their bytes
// come from and go to, not in how they are framed, read, refused or closed.
#pragma once

#include "websocket/LoggerConfig.h"
#include "websocket/StatusLineCheck.h"

#include <websocketpp/connection.hpp>
#include <websocketpp/endpoint.hpp>
#include <websocketpp/uri.hpp>

#include <log4cxx/logger.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace websocket {

// websocketpp's endpoint in either role over the iostream transport. The client side offers what
// the library's client endpoint does (a connection for a URI, and connecting it); the server side
// hands out connections that wait for the client's request.
template <typename Config>
class RoleEndpoint : public websocketpp::endpoint<websocketpp::connection<Config>, Config>
{
public:
    using Base = websocketpp::endpoint<websocketpp::connection<Config>, Config>;
    using connection_ptr = typename Base::connection_ptr;

    explicit RoleEndpoint(bool server) : Base(server) {}

    connection_ptr get_connection(const std::string& text, std::error_code& error)
    {
        const websocketpp::uri_ptr location = std::make_shared<websocketpp::uri>(text);
        if (!location->get_valid())
        {
            error = websocketpp::error::make_error_code(websocketpp::error::invalid_uri);
            return connection_ptr();
        }
        if (location->get_secure() && !Base::is_secure())
        {
            error = websocketpp::error::make_error_code(websocketpp::error::endpoint_not_secure);
            return connection_ptr();
        }
        connection_ptr connection = Base::create_connection();
        if (!connection)
        {
            error = websocketpp::error::make_error_code(websocketpp::error::con_creation_failed);
            return connection;
        }
        connection->set_uri(location);
        error = std::error_code();
        return connection;
    }

    // The iostream transport has nothing to connect: the connection starts at once and writes its
    // request.
    void connect(const connection_ptr& connection)
    {
        Base::m_alog->write(websocketpp::log::alevel::connect, "Successful connection");
        connection->start();
    }

    connection_ptr get_server_connection() { return Base::create_connection(); }
};

// The endpoint (its logs wired, the channel's handlers installed by the channel) and the one
// connection of a channel. The library calls the channel's handlers from inside these operations,
// before they return.
//
// Not thread-safe: the owning channel makes every call under its channel lock. Owned by value by
// that channel (through a pointer, so that its header needs no websocketpp).
class ProtocolSession
{
public:
    using Endpoint = RoleEndpoint<ChannelConfig>;
    using ConnectionPtr = Endpoint::connection_ptr;

    // What became of bytes fed to the connection.
    enum class Feed
    {
        Taken,   // the library read them all
        Refused, // a client's handshake answer had a status line the library must not see: the
                 // handshake failed (its fail handler has run)
        Short    // the connection had ended, or ended on them, before it read them all
    };

    ProtocolSession(bool server, bool secure);

    Endpoint& endpoint() { return m_endpoint; }
    bool isServer() const { return m_endpoint.is_server(); }
    // Null before connect or accept, and after terminate.
    const ConnectionPtr& connection() const { return m_connection; }
    // Whether the connection carries messages: the opening handshake is over and no close began.
    bool isOpen() const;

    // Client role: a connection for uri, started, so that its opening request has gone through the
    // write handler. Throws websocket::InternalException "unable to connect:<reason>" when the
    // library refuses the URI (a "wss" URI on an endpoint not made secure) or the connection.
    void connect(const char* uri);
    // Server role: a connection that will wait for the client's request and take messages of at
    // most maxMessageSize bytes; the caller starts it (connection()->start()) once its handlers
    // may run. Throws websocket::InternalException "Connection creation attempt failed".
    void accept(size_t maxMessageSize);

    // Feeds bytes that came from the peer to the connection, which decodes them and runs the
    // channel's handlers. A client's bytes pass the status-line check first. Refused and Short are
    // logged (throttled WARN) on logger as "<label>[<description>]: ...", Short at DEBUG once a
    // message was refused as oversized (the bytes behind it are not read: the caller logs the
    // refusal). Without a connection nothing is taken (Short).
    Feed feed(const char* data, size_t length, const log4cxx::LoggerPtr& logger, const char* label,
              const std::string& description);
    // Takes up to length bytes as one binary message, whose frame the write handler receives before
    // this returns. The library's refusal (the connection not open, a message past its limit) is the
    // error code; a websocketpp::exception becomes websocket::InternalException.
    std::error_code sendBinary(const void* data, size_t length);
    // Starts the closing handshake: the close frame (status 1000, "close") goes to the write
    // handler. Throws websocketpp::exception when the connection is not open.
    void sendCloseFrame();
    // The end of the peer's bytes: the library ends the connection and runs its handlers before
    // this returns. Nothing without a connection.
    void endInput();
    // Takes the connection out (null from now on) and ends its input: a connection still waiting
    // for bytes holds itself through that read, and would outlive the channel.
    void terminate();
    // terminate for a connection whose close frame is written and whose peer can answer it no more
    // (it has ended its sending): it ends as a completed closing handshake does, with no error of
    // the library's about an input that ended. Its handlers run before this returns.
    void terminateAfterClose();
    // Whether the peer closed with status 1000 (normal).
    bool peerClosedNormally() const;
    // From now on the peer's frames, headers and payloads alike, may come to bytes at most in all:
    // the frame header that would pass them is refused as a message too big (the library closes
    // with 1009; refusedOversized). boundFrames again sets a new budget.
    void boundFrames(uint64_t bytes) { m_frameBytesLeft = bytes; }
    // Frames are bounded no more in all, only each message by the connection's limit.
    void unboundFrames() { m_frameBytesLeft.reset(); }
    // Whether the peer's bytes fed so far end between two frames, once the opening handshake is
    // over and frames have been read: the next byte the peer sends begins a frame. false before.
    bool betweenFrames() const { return m_betweenFrames; }
    // Whether the library has refused a message of the peer past the limit on connection (this
    // session's, or the one a handler was given): a frame header fed to it announced more, and it
    // closes the connection (1009) without reading what follows. Once true, stays true.
    bool refusedOversized(const ConnectionPtr& connection);
    bool refusedOversized() { return refusedOversized(m_connection); }

    // Fail handler of the channel: keeps the reason phrase of the server's answer (of connection,
    // which the handler was given) for handshakeFailureText.
    void noteFailure(const ConnectionPtr& connection);
    // The text of an opening handshake of connection that did not open: the library's reason
    // ("connection closed" without one), then " : " and the server's reason phrase, or the refusal
    // of the status-line check, when there is one.
    std::string handshakeFailureText(const ConnectionPtr& connection) const;
    // Server role: why the opening handshake of connection failed of itself, in the library's words
    // and with the status it answered ("..., answered 400"); empty when the bytes ended before the
    // request was whole (the peer, or the channel below, ended the connection).
    static std::string openingFailureText(const ConnectionPtr& connection);

private:
    Endpoint m_endpoint;
    ConnectionPtr m_connection;
    // Of the server's answer to a client's opening handshake.
    StatusLineCheck m_statusLine;
    std::string m_failText;
    bool m_refusedOversized = false;
    bool m_betweenFrames = false;             // told by the frame reader (FrameEdge) while feed runs
    std::optional<uint64_t> m_frameBytesLeft; // taken from by the frame reader while feed runs
};

} // namespace websocket
