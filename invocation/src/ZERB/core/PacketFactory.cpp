/*
 * Builds outgoing packets with their dispatch header written, and matches answers to the two-way
 * calls that wait for them. createRequestPacket stores the handler under a new id and puts that id
 * in the header; when an answer brings the id back, retrieveCompletionHandler takes the handler
 * out of the map. A time-out (removeCompletionHandler) and a close (clearCompletionHandlers) also
 * remove entries, and the lock lets just one of these win each entry. Request and response packets
 * are returned to the caller, while sendErrorPacket enqueues its own.
 */
#include "ZERB/core/PacketFactory.h"

#include "Common/Logging.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/core/DispatchInfoHack.h"

#include <log4cxx/logger.h>

#include <cstdint>
#include <string>
#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.PacketFactory")

PacketFactory::PacketFactory(ICore* core, IPacketConnection* connection, IPacketProtocol* protocol)
    : m_core(core), m_connection(connection), m_protocol(protocol), m_nextId(1)
{
}

PacketFactory::~PacketFactory() = default;

CompletionHandlerId_t PacketFactory::idAfter(CompletionHandlerId_t id)
{
    // Unsigned addition wraps where a signed increment would be undefined: 2147483647 becomes
    // 0x80000000, which converts back to -2147483648.
    return static_cast<CompletionHandlerId_t>(static_cast<uint32_t>(id) + 1u);
}

#ifdef VELMO_UNIT_TESTS
void PacketFactory::setLastIdForTesting(CompletionHandlerId_t id)
{
    Common::AutoLock guard(m_lock);
    m_nextId = id;
}
#endif

CompletionHandlerId_t PacketFactory::addPending(IInternalCompletionHandler* handler)
{
    Common::AutoLock guard(m_lock);
    // Starts after the id issued last and steps over those still pending: with 7 issued last and 8
    // and 9 pending, the call gets 10. Search and insertion share one hold of the lock, so two
    // threads cannot pick the same id.
    CompletionHandlerId_t id = idAfter(m_nextId);
    while (m_pending.count(id) != 0)
        id = idAfter(id);
    m_nextId = id;
    m_pending.emplace(id, IInternalCompletionHandlerPtr(handler));
    return id;
}

PacketPtr PacketFactory::createRequestPacket(LocalObjectId_t const& objectId, MethodInfo const& method,
                                             IInternalCompletionHandler* handler, CompletionHandlerId_t* issuedId)
{
    LOG4CXX_TRACE(logger(), "createRequestPacket(" << objectId << ", '" << method.name << "', "
                                                   << static_cast<const void*>(handler) << " )");
    PacketPtr packet(m_protocol->createOutPacket(m_connection.get()));
    IPacketInserter& inserter = packet->getPacketInserter();
    // Pending only once the packet exists, so a failing createOutPacket leaves no entry behind,
    // yet before the packet can be sent, so an answer cannot arrive ahead of its entry.
    const CompletionHandlerId_t id = handler ? addPending(handler) : 0;

    DispatchInfoHack header;
    // Id or name, with or without a handler, makes four header types. Just the two with a handler
    // carry a completion id.
    if (packet->preferMethodId())
    {
        if (handler)
        {
            header.type = DispatchInfoHack::typeInvoke;
            header.invoke.objectId = objectId;
            header.invoke.methodId = method.id;
            header.invoke.completionHandlerId = id;
        }
        else
        {
            header.type = DispatchInfoHack::typeNotify;
            header.notify.objectId = objectId;
            header.notify.methodId = method.id;
        }
    }
    else if (handler)
    {
        header.type = DispatchInfoHack::typeInvokeByName;
        header.invokeSA.objectId = objectId;
        header.invokeSA.methodName = method.name;
        header.invokeSA.completionHandlerId = id;
    }
    else
    {
        header.type = DispatchInfoHack::typeNotifyByName;
        header.notifySA.objectId = objectId;
        header.notifySA.methodName = method.name;
    }

    try
    {
        header.insertHeader(inserter);
    }
    catch (...)
    {
        // The caller never learns the id, so no answer could ever take the call back.
        if (handler)
            removeCompletionHandler(id, handler);
        throw;
    }
    // Set after the header is written, so the caller's variable is untouched when this method
    // throws.
    if (issuedId)
        *issuedId = id;
    return packet;
}

