/*
 * Stands in for the network and the application side of a handshake, so tests can drive channel
 * handlers in memory and inspect the outcome. FakeChannel feeds text to its current handler
 * through a TextReadStream and collects replies in a CollectingWriteStream. ScriptedResolver
 * answers resource lookups from a supplied function and hands out RecordingFactory objects, whose
 * FakeConnection keeps the bytes it reads. The factory, resolver and store guard their logs with a
 * lock and return copies of them.
 */
#include "HandshakeTestDoubles.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace handshaketest {

int TextReadStream::recv(int size, void* buffer)
{
    // One call yields the smallest of what is left, the caller's buffer and the chunk limit: 10
    // bytes in chunks of 3 arrive as 3, 3, 3 and 1. Exhausted text and a non-positive size both
    // give -1.
    const size_t left = m_text.size() - m_taken;
    if (left == 0 || size <= 0)
        return -1;
    const size_t count = std::min({left, static_cast<size_t>(size), static_cast<size_t>(m_chunk)});
    std::memcpy(buffer, m_text.data() + m_taken, count);
    m_taken += count;
    return static_cast<int>(count);
}

void FakeConnection::onRead(net::IReadDataStream* stream)
{
    char buffer[4096];
    int got;
    while ((got = stream->recv(sizeof buffer, buffer)) > 0)
    {
        received.append(buffer, static_cast<size_t>(got));
        // A short read ends the call, so with chunks under 4096 bytes each onRead takes just one
        // chunk and the next waits for another round of deliver.
        if (got < static_cast<int>(sizeof buffer))
            break;
    }
}

int CollectingWriteStream::send(int size, const void* data)
{
    // A negative perSend simulates a failed send, zero a stream that accepts nothing for now, and
    // a positive value caps each send: with 4, a 10-byte send takes 4 and the caller must offer
    // the rest again.
    if (perSend < 0)
        return -1;
    const int count = std::min(size, perSend);
    if (count <= 0)
        return 0;
    taken.append(static_cast<const char*>(data), static_cast<size_t>(count));
    return count;
}

FakeChannel::FakeChannel(std::string localURI, std::string remoteURI)
    : closes(0), gracefulCloses(0), m_localURI(std::move(localURI)), m_remoteURI(std::move(remoteURI))
{
}

FakeChannel::~FakeChannel() = default;

size_t FakeChannel::deliver(const std::string& text, int chunk)
{
    TextReadStream stream(text, chunk);
    // A handler that takes nothing in a call is not called again: a real reactor
    // would wait.
    for (size_t round = 0; round <= text.size() && !stream.exhausted(); ++round)
    {
        // Fetched anew each round because a handler may be replaced during onRead; the remaining
        // bytes then go to its successor.
        const Common::SmartPtr<net::IChannelHandler> current = handler();
        if (!current || !current->wantsToRead())
            break;
        const size_t before = stream.taken();
        current->onRead(&stream);
        if (stream.taken() == before)
            break;
    }
    return stream.taken();
}

// Returns everything written since the channel was made, not just this call's output, as the
// buffer is not cleared here.
std::string FakeChannel::flush()
{
    // The cap stops a handler that produces output endlessly; one whose send is refused stops at
    // the size check below.
    for (int round = 0; round < 100000; ++round)
    {
        const Common::SmartPtr<net::IChannelHandler> current = handler();
        if (!current || !current->hasDataToWrite())
            break;
        const size_t before = written.taken.size();
        current->onWrite(&written);
        if (written.taken.size() == before)
            break;
    }
    return written.taken;
}

void FakeChannel::endByPeer(bool error)
{
    const Common::SmartPtr<net::IChannelHandler> current = handler();
    if (!current)
        return;
    if (error)
        current->onError();
    else
        current->onClose();
}

// True means the handler accepted the half-close and stays open. Otherwise the end of input is
// treated as a full close, and a missing handler also gives false.
bool FakeChannel::endInputByPeer()
{
    const Common::SmartPtr<net::IChannelHandler> current = handler();
    if (!current)
        return false;
    if (current->onInputEnded())
        return true;
    current->onClose();
    return false;
}

