/*
 * Keeps together the core, dispatch context and packets of one invocation. The getters lend plain
 * pointers without giving up the context's hold on the object, while the packet setters and
 * takePacketOut move ownership in and out. Code that has no context at hand reaches the current
 * one through the static current, which asks DirectDispatch.
 */
#include "ZERB/core/RemoteInvocationContext.h"

#include "ZERB/ICore.h"
#include "ZERB/IPacket.h"
#include "ZERB/core/DirectDispatch.h"

#include <utility>

namespace ZERB {

IRemoteInvocationContext* IRemoteInvocationContext::current()
{
    return DirectDispatch::getCurrentInvocationContext();
}

RemoteInvocationContext::RemoteInvocationContext() = default;

RemoteInvocationContext::~RemoteInvocationContext() = default;

ICore* RemoteInvocationContext::getCore() const
{
    return m_core.get();
}

IPacket* RemoteInvocationContext::getPacketIn() const
{
    return m_packetIn.get();
}

IPacket* RemoteInvocationContext::getPacketOut() const
{
    return m_packetOut.get();
}

IConnection* RemoteInvocationContext::getConnection() const
{
    // Without a dispatch context, as before setDispatchContext has run, the answer is null.
    return m_dispatchContext ? m_dispatchContext->getConnection() : nullptr;
}

void RemoteInvocationContext::setCore(ICore* core)
{
    m_core = core;
}

void RemoteInvocationContext::setPacketIn(PacketPtr packet)
{
    m_packetIn = std::move(packet);
}

void RemoteInvocationContext::setPacketOut(PacketPtr packet)
{
    m_packetOut = std::move(packet);
}

PacketPtr RemoteInvocationContext::takePacketOut()
{
    // The move leaves the member null, so getPacketOut returns null from here on and the
    // destructor finds no answer to destroy.
    return std::move(m_packetOut);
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
