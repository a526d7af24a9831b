/*
 * Turns a method call on a peer's object into a request. The handler decides the kind: without one
 * the call is one-way and needs only its packet and the connection. With one, the packet factory
 * also gets a completion handler and returns the id under which it is pending, which the request
 * needs to take the call back on a time-out.
 */
#include "ZERB/core/RemoteObject.h"

#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/MethodInfo.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/core/PacketFactory.h"
#include "ZERB/core/RemoteInvocationCompletionHandler.h"
#include "ZERB/core/RemoteInvocationRequest.h"
#include "ZERB/core/RemoteNotifyRequest.h"

#include <utility>

namespace ZERB {

namespace {

// In milliseconds; applies when the caller passes 0 and the factory has no core or the core has no
// config.
const int kDefaultInvocationTimeout = 5000;

} // namespace

RemoteObject::RemoteObject(LocalObjectId_t const& id, Connection* connection) : m_id(id), m_connection(connection) {}

RemoteObject::~RemoteObject() = default;

IRemoteRequest* RemoteObject::createRequest(MethodInfo const& method, ICompletionHandler* handler, int timeoutMs)
{
    if (!m_connection)
        throw TimeOutException("Connection to remote object has been terminated", true);
    const Common::SmartPtr<PacketFactory> factory = PacketFactory::of(*m_connection);
    if (!handler)
        return new RemoteNotifyRequest(factory->createRequestPacket(m_id, method, nullptr), m_connection.get());

    // This local reference keeps the completion handler alive until the request holds its own.
    Common::SmartPtr<RemoteInvocationCompletionHandler> completion(new RemoteInvocationCompletionHandler());
    CompletionHandlerId_t id = 0;
    PacketPtr packet = factory->createRequestPacket(m_id, method, completion.get(), &id);
    // Only 0 asks for the default; other values, negative ones included, go to the request as
    // given.
    if (timeoutMs == 0)
    {
        timeoutMs = kDefaultInvocationTimeout;
        if (ICore* core = factory->getCore())
        {
            if (const IConfig* config = core->getConfig())
                timeoutMs = config->getInvocationTimeout();
        }
    }
    return new RemoteInvocationRequest(std::move(packet), handler, m_connection.get(), timeoutMs, completion.get(),
                                       factory.get(), id);
}

bool RemoteObject::RefersToSame(IRemoteObject* other) const
{
    // Both the id and the connection must match: the same id on another connection counts as
    // another object, and null matches nothing.
    return other && other->getLocalObjectId() == m_id &&
           other->getConnection() == static_cast<IConnection*>(m_connection.get());
}

LocalObjectId_t const& RemoteObject::getLocalObjectId() const
{
    return m_id;
}

IConnection* RemoteObject::getConnection() const
{
    return m_connection.get();
}

} // namespace ZERB
