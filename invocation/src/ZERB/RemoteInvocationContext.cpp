/*
 * Carries one packet's core, dispatch context and packets between the dispatcher and the code
 * serving the call. Core and dispatch context are held by counted references, the packets by raw
 * pointers that the setters and the destructor manage by hand.
 */
#include "ZERB/RemoteInvocationContext.h"

#include "ZERB/DirectDispatch.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacket.h"

namespace ZERB {

IRemoteInvocationContext* IRemoteInvocationContext::current()
{
    return DirectDispatch::getCurrentInvocationContext();
}

RemoteInvocationContext::RemoteInvocationContext() : m_packetIn(nullptr), m_packetOut(nullptr) {}

RemoteInvocationContext::~RemoteInvocationContext()
{
    // Runs before the members are released, so both packets go while core and dispatch context are
    // still referenced.
    if (m_packetOut)
        m_packetOut->destroy();
    if (m_packetIn)
        m_packetIn->destroy();
}

ICore* RemoteInvocationContext::getCore() const
{
    return m_core.get();
}

IPacket* RemoteInvocationContext::getPacketIn() const
{
    return m_packetIn;
}

IPacket* RemoteInvocationContext::getPacketOut() const
{
    return m_packetOut;
}

IConnection* RemoteInvocationContext::getConnection() const
{
    return m_dispatchContext ? m_dispatchContext->getConnection() : nullptr;
}

void RemoteInvocationContext::reset()
{
    m_core = nullptr;
    m_dispatchContext = nullptr;
    m_packetIn = nullptr;
    m_packetOut = nullptr;
}

void RemoteInvocationContext::setCore(ICore* core)
{
    m_core = core;
}

void RemoteInvocationContext::setPacketIn(IPacket* packet)
{
    // Setting the packet already held must not destroy it.
    if (m_packetIn && m_packetIn != packet)
        m_packetIn->destroy();
    m_packetIn = packet;
}

void RemoteInvocationContext::setPacketOut(IPacket* packet)
{
    // Unlike setPacketIn this destroys nothing, so passing null after a hand-over keeps the
    // destructor off that packet.
    m_packetOut = packet;
}

void RemoteInvocationContext::setDispatchContext(IDispatchContext* context)
{
    m_dispatchContext = context;
}

IDispatchContext* RemoteInvocationContext::getDispatchContext() const
{
    return m_dispatchContext.get();
}

} // namespace ZERB
