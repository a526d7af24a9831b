/*
 * Carries one handshake message out and one object in over a channel, driven by the reactor's
 * callbacks. onRead feeds what it receives to the scanner until an object is complete, and
 * onCompleteRecv parses that object and picks the hook for its kind. Outgoing text is stored by
 * send and drained by onWrite or writeNow, in as many pieces as the socket needs. Failures reach
 * the side as results too, through reportError and onHandleResult. The reading and writing
 * callbacks note under the lock which channel to close or which handler to feed, and act on it
 * once the lock is released.
 */
#include "ZERB/connection/ConnectionHandshakeBase.h"

#include "Common/Logging.h"
#include "ZERB/connection/HandshakeMessage.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "net/LogThrottle.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ConnectionHandshake")

const int kReadBytes = 512;

// The bytes a handshake read past its object, then the channel's own stream: what the handler that
// takes the channel over reads first.
class RestOfRead : public net::IReadDataStream
{
public:
    RestOfRead(std::string rest, net::IReadDataStream* channel) : m_rest(std::move(rest)), m_channel(channel) {}

    // With 100 bytes held and 512 asked for, the channel is asked for the other 412; if it gives
    // 50, the answer is 150.
    int recv(int size, void* buffer) override
    {
        const int held = static_cast<int>(std::min<size_t>(static_cast<size_t>(size), m_rest.size()));
        std::memcpy(buffer, m_rest.data(), static_cast<size_t>(held));
        m_rest.erase(0, static_cast<size_t>(held));
        if (held == size)
            return held;
        // Less than asked for means "nothing more now", so the channel is asked for the remainder.
        const int more = m_channel->recv(size - held, static_cast<char*>(buffer) + held);
        if (more > 0)
            return held + more;
        // An end or failure of the channel is held back while held bytes are delivered; the next
        // call has none left and passes the channel's own answer through.
        return held > 0 ? held : more;
    }

private:
    std::string m_rest;
    // Borrowed from the onRead call that makes this object, and not used beyond it.
    net::IReadDataStream* m_channel;
};

} // namespace

ConnectionHandshakeBase::ConnectionHandshakeBase()
    : m_condition(&m_lock),
      m_hasOutgoing(false),
      m_objectReceived(false),
      m_extraBytesLogged(false),
      m_bytesReceived(0),
      m_namesResource(false)
{
}

ConnectionHandshakeBase::~ConnectionHandshakeBase() = default;

bool ConnectionHandshakeBase::hasDataToWrite()
{
    // Read without the lock, so the reactor does not wait for a hook that is running; whatever
    // changes m_outgoing must update this flag too.
    return m_hasOutgoing;
}

void ConnectionHandshakeBase::onRead(net::IReadDataStream* stream)
{
    Common::SmartPtr<net::IChannel> overflowed;
    // A counted reference, because the handler is called after the lock is released, when the side
    // may have let go of it.
    Common::SmartPtr<net::IChannelHandler> successor;
    std::string rest;
    {
        Common::AutoLock guard(m_lock);
        LOG4CXX_TRACE(logger(), "onRead");
        try
        {
            char buffer[kReadBytes];
            const int got = stream->recv(kReadBytes, buffer);
            if (got <= 0 || got > kReadBytes)
                return;
            // Counted before the check below, so that bytes after the object are included.
            m_bytesReceived += static_cast<uint64_t>(got);
            if (m_objectReceived)
            {
                if (!m_extraBytesLogged)
                    TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                          "ignoring what the peer sent after its handshake message");
                m_extraBytesLogged = true;
                return;
            }
            // How much of this read the object took: with 300 bytes read and 120 consumed, the 180
            // from buffer + 120 on are left for a successor.
            size_t consumed = 0;
            switch (m_scanner.feed(buffer, static_cast<size_t>(got), consumed))
            {
            case HandshakeScanner::Status::NeedMore:
                break;
            case HandshakeScanner::Status::Complete:
                // Set before the hook runs, so that objectReceived already answers true inside it.
                m_objectReceived = true;
                onCompleteRecv(m_scanner.object());
                m_scanner.reset();
                // Asked after the hook, since handling the object is what may hand the channel
                // over.
                successor = takeOverReader();
                if (successor && consumed < static_cast<size_t>(got))
                    rest.assign(buffer + consumed, static_cast<size_t>(got) - consumed);
                break;
            case HandshakeScanner::Status::TooLarge:
                m_objectReceived = true;
                m_scanner.reset();
                // Released before the report, so the hook finds no channel held and the close can
                // wait until the lock is free.
                overflowed = releaseChannel();
                reportError(ResourceResult::ProtocolError, kTooLargeText, 0);
                break;
            }
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "onRead");
            overflowed = failed();
        }
    }
    // onClose takes the same lock, so the channel is closed only after it has been released.
    if (overflowed)
        overflowed->close();
    if (!rest.empty())
    {
        // The remainder lives for this one call, so the successor has to read what it wants before
        // it returns.
        RestOfRead remainder(std::move(rest), stream);
        successor->onRead(&remainder);
    }
}