Common::SmartPtr<ZERB::BaseConnection> RecordingFactory::createConnection(net::IChannel*, bool passive,
                                                                          const char* encoding, const char* name)
{
    Common::AutoLock guard(m_lock);
    // Logged before the mode is checked, so attempts that throw or return nothing are counted too.
    m_calls.push_back(Call{passive, encoding, name});
    if (m_mode == Mode::Throw)
        throw std::runtime_error("duplicate key");
    if (m_mode == Mode::Nothing)
        return nullptr;
    m_made = new FakeConnection;
    return m_made;
}

std::vector<RecordingFactory::Call> RecordingFactory::calls() const
{
    Common::AutoLock guard(m_lock);
    return m_calls;
}

Common::SmartPtr<ZERB::BaseConnection> RecordingFactory::made() const
{
    Common::AutoLock guard(m_lock);
    return m_made;
}

ScriptedResolver::ScriptedResolver(Decide decide, LeaveTask leaveTask, ZERB::ConnectionStore* taskStore)
    : factory(new RecordingFactory),
      failForwarding(false),
      m_decide(std::move(decide)),
      m_leaveTask(std::move(leaveTask)),
      m_taskStore(taskStore)
{
}

ZERB::ResourceResult ScriptedResolver::resolveConnectionFactory(net::IChannel*, const char* resource,
                                                                const std::vector<std::string>& encodings,
                                                                Common::SmartPtr<ZERB::IConnectionFactory>& slot,
                                                                Common::SmartPtr<ZERB::IResolveTask>& task,
                                                                std::string&, Common::IRefCnt*)
{
    {
        // The lock covers only the log entry and is released before m_decide runs, so a script may
        // block or call resources() without holding it.
        Common::AutoLock guard(m_lock);
        m_resources.push_back(resource);
    }
    const ZERB::ResourceResult result = m_decide(resource, encodings);
    if (result.code == ZERB::ResourceResult::Accepted)
        slot = factory.get();
    // Without a leaveTask function, a Deferred result leaves the task slot untouched.
    if (result.code == ZERB::ResourceResult::Deferred && m_leaveTask)
        task = m_leaveTask(resource);
    return result;
}

Common::SmartPtr<ZERB::ResolveResultImpl> ScriptedResolver::createTaskResult(std::function<bool()> clientHasGone,
                                                                             std::function<bool()> deadlineHasPassed)
{
    if (!m_taskStore)
        throw std::logic_error("ScriptedResolver leaves no decision for later");
    return new ZERB::ResolveResultImpl(m_taskStore.get(), ZERB::ResolveResultImpl::Role::Task, std::move(clientHasGone),
                                       std::move(deadlineHasPassed));
}

void ScriptedResolver::resolveForwardingConnectionFactory(net::IChannel* requestingChannel, const char* resource,
                                                          net::IChannel* providingChannel,
                                                          Common::SmartPtr<ZERB::IConnectionFactory>& requestingSlot,
                                                          Common::SmartPtr<ZERB::IConnectionFactory>& providingSlot)
{
    // Throws before anything is logged or either slot is filled.
    if (failForwarding)
        throw std::runtime_error("no room for a relay");
    Common::AutoLock guard(m_lock);
    m_relays.push_back(std::string(resource) + " " + requestingChannel->getRemoteURI() + " " +
                       providingChannel->getRemoteURI());
    // Each relay gets a fresh pair, so these members show only the latest one, while m_relays
    // keeps an entry for each, such as "r a b" for resource r requested by a and provided by b.
    requestingFactory = new RecordingFactory;
    providingFactory = new RecordingFactory;
    requestingSlot = requestingFactory.get();
    providingSlot = providingFactory.get();
}

std::vector<std::string> ScriptedResolver::resources() const
{
    Common::AutoLock guard(m_lock);
    return m_resources;
}

std::vector<std::string> ScriptedResolver::relays() const
{
    Common::AutoLock guard(m_lock);
    return m_relays;
}

void RecordingStore::removeConnection(ZERB::BaseConnection* connection)
{
    Common::AutoLock guard(m_lock);
    // Only the raw pointer is kept, which does not extend the connection's life: compare entries
    // by address. Removing the same connection twice leaves two entries.
    m_removed.push_back(connection);
}

std::vector<ZERB::BaseConnection*> RecordingStore::removed() const
{
    Common::AutoLock guard(m_lock);
    return m_removed;
}

} // namespace handshaketest
