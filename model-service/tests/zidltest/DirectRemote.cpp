/*
 * Carries a call from a request to a skeleton within one thread. A request collects the arguments
 * in its own packet, and executing it hands that packet to the remote, which records it and calls
 * the target.
 */
#include "zidltest/DirectRemote.h"

#include "ZERB/ICompletionHandler.h"
#include "ZERB/IRemoteRequest.h"
#include "ZERB/MethodInfo.h"

namespace zidltest {

namespace {

class DirectRequest : public ZERB::IRemoteRequest
{
public:
    DirectRequest(DirectRemote* remote, ZERB::MethodInfo const& method, ZERB::ICompletionHandler* handler)
        : m_remote(remote), m_method(method), m_handler(handler)
    {
    }

    ZERB::IPacketInserter& getPacketInserter() override { return m_packet; }
    void execute() override { m_remote->deliver(m_method, m_handler, m_packet); }

private:
    // Counted, so the remote lives as long as its request; the handler below is a plain pointer
    // and must still exist when execute runs.
    Common::SmartPtr<DirectRemote> m_remote;
    ZERB::MethodInfo m_method;
    ZERB::ICompletionHandler* m_handler;
    FieldPacket m_packet;
};

} // namespace

DirectRemote::DirectRemote(ZERB::ISkeletonObject* target, ZERB::LocalObjectId_t id) : m_target(target), m_id(id) {}

ZERB::IRemoteRequest* DirectRemote::createRequest(ZERB::MethodInfo const& method, ZERB::ICompletionHandler* handler,
                                                  int)
{
    return new DirectRequest(this, method, handler);
}

void DirectRemote::deliver(ZERB::MethodInfo const& method, ZERB::ICompletionHandler* handler, FieldPacket& request)
{
    ++m_executed;
    // Copied before the call, because reading the arguments takes them out of the packet's queue.
    m_lastRequest = request.text();
    if (!handler)
    {
        m_target->notifyPacket(method.id, request);
        return;
    }
    // The reply lives on this stack, so the handler has to read it inside complete.
    FieldPacket reply;
    m_target->invokePacket(method.id, request, reply);
    handler->complete(reply);
}

} // namespace zidltest
