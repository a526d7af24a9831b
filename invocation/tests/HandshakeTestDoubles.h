// Test doubles for the connection handshake and the forwarding relay: channels
// that are never connected but hold their handler as real ones do, streams over
// texts, and a factory, a resolver and a store that record what they are asked.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/connection/BaseConnection.h"
#include "ZERB/connection/ConnectionStore.h"
#include "ZERB/connection/IConnectionFactory.h"
#include "ZERB/connection/IConnectionFactoryResolver.h"
#include "ZERB/connection/IConnectionStore.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"
#include "net/IClientPlace.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace handshaketest {

// Hands out a text, at most chunk bytes per recv; -1 once it is all taken.
class TextReadStream : public net::IReadDataStream
{
public:
    TextReadStream(std::string text, int chunk) : m_text(std::move(text)), m_chunk(chunk), m_taken(0) {}
    int recv(int size, void* buffer) override;
    bool exhausted() const { return m_taken == m_text.size(); }
    size_t taken() const { return m_taken; }

private:
    const std::string m_text;
    const int m_chunk;
    size_t m_taken;
};

// Takes at most perSend bytes from each send (0: the socket would block; below 0: the send fails).
class CollectingWriteStream : public net::IWriteDataStream
{
public:
    explicit CollectingWriteStream(int perSend = 1 << 20) : perSend(perSend) {}
    int send(int size, const void* data) override;

    int perSend;
    std::string taken;
};

// A place among the connections not handed a session yet that only says when its connection was
// accepted: it is never given to another client.
class AcceptedAtPlace : public net::IClientPlace
{
public:
    explicit AcceptedAtPlace(const Common::Time& acceptedAt) : m_acceptedAt(acceptedAt) {}
    void keep(std::function<void()>) override {}
    void leave() override {}
    Common::Time acceptedAt() const override { return m_acceptedAt; }

private:
    const Common::Time m_acceptedAt;
};

// A channel that is never connected. It holds its handler, as a real channel
// does, and plays the reactor for it on the calling thread. Single-threaded but
// for the counters.
class FakeChannel : public net::IChannel
{
public:
    FakeChannel(std::string localURI, std::string remoteURI);
    ~FakeChannel() override;

    const char* getLocalURI() const override { return m_localURI.c_str(); }
    const char* getRemoteURI() const override { return m_remoteURI.c_str(); }
    const char* ToString() const override { return m_localURI.c_str(); }
    void close() override { ++closes; }
    void closeGracefully() override { ++gracefulCloses; }
    net::IWriteDataStream* getWriteDataStream() override { return &written; }
    net::IChannelHandler* getChannelHandler() const override { return m_handler.get(); }
    void setChannelHandler(net::IChannelHandler* handler) override { m_handler = handler; }
    // Counts, unless halfCloses is false: then the channel cannot end its output alone.
    bool shutdownOutput() override
    {
        if (!halfCloses)
            return false;
        ++outputShutdowns;
        return true;
    }
    // Numbers the channels in the order their handshakes were accepted (any thread).
    void markEstablished() override { establishedOrder = ++s_established; }
    // What peerEnded says: the peer's end shows (its FIN not read yet, a WebSocket close frame).
    bool peerEndedSending() override { return peerEnded; }
    void acknowledgeReceived() override { ++acknowledgements; }
    net::IClientPlace* clientPlace() const override { return place.get(); }

    // Feeds text to the handler, chunk bytes at most per onRead, while it reads.
    // Returns the bytes the handler took.
    size_t deliver(const std::string& text, int chunk = 512);
    // Lets the handler write while it has something to write; returns what it
    // wrote by now.
    std::string flush();
    // The peer closes (onClose) or the channel fails (onError).
    void endByPeer(bool error = false);
    // The peer ends its sending, as a TCP channel tells it: true when the handler keeps the channel
    // half-closed; otherwise it has heard onClose.
    bool endInputByPeer();
    bool closed() const { return closes + gracefulCloses > 0; }

    CollectingWriteStream written;
    std::atomic<int> closes;
    std::atomic<int> gracefulCloses;
    std::atomic<int> establishedOrder{0}; // 0: not established
    std::atomic<int> outputShutdowns{0};
    std::atomic<bool> peerEnded{false};
    std::atomic<int> acknowledgements{0};
    bool halfCloses = true;
    // Its place, set before its handshake is made (none: it holds none).
    Common::SmartPtr<net::IClientPlace> place;

private:
    Common::SmartPtr<net::IChannelHandler> handler() const { return m_handler; }