bool PacketFactory::removeCompletionHandler(CompletionHandlerId_t const& id, IInternalCompletionHandler const* handler)
{
    IInternalCompletionHandlerPtr removed;
    {
        Common::AutoLock guard(m_lock);
        auto it = m_pending.find(id);
        // The id alone is not enough: ids come round again after a wrap, and the entry may by then
        // belong to another call, which must stay pending. An answer that came first has already
        // removed the entry, which also gives false.
        if (it == m_pending.end() || it->second.get() != handler)
            return false;
        removed = std::move(it->second);
        m_pending.erase(it);
    }
    // The last reference, if it is one, goes after the lock.
    return true;
}

void PacketFactory::clearCompletionHandlers()
{
    std::map<CompletionHandlerId_t, IInternalCompletionHandlerPtr> abandoned;
    {
        Common::AutoLock guard(m_lock);
        // Abandoning and emptying share one hold of the lock, so no call can be added between the
        // two and dropped without being told. The references themselves go after the lock, with
        // the local map.
        for (auto& entry : m_pending)
            entry.second->abandoned();
        abandoned.swap(m_pending);
    }
}

IInternalCompletionHandlerPtr PacketFactory::retrieveCompletionHandler(CompletionHandlerId_t const& id)
{
    LOG4CXX_TRACE(logger(), "retrieveCompletionHandler(" << id << " )");
    Common::AutoLock guard(m_lock);
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return IInternalCompletionHandlerPtr();
    // The caller receives the map's own reference. A second answer with the same id finds no entry
    // and gets null.
    IInternalCompletionHandlerPtr handler = std::move(it->second);
    m_pending.erase(it);
    return handler;
}

PacketPtr PacketFactory::createResponsePacket(CompletionHandlerId_t const& id)
{
    LOG4CXX_TRACE(logger(), "createResponsePacket(" << id << " )");
    PacketPtr packet(m_protocol->createOutPacket(m_connection.get()));
    DispatchInfoHack header;
    header.type = DispatchInfoHack::typeResult;
    // This id was issued by the peer for its own call, so it is only echoed and nothing becomes
    // pending here.
    header.result.completionHandlerId = id;
    header.insertHeader(packet->getPacketInserter());
    return packet;
}

void PacketFactory::sendErrorPacket(CompletionHandlerId_t const& id, int code, wchar_t const* message)
{
    LOG4CXX_TRACE(logger(), L"sendErrorPacket(" + std::to_wstring(id) + L", " + std::to_wstring(code) + L", '" +
                                message + L"' )");
    PacketPtr packet(m_protocol->createOutPacket(m_connection.get()));
    DispatchInfoHack header;
    header.type = DispatchInfoHack::typeError;
    header.error.completionHandlerId = id;
    header.error.errorCode = code;
    header.error.errorMsg = message;
    header.insertHeader(packet->getPacketInserter());
    enqueue(std::move(packet));
}

void PacketFactory::enqueue(PacketPtr packet)
{
    if (m_connection)
        m_connection->enqueue(std::move(packet));
}

IConnection* PacketFactory::getConnection() const
{
    return m_connection.get();
}

ICore* PacketFactory::getCore() const
{
    return m_core.get();
}

Common::SmartPtr<PacketFactory> PacketFactory::of(Connection const& connection)
{
    // The cast is not checked at run time, so a connection holding another kind of IPacketFactory
    // would be misread here. The new pointer takes its own reference within this statement.
    return Common::SmartPtr<PacketFactory>(static_cast<PacketFactory*>(connection.getPacketFactory().get()));
}

} // namespace ZERB
