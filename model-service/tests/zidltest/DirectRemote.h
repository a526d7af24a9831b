// A remote reference that delivers calls straight to a local skeleton, without a connection: the
// request's packet goes to the skeleton's notifyPacket or invokePacket on the calling thread and
// the reply to the completion handler's complete. Tests see every request that was executed.
#pragma once

#include "zidltest/FieldPacket.h"

#include "Common/SmartPtr.h"
#include "ZERB/IRemoteObject.h"
#include "ZERB/ISkeletonObject.h"

#include <atomic>

namespace zidltest {

// Counted. Holds its target for its lifetime. One calling thread at a time.
class DirectRemote : public ZERB::IRemoteObject
{
public:
    DirectRemote(ZERB::ISkeletonObject* target, ZERB::LocalObjectId_t id);

    ZERB::IRemoteRequest* createRequest(ZERB::MethodInfo const& method, ZERB::ICompletionHandler* handler,
                                        int timeoutMs) override;
    bool RefersToSame(ZERB::IRemoteObject* other) const override { return other == this; }
    ZERB::LocalObjectId_t const& getLocalObjectId() const override { return m_id; }
    ZERB::IConnection* getConnection() const override { return nullptr; }

    // Requests executed so far.
    int executed() const { return m_executed; }
    // The fields of the last request, as sent.
    std::string lastRequest() const { return m_lastRequest; }
    // Delivers one request; called by the request's execute.
    void deliver(ZERB::MethodInfo const& method, ZERB::ICompletionHandler* handler, FieldPacket& request);

private:
    Common::SmartPtr<ZERB::ISkeletonObject> m_target;
    ZERB::LocalObjectId_t m_id;
    std::atomic<int> m_executed{0};
    std::string m_lastRequest;
};

} // namespace zidltest
