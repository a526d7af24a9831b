/*
 * Sends a one-way call: execute moves the packet to the connection and returns without waiting for
 * an answer. Whatever enqueue throws ends in the log, so the caller gets no sign that the call was
 * not sent.
 */
#include "ZERB/core/RemoteNotifyRequest.h"

#include "Common/Logging.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/Connection.h"

#include <log4cxx/logger.h>

#include <exception>
#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.RemoteNotifyRequest")

RemoteNotifyRequest::RemoteNotifyRequest(PacketPtr packet, Connection* connection)
    : m_packet(std::move(packet)), m_connection(connection)
{
}

RemoteNotifyRequest::~RemoteNotifyRequest() = default;

IPacketInserter& RemoteNotifyRequest::getPacketInserter()
{
    if (!m_packet)
        throw InvalidUseException("IRemoteRequest::getPacketInserter: the request has been executed", true);
    return m_packet->getPacketInserter();
}

void RemoteNotifyRequest::execute()
{
    try
    {
        // The packet is gone after the first run, so a second execute does nothing, whereas
        // getPacketInserter then throws.
        if (m_packet)
            m_connection->enqueue(std::move(m_packet));
    }
    catch (const std::exception& e)
    {
        LOG4CXX_WARN(logger(), "execute: swallowing exception: " << e.what());
    }
    catch (...)
    {
        LOG4CXX_WARN(logger(), "execute: swallowing unknown exception");
    }
}

} // namespace ZERB