void ConnectionHandshakeBase::onCompleteRecv(const std::string& text)
{
    LOG4CXX_TRACE(logger(), "onCompleteRecv");
    const HandshakeMessage message = HandshakeMessage::read(text);
    // Recorded before the hook is chosen, so that resourceRead is already valid while the hook
    // runs.
    m_namesResource = message.namesResource;
    if (m_namesResource)
        m_resourceRead = message.name;
    switch (message.kind)
    {
    case HandshakeMessage::Kind::Request:
        onHandleRequest(message.name.c_str(), message.encodings);
        break;
    case HandshakeMessage::Kind::Provide:
        onHandleProvide(message.name.c_str(), message.encodings, message.redirects);
        break;
    case HandshakeMessage::Kind::Answer:
    case HandshakeMessage::Kind::Failure:
        onHandleResult(message.outcome);
        break;
    }
}

void ConnectionHandshakeBase::onWrite(net::IWriteDataStream* stream)
{
    Common::SmartPtr<net::IChannel> broken;
    {
        Common::AutoLock guard(m_lock);
        LOG4CXX_TRACE(logger(), "onWrite");
        if (m_outgoing.empty())
            return;
        try
        {
            // The socket may take only part: of 700 bytes it may take 512, and the other 188 stay
            // at the front of m_outgoing for the next write event. Zero leaves everything pending.
            const int sent = stream->send(static_cast<int>(m_outgoing.size()), m_outgoing.data());
            if (sent < 0)
            {
                // The peer is gone (reset), whatever else the channel may still report: the message
                // does not reach it, and the handshake ends here.
                m_outgoing.clear();
                m_hasOutgoing = false;
                broken = releaseChannel();
                reportError(ResourceResult::SocketClosed, kSocketFailedText, 0);
            }
            else if (sent > 0)
            {
                // From here on resendUnstarted refuses, as a replacement would follow a fragment
                // of the old message.
                m_outgoingStarted = true;
                m_outgoing.erase(0, static_cast<size_t>(sent));
                m_hasOutgoing = !m_outgoing.empty();
                if (m_outgoing.empty())
                    onSendResultComplete();
            }
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "onWrite");
            broken = failed();
        }
    }
    if (broken)
        broken->close();
}

// Called from the catch blocks with the lock still held. Pending text is dropped and later input
// ignored before the side is told.
Common::SmartPtr<net::IChannel> ConnectionHandshakeBase::failed()
{
    m_objectReceived = true;
    m_outgoing.clear();
    m_hasOutgoing = false;
    Common::SmartPtr<net::IChannel> channel = releaseChannel();
    // The hook may be what threw in the first place, so a second exception is caught here and the
    // channel still gets returned for closing.
    try
    {
        reportError(ResourceResult::Exception, "the handshake failed", 0);
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "reporting a failed handshake");
    }
    return channel;
}

