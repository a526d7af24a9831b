/*
 * Ties one side of a tunnel to its store: the channel's two URIs become the end point's
 * description, and that text is the key under which the store keeps it. Endings arrive through
 * close, onClose and onError and are handed to RelaySide, while the two Locked overrides supply
 * the store's part. The description must be final before enterStore, because removal looks the
 * entry up by the same text.
 */
#include "net/TunnelEndPoint.h"

#include "Common/Logging.h"
#include "net/IReactor.h"
#include "net/TunnelStore.h"

#include <log4cxx/logger.h>

namespace net {

COMMON_DEFINE_LOGGER(logger, "trellon.net.TunnelEndPoint")

TunnelEndPoint::TunnelEndPoint(SmartLock* lock, TunnelStore* store, unsigned long bufferSize)
    : RelaySide(lock, logger(), static_cast<int32_t>(bufferSize)), m_store(store), m_registered(false)
{
    // Each far end point carries this same text until setChannel, so two of them registered this
    // early would collide on one key.
    m_description = "{Not fully initialized TunnelEndpoint}";
}

TunnelEndPoint::TunnelEndPoint(SmartLock* lock, TunnelStore* store, IChannel* channel, unsigned long bufferSize)
    : TunnelEndPoint(lock, store, bufferSize)
{
    setChannel(channel);
}

TunnelEndPoint::~TunnelEndPoint()
{
    LOG4CXX_TRACE(logger(), "dtor[" << m_description << "]");
}

const char* TunnelEndPoint::getLocalURI() const
{
    return m_localURI.c_str();
}

const char* TunnelEndPoint::getRemoteURI() const
{
    return m_remoteURI.c_str();
}

const char* TunnelEndPoint::ToString() const
{
    return m_description.c_str();
}

bool TunnelEndPoint::isOpen() const
{
    return isSideOpen();
}

void TunnelEndPoint::setChannel(IChannel* channel)
{
    Common::AutoLock guard(m_lock->mutex());
    if (channel)
    {
        m_localURI = channel->getLocalURI();
        m_remoteURI = channel->getRemoteURI();
        m_description = "{TunnelEndPoint, " + m_localURI + " <-> " + m_remoteURI + "}";
    }
    // A channel that reported its end before it was attached is over already.
    m_channel = m_closed ? nullptr : channel;
    LOG4CXX_TRACE(logger(), "setChannel[" << m_description << "]");
}

void TunnelEndPoint::setPeer(TunnelEndPoint* other)
{
    join(other);
}

void TunnelEndPoint::enterStore()
{
    Common::AutoLock guard(m_lock->mutex());
    if (m_closed || !m_store || m_registered)
        return;
    // The flag is set only after storeTunnel returns. When it throws on a taken key, the flag
    // stays false, and a later close does not remove the entry that another end point holds under
    // that key.
    m_store->storeTunnel(this);
    m_registered = true;
}

void TunnelEndPoint::close()
{
    {
        Common::AutoLock guard(m_lock->mutex());
        LOG4CXX_TRACE(logger(), "close[" << m_description << "]()");
    }
    finish(false);
}

void TunnelEndPoint::onClose()
{
    {
        // The far end point's description is written when its channel is attached.
        Common::AutoLock guard(m_lock->mutex());
        LOG4CXX_INFO(logger(), "onClose[" << m_description << "]");
    }
    ownChannelEnded(false);
}

void TunnelEndPoint::onError()
{
    {
        // The far end point's description is written when its channel is attached.
        Common::AutoLock guard(m_lock->mutex());
        LOG4CXX_INFO(logger(), "onError[" << m_description << "]");
    }
    onClose();
}

void TunnelEndPoint::leaveStoreLocked(bool forGood)
{
    if (m_registered && m_store)
    {
        m_registered = false;
        m_store->removeTunnel(this);
    }
    // The registry entry and this reference make store and end point hold each other; giving up
    // both breaks the cycle. From here on deliveryReactorLocked returns null.
    if (forGood)
        m_store = nullptr;
}

Common::SmartPtr<IReactor> TunnelEndPoint::deliveryReactorLocked()
{
    return m_store ? m_store->getReactor() : nullptr;
}

} // namespace net
