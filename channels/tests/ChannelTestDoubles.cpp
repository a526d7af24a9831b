#include "ChannelTestDoubles.h"

#include "Common/PlatformThread.h"
#include "socketio/SelectReactor.h"

#include <algorithm>

namespace channeltest {

RecordingHandler::RecordingHandler(Mode mode, bool defaultOnError)
    : reads(0), closes(0), errors(0), m_mode(mode), m_defaultOnError(defaultOnError)
{
}

void RecordingHandler::write(net::IWriteDataStream* stream, const std::string& bytes)
{
    Common::AutoLock guard(m_lock);
    m_outgoing.append(bytes.data(), bytes.size());
    m_outgoing.flush(stream);
}

std::string RecordingHandler::received() const
{
    Common::AutoLock guard(m_lock);
    return m_received;
}

size_t RecordingHandler::receivedSize() const
{
    Common::AutoLock guard(m_lock);
    return m_received.size();
}

bool RecordingHandler::hasDataToWrite()
{
    return m_outgoing.pending() > 0;
}

void RecordingHandler::onRead(net::IReadDataStream* stream)
{
    ++reads;
    if (onReadHook)
        onReadHook(*this);
    char buffer[65536];
    std::string taken;
    for (;;)
    {
        const int n = stream->recv(sizeof(buffer), buffer);
        if (n > 0)
            taken.append(buffer, size_t(n));
        if (n < int(sizeof(buffer)))
            break;
    }
    // The read is shown to the test only once its wait for the rest is set: a test that sends on
    // seeing it must not race the new mark.
    const size_t received = receivedSize() + taken.size();
    stream->awaitBytes(static_cast<long>(awaitUntil > received ? awaitUntil - received : 0));
    {
        Common::AutoLock guard(m_lock);
        if (m_mode == Mode::Echo)
            m_outgoing.append(taken.data(), taken.size());
        m_received += taken;
        m_readSizes.push_back(taken.size());
    }
    if (m_mode == Mode::Echo)
        onWrite(dynamic_cast<net::IWriteDataStream*>(stream));
}

std::vector<size_t> RecordingHandler::readSizes() const
{
    Common::AutoLock guard(m_lock);
    return m_readSizes;
}

void RecordingHandler::onWrite(net::IWriteDataStream* stream)
{
    Common::AutoLock guard(m_lock);
    m_outgoing.flush(stream);
}

void RecordingHandler::onClose()
{
    ++closes;
}

bool RecordingHandler::onInputEnded()
{
    ++inputEnds;
    return onInputEndedHook && onInputEndedHook(*this);
}

void RecordingHandler::onError()
{
    if (m_defaultOnError)
        net::IChannelHandler::onError();
    else
        ++errors;
}

TestAcceptor::TestAcceptor() : makeHandler([] { return new RecordingHandler(RecordingHandler::Mode::Echo); }) {}

net::IChannelHandler* TestAcceptor::accept(net::IChannel* channel)
{
    RecordingHandler* handler = makeHandler();
    Common::AutoLock guard(m_lock);
    m_channels.push_back(channel);
    m_handlers.push_back(handler);
    return handler;
}

size_t TestAcceptor::acceptedCount() const
{
    Common::AutoLock guard(m_lock);
    return m_channels.size();
}

Common::SmartPtr<net::IChannel> TestAcceptor::channel(size_t index) const
{
    Common::AutoLock guard(m_lock);
    return index < m_channels.size() ? m_channels[index] : Common::SmartPtr<net::IChannel>();
}

Common::SmartPtr<RecordingHandler> TestAcceptor::handler(size_t index) const
{
    Common::AutoLock guard(m_lock);
    return index < m_handlers.size() ? m_handlers[index] : Common::SmartPtr<RecordingHandler>();
}

void TestAcceptor::closeAll()
{
    std::vector<Common::SmartPtr<net::IChannel>> channels;
    {
        Common::AutoLock guard(m_lock);
        channels = m_channels;
    }
    for (const Common::SmartPtr<net::IChannel>& channel : channels)
        channel->close();
}

MockSubscriber::MockSubscriber(int socket, bool ownsSocket, socketio::EventMask wantedEvents)
    : socketio::SelectEventSubscriberBase(socket, DeadSocketSweep::Applies),
      wanted(wantedEvents),
      deadline(0),
      askedAt(0),
      askedCount(0),
      sweepable(false),
      eventCalls(0),
      seenEvents(0),
      dropped(0),
      reactorThreadId(0),
      m_ownsSocket(ownsSocket)
{
}

MockSubscriber::~MockSubscriber()
{
    closeSocket(); // before the base would close a descriptor that is not ours
}

socketio::EventMask MockSubscriber::interestingEvents()
{
    askedAt = socketio::SelectReactor::now();
    ++askedCount;
    return wanted;
}

socketio::EventTimeStamp MockSubscriber::nextDeadline()
{
    return deadline;
}

bool MockSubscriber::onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now)
{
    reactorThreadId = Common::PlatformThread::CurrentId();
    seenEvents |= events;
    stampEvent(now);
    // Counted once the hook has run, thrown or not: a test that waits for the count may then close
    // the descriptor the hook used without racing it.
    struct CountWhenDone
    {
        std::atomic<int>& calls;
        ~CountWhenDone() { ++calls; }
    } countWhenDone{eventCalls};
    return onEventsHook ? onEventsHook(events) : true;
}

void MockSubscriber::closeSocket()
{
    if (m_ownsSocket)
        SelectEventSubscriberBase::closeSocket();
    else
        releaseSocket(); // shared with other subscribers: only forgotten
}

void MockSubscriber::setReactor(socketio::SelectReactor* reactor, const socketio::EventTimeStamp& now)
{
    SelectEventSubscriberBase::setReactor(reactor, now);
    if (!reactor && onLeavingHook)
        onLeavingHook();
    Common::AutoLock guard(m_lock);
    m_reactorChanges.emplace_back(reactor != nullptr, now);
}

socketio::EventTimeStamp MockSubscriber::getLastEventTime() const
{
    return sweepable ? SelectEventSubscriberBase::getLastEventTime() : 0;
}

void MockSubscriber::onDropped()
{
    ++dropped;
}

std::vector<std::pair<bool, socketio::EventTimeStamp>> MockSubscriber::reactorChanges() const
{
    Common::AutoLock guard(m_lock);
    return m_reactorChanges;
}

} // namespace channeltest
