// Writes the dispatch headers of one connection's packets and keeps its pending two-way calls.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/IdTypes.h"
#include "ZERB/MethodInfo.h"
#include "ZERB/connection/IPacketConnection.h"
#include "ZERB/connection/IPacketFactory.h"
#include "ZERB/core/IDispatchContext.h"

#include <map>

namespace ZERB {

class Connection;

// One per packet connection, made for it by the dispatcher pool (createPacketFactory) at its
// construction; count 0 after construction. The factory
// and its connection hold each other; the connection breaks the cycle when it closes.
//
// Completion-handler ids are per factory: the first two-way call gets 2, each later one the next
// id that is not pending, wrapping from 2147483647 to -2147483648; one-way calls take none.
//
// Every operation may run on any thread. The factory's lock guards only the next id and the
// pending map; packets are built outside it. Lock order: the connection's lock, then this lock,
// then a completion handler's own lock (clearCompletionHandlers calls abandoned under this lock).
class PacketFactory : public IDispatchContext, public IPacketFactory
{
public:
    // Each argument is referenced when not null. REQUIRES: protocol not null before a packet is
    // made.
    PacketFactory(ICore* core, IPacketConnection* connection, IPacketProtocol* protocol);
    // Releases the pending calls without abandoning them (their callers wait for their
    // deadlines), then the protocol, the connection and the core.
    ~PacketFactory() override;

    // A new packet to be sent, owned by the caller and not enqueued, holding the request header:
    // by method id ('I' with a handler, 'N' without) when the packet prefers ids, else by name
    // (0x9C, 0xA1). With a handler the call becomes pending under a new id, stored in issuedId when
    // given; without, nothing is pending and issuedId gets 0. When the header cannot be written the
    // exception passes on and nothing stays pending. REQUIRES: method.name not null.
    PacketPtr createRequestPacket(LocalObjectId_t const& objectId, MethodInfo const& method,
                                  IInternalCompletionHandler* handler, CompletionHandlerId_t* issuedId = nullptr);
    // A caller whose call timed out takes it back: removes the id's entry when it still holds this
    // handler, and says whether it did. A late answer then finds nothing pending.
    bool removeCompletionHandler(CompletionHandlerId_t const& id, IInternalCompletionHandler const* handler);
    // Abandons every pending call in ascending id order and empties the map; for a local close.
    void clearCompletionHandlers() override;

    IInternalCompletionHandlerPtr retrieveCompletionHandler(CompletionHandlerId_t const& id) override;
    PacketPtr createResponsePacket(CompletionHandlerId_t const& id) override;
    void sendErrorPacket(CompletionHandlerId_t const& id, int code, wchar_t const* message) override;
    // Passes the packet to the connection; without a connection the packet is destroyed.
    void enqueue(PacketPtr packet) override;
    IConnection* getConnection() const override;
    // Not referenced; valid while the caller holds this factory.
    ICore* getCore() const override;

    // The connection's packet factory, referenced for the caller: every connection's factory is a
    // PacketFactory, since the one IPacketDispatcher that makes them is the dispatcher pool.
    // Throws as Connection::getPacketFactory once the connection has closed.
    static Common::SmartPtr<PacketFactory> of(Connection const& connection);

    // The id that follows id, in 32-bit two's-complement arithmetic.
    static CompletionHandlerId_t idAfter(CompletionHandlerId_t id);

#ifdef VELMO_UNIT_TESTS
    // Lets a test reach the wrap and the skipping of pending ids without 2^32 calls.
    void setLastIdForTesting(CompletionHandlerId_t id);
#endif

private:
    // Registers the handler under the next free id and returns that id.
    CompletionHandlerId_t addPending(IInternalCompletionHandler* handler) EXCLUDES(m_lock);

    // Set by the constructor and never changed: read without the lock.
    const Common::SmartPtr<ICore> m_core;
    const Common::SmartPtr<IPacketConnection> m_connection;
    const Common::SmartPtr<IPacketProtocol> m_protocol;
    Common::LockImpl m_lock;
    std::map<CompletionHandlerId_t, IInternalCompletionHandlerPtr> m_pending GUARDED_BY(m_lock);
    // The id issued last; 1 after construction, so the first call gets 2.
    CompletionHandlerId_t m_nextId GUARDED_BY(m_lock);
};

} // namespace ZERB