// Reports whether or not a result was handled before, so an onHandleResult override must cope with
// a second one. The held channel is not released here.
void ConnectionHandshakeBase::onClose()
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "onClose");
    reportError(ResourceResult::SocketClosed, kSocketClosedText, 0);
}

void ConnectionHandshakeBase::onError()
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "onError");
    reportError(ResourceResult::SocketClosed, kSocketFailedText, 0);
}

// The default hooks do nothing: a message of a kind the side does not override is ignored, yet
// still counts as the peer's one object.
void ConnectionHandshakeBase::onHandleResult(const ResourceResult&) {}

void ConnectionHandshakeBase::onHandleRequest(const char*, const std::vector<std::string>&) {}

void ConnectionHandshakeBase::onHandleProvide(const char*, const std::vector<std::string>&,
                                              const std::vector<std::string>&)
{
}

void ConnectionHandshakeBase::onSendResultComplete() {}

Common::SmartPtr<net::IChannelHandler> ConnectionHandshakeBase::takeOverReader()
{
    return nullptr;
}

void ConnectionHandshakeBase::sendRequest(const char* resource, const std::vector<std::string>& encodings)
{
    LOG4CXX_TRACE(logger(), "sendRequest");
    send(HandshakeMessage::request(resource ? resource : "", encodings));
}

void ConnectionHandshakeBase::sendProvide(const char* cookie, const std::vector<std::string>& encodings,
                                          const std::vector<std::string>& redirects)
{
    LOG4CXX_TRACE(logger(), "sendProvide");
    send(HandshakeMessage::provide(cookie ? cookie : "", encodings, redirects));
}

void ConnectionHandshakeBase::sendResult(const ResourceResult& result)
{
    LOG4CXX_TRACE(logger(), "sendResult");
    send(HandshakeMessage::answer(result));
}

void ConnectionHandshakeBase::send(const std::string& text)
{
    LOG4CXX_TRACE(logger(), "send");
    m_outgoing = text;
    // A new message starts unsent, even if part of the one it replaces had gone out.
    m_outgoingStarted = false;
    m_hasOutgoing = !m_outgoing.empty();
    // The reactor asked hasDataToWrite before its wait began; unless it is told, the text leaves
    // only when that wait runs out.
    if (m_hasOutgoing && m_channel)
        m_channel->notifyInterestChanged();
}

bool ConnectionHandshakeBase::resendUnstarted(const ResourceResult& result)
{
    // Empty means nothing was pending or all of it has gone; in both cases there is nothing left
    // to replace.
    if (m_outgoing.empty() || m_outgoingStarted)
        return false;
    sendResult(result);
    return true;
}

void ConnectionHandshakeBase::writeNow()
{
    if (m_outgoing.empty() || !m_channel)
        return;
    const int sent = m_channel->getWriteDataStream()->send(static_cast<int>(m_outgoing.size()), m_outgoing.data());
    // The text and its flag stay as they are, so onWrite tries again and reports a failure if
    // there is one.
    if (sent <= 0)
        return;
    m_outgoingStarted = true;
    m_outgoing.erase(0, static_cast<size_t>(sent));
    m_hasOutgoing = !m_outgoing.empty();
    if (m_outgoing.empty())
        onSendResultComplete();
}

void ConnectionHandshakeBase::reportError(int32_t code, const char* text, int32_t userCode)
{
    onHandleResult(ResourceResult(code, text ? text : "", userCode));
}

// Hands the reference to the caller and clears the member; a second call returns null, so one
// caller gets the channel to close.
Common::SmartPtr<net::IChannel> ConnectionHandshakeBase::releaseChannel()
{
    Common::SmartPtr<net::IChannel> channel = m_channel;
    m_channel = nullptr;
    return channel;
}

} // namespace ZERB