    const std::string m_localURI;
    const std::string m_remoteURI;
    Common::SmartPtr<net::IChannelHandler> m_handler;
    static inline std::atomic<int> s_established{0};
};

// A connection that only exists and keeps what it reads: what a factory hands out.
class FakeConnection : public ZERB::BaseConnection
{
public:
    const char* getLocalURI() const override { return "tcp://127.0.0.1:1"; }
    const char* getRemoteURI() const override { return "tcp://127.0.0.1:2"; }
    const char* ToString() const override { return "{FakeConnection}"; }
    ZERB::ICore* getCore() const override { return nullptr; }
    bool isOpen() const override { return true; }
    void close(bool) override {}
    bool hasDataToWrite() override { return false; }
    void onRead(net::IReadDataStream* stream) override;
    void onWrite(net::IWriteDataStream*) override {}
    void onClose() override {}
    // What onRead took, in order. Reactor thread only.
    std::string received;
};

// Records each call; makes a FakeConnection, nothing, or throws, as told.
class RecordingFactory : public ZERB::IConnectionFactory
{
public:
    enum class Mode
    {
        Make,
        Nothing,
        Throw
    };
    struct Call
    {
        bool passive;
        std::string encoding;
        std::string name;
    };

    explicit RecordingFactory(Mode mode = Mode::Make) : m_mode(mode) {}
    Common::SmartPtr<ZERB::BaseConnection> createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                                            const char* name) override;
    std::vector<Call> calls() const;
    // The connection made last, if any.
    Common::SmartPtr<ZERB::BaseConnection> made() const;

private:
    const Mode m_mode;
    mutable Common::LockImpl m_lock;
    std::vector<Call> m_calls;
    Common::SmartPtr<ZERB::BaseConnection> m_made;
};

// Decides requests with decide and makes relays with forward (which leaves a
// RecordingFactory in each slot unless it throws); records the resources it was
// asked for. A decision {Deferred} leaves the task that leaveTask makes for the
// resource; its results are made on taskStore. Any thread.
class ScriptedResolver : public ZERB::IConnectionFactoryResolver
{
public:
    using Decide =
        std::function<ZERB::ResourceResult(const std::string& resource, const std::vector<std::string>& encodings)>;
    using LeaveTask = std::function<Common::SmartPtr<ZERB::IResolveTask>(const std::string& resource)>;

    // REQUIRES: taskStore not null when leaveTask is given.
    explicit ScriptedResolver(Decide decide, LeaveTask leaveTask = nullptr, ZERB::ConnectionStore* taskStore = nullptr);
    ZERB::ResourceResult resolveConnectionFactory(net::IChannel* channel, const char* resource,
                                                  const std::vector<std::string>& encodings,
                                                  Common::SmartPtr<ZERB::IConnectionFactory>& factory,
                                                  Common::SmartPtr<ZERB::IResolveTask>& task, std::string& notes,
                                                  Common::IRefCnt* progress) override;
    // Throws std::logic_error without a task store.
    Common::SmartPtr<ZERB::ResolveResultImpl> createTaskResult(std::function<bool()> clientHasGone,
                                                               std::function<bool()> deadlineHasPassed) override;
    void resolveForwardingConnectionFactory(net::IChannel* requestingChannel, const char* resource,
                                            net::IChannel* providingChannel,
                                            Common::SmartPtr<ZERB::IConnectionFactory>& requestingFactory,
                                            Common::SmartPtr<ZERB::IConnectionFactory>& providingFactory) override;

    std::vector<std::string> resources() const;
    // "<resource> <requesting remote URI> <providing remote URI>" per relay made.
    std::vector<std::string> relays() const;

    // Shared by every accepted request; the relay's two factories are kept for
    // inspection.
    const Common::SmartPtr<RecordingFactory> factory;
    Common::SmartPtr<RecordingFactory> requestingFactory;
    Common::SmartPtr<RecordingFactory> providingFactory;
    std::atomic<bool> failForwarding;

private:
    const Decide m_decide;
    const LeaveTask m_leaveTask;
    const Common::SmartPtr<ZERB::ConnectionStore> m_taskStore;
    mutable Common::LockImpl m_lock;
    std::vector<std::string> m_resources;
    std::vector<std::string> m_relays;
};

// Records what leaves it.
class RecordingStore : public ZERB::IConnectionStore
{
public:
    void removeConnection(ZERB::BaseConnection* connection) override;
    std::vector<ZERB::BaseConnection*> removed() const;

private:
    mutable Common::LockImpl m_lock;
    std::vector<ZERB::BaseConnection*> m_removed;
};

} // namespace handshaketest
