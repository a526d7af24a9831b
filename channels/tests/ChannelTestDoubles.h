// Test doubles for the channel contract and the reactor: a recording (or echoing) channel handler,
// an acceptor that keeps what it accepted, and a scriptable reactor subscriber.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelHandler.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "selftest/WriteQueue.h"
#include "socketio/SelectEventSubscriberBase.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace channeltest {

// Collects what it reads, or echoes it back. Writes go through a queue: write() sends what the
// socket takes at once and onWrite sends the rest. hasDataToWrite only reads an atomic counter.
class RecordingHandler : public net::IChannelHandler
{
public:
    enum class Mode
    {
        Collect,
        Echo
    };
    // defaultOnError: keep IChannelHandler's onError (which reports onClose) instead of counting.
    explicit RecordingHandler(Mode mode = Mode::Collect, bool defaultOnError = false);

    // Any thread: queues bytes for the channel and sends what the socket takes now.
    void write(net::IWriteDataStream* stream, const std::string& bytes);
    std::string received() const;
    size_t receivedSize() const;
    // The bytes each onRead took, in order.
    std::vector<size_t> readSizes() const;

    bool hasDataToWrite() override;
    void onRead(net::IReadDataStream* stream) override;
    void onWrite(net::IWriteDataStream* stream) override;
    void onClose() override;
    void onError() override;
    // Counts, and answers what onInputEndedHook answers (false without one).
    bool onInputEnded() override;

    // Runs at the start of every onRead, on the reactor thread; may throw or replace the handler.
    std::function<void(RecordingHandler&)> onReadHook;
    // Each onRead ends by awaiting (IReadDataStream::awaitBytes) the bytes still missing until
    // this many have been received in all, as a packet reader awaits the rest of a body.
    std::atomic<size_t> awaitUntil{0};
    // Answers onInputEnded, on the reactor thread; may replace the handler.
    std::function<bool(RecordingHandler&)> onInputEndedHook;
    std::atomic<int> reads;
    std::atomic<int> closes;
    std::atomic<int> errors;
    std::atomic<int> inputEnds{0};

private:
    const Mode m_mode;
    const bool m_defaultOnError;
    mutable Common::Lock m_lock; // guards the two buffers
    std::string m_received;
    std::vector<size_t> m_readSizes;
    selftest::WriteQueue m_outgoing;
};

// Hands every accepted channel a handler from makeHandler (default: an echoing RecordingHandler,
// null refuses) and keeps channel and handler for the test.
class TestAcceptor : public net::IChannelAcceptor
{
public:
    TestAcceptor();
    net::IChannelHandler* accept(net::IChannel* channel) override;

    size_t acceptedCount() const;
    Common::SmartPtr<net::IChannel> channel(size_t index) const;
    Common::SmartPtr<RecordingHandler> handler(size_t index) const;
    // Closes every accepted channel.
    void closeAll();

    std::function<RecordingHandler*()> makeHandler;

private:
    mutable Common::Lock m_lock;
    std::vector<Common::SmartPtr<net::IChannel>> m_channels;
    std::vector<Common::SmartPtr<RecordingHandler>> m_handlers;
};

// A TestAcceptor that marks every channel it accepts established, as the handshake of a working
// connection does: its peer may send messages of any size the channel takes from a known peer.
class EstablishingAcceptor : public TestAcceptor
{
public:
    net::IChannelHandler* accept(net::IChannel* channel) override
    {
        channel->markEstablished();
        return TestAcceptor::accept(channel);
    }
};

// A reactor subscriber on a given descriptor. It closes the descriptor in closeSocket only when it
// owns it; otherwise closeSocket just forgets it (several subscribers may share one descriptor).
class MockSubscriber : public socketio::SelectEventSubscriberBase
{
public:
    MockSubscriber(int socket, bool ownsSocket, socketio::EventMask wanted = socketio::EventRead);
    ~MockSubscriber() override;

    // Also records when it was asked.
    socketio::EventMask interestingEvents() override;
    bool onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now) override;
    void closeSocket() override;
    // deadline.
    socketio::EventTimeStamp nextDeadline() override;
    // As SelectEventSubscriberBase, and records the call.
    void setReactor(socketio::SelectReactor* reactor, const socketio::EventTimeStamp& now) override;
    // SelectEventSubscriberBase's while sweepable, else 0.
    socketio::EventTimeStamp getLastEventTime() const override;
    // client, unless it is empty.
    const std::string* turnsClient() const override { return client.empty() ? nullptr : &client; }
    void onDropped() override;

    // The (reactor set?, time stamp) pairs of every setReactor call.
    std::vector<std::pair<bool, socketio::EventTimeStamp>> reactorChanges() const;

    std::atomic<socketio::EventMask> wanted;
    // What nextDeadline names; 0: none.
    std::atomic<socketio::EventTimeStamp> deadline;
    // When interestingEvents was last asked (SelectReactor::now()), and how often.
    std::atomic<socketio::EventTimeStamp> askedAt;
    std::atomic<int> askedCount;
    // Decides onEvents' answer; default: keep.
    std::function<bool(socketio::EventMask)> onEventsHook;
    // Runs in setReactor(null) after SelectEventSubscriberBase's and before the call is recorded:
    // on the removing thread, with the reactor's lock held.
    std::function<void()> onLeavingHook;
    // The client whose turns its events take; empty: none. Set before it is registered.
    std::string client;
    // Takes part in the dead-socket sweep with its registration time when true.
    std::atomic<bool> sweepable;
    std::atomic<int> eventCalls;
    std::atomic<int> seenEvents; // every mask delivered, or-ed together
    std::atomic<int> dropped;
    std::atomic<int> reactorThreadId;

private:
    const bool m_ownsSocket;
    mutable Common::Lock m_lock; // guards m_reactorChanges
    std::vector<std::pair<bool, socketio::EventTimeStamp>> m_reactorChanges;
};

} // namespace channeltest
