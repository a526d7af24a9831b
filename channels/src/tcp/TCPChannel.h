// One connected TCP socket as a channel driven by the select reactor.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "socketio/SelectEventSubscriberBase.h"

#include <atomic>
#include <string>

namespace tcp {

// Owns its socket (non-blocking from construction on) and closes it exactly once: by close(), by
// the reactor when the channel ends, or when the channel is destroyed.
//
// The handler hears at most one onClose or onError, on the reactor thread: when the peer closes,
// when reading fails, when a handler callback throws (caught here, logged at ERROR), or when the
// reactor drops the channel (silent too long, refused). A local close() tells it nothing. send and
// recv are single system calls without a lock of their own.
class TCPChannel : public net::IChannel,
                   public socketio::SelectEventSubscriberBase,
                   public net::IReadDataStream,
                   public net::IWriteDataStream
{
public:
    // Takes the connected socket; local and remote URIs are read from it.
    explicit TCPChannel(socketio::socket_t socket);
    ~TCPChannel() override;

    // net::IChannel
    const char* getLocalURI() const override;
    const char* getRemoteURI() const override;
    const char* ToString() const override;
    void close() override;
    void closeGracefully() override;
    net::IWriteDataStream* getWriteDataStream() override;
    net::IChannelHandler* getChannelHandler() const override;
    void setChannelHandler(net::IChannelHandler* handler) override;

    // socketio::ISelectEventSubscriber (the rest is SelectEventSubscriberBase's)
    socketio::EventMask interestingEvents() override;
    bool onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now) override;
    void onDropped() override;

    // net::IReadDataStream: one recv, result unchanged (-1 also when nothing can be read now).
    int recv(int size, void* buffer) override;
    // net::IWriteDataStream: one send without SIGPIPE; 0 when it would block.
    int send(int size, const void* data) override;

private:
    enum class Callback
    {
        None,
        Read,
        Write,
        Close,
        Error
    };

    // Reactor thread; may throw what the handler throws, with current naming the callback.
    bool handleEvents(const socketio::EventMask& events, Callback& current);
    void callOnWrite(Callback& current);
    // Tells the handler onClose (peerClosed) or onError, unless it has been told already.
    void tellHandler(bool peerClosed);
    // tellHandler(false) for reactor callbacks, which must not throw: what the handler throws is
    // logged here.
    void tellHandlerOfError();
    // Leaves the reactor, then closes the socket; graceful turns linger off first.
    void closeChannel(bool graceful);

    Common::SmartPtr<net::IChannelHandler> m_handler;
    std::string m_localURI;
    std::string m_remoteURI;
    std::string m_description;
    std::atomic<bool> m_closedLocally;
    // hasDataToWrite failed: the next event ends the channel.
    std::atomic<bool> m_failed;
    std::atomic<bool> m_handlerTold;
};

} // namespace tcp
