// The connection store as the accepting handshake's thread sees it: who decides
// a request.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "ZERB/IResolveTask.h"
#include "ZERB/IResourceResolver.h"
#include "ZERB/ResourceResult.h"
#include "ZERB/connection/ResolveResultImpl.h"

#include <functional>
#include <string>
#include <vector>

namespace net {
class IChannel;
}

namespace ZERB {

class IConnectionFactory;

// Counted; implemented by the connection store. Called on the handshake thread,
// one call at a time (createTaskResult on the resolve-task threads, several at
// once), with no handshake lock held; each may throw, which answers the peer
// "error" -1 with the exception's text.
class IConnectionFactoryResolver : public virtual Common::IRefCnt
{
public:
    ~IConnectionFactoryResolver() override {}
    // Decides a "request" on channel: {0, chosen encoding} with the factory left
    // in factory, {1, URI} to redirect, {2, cookie} to make the request wait for
    // the "provide" of a process started for it, {3} when the decision was left
    // to a resolve task, which is left in task (null otherwise), or any other
    // code to refuse (text and user code go to the peer). notes receives what
    // the resolver said decided it (IResolveResult::describe), for the access log.
    // progress: what resolveAtOnce left of the request (may be null), handed to
    // the resolver's result (IResolveResult::progress).
    virtual ResourceResult resolveConnectionFactory(net::IChannel* channel, const char* resource,
                                                    const std::vector<std::string>& encodings,
                                                    Common::SmartPtr<IConnectionFactory>& factory,
                                                    Common::SmartPtr<IResolveTask>& task, std::string& notes,
                                                    Common::IRefCnt* progress) = 0;
    // The resolver's IResourceResolver::resolveAtOnce on the thread that read the request (a
    // reactor thread, with the requester's handshake lock held): answer receives the decision of
    // Decided (a refusal or redirect code, never {0}, {2} or {3}) and notes what decided it (also
    // for WouldDefer: the refusal of a client that ended its sending names its rule); progress
    // what the resolver found of a request it did not decide (IResolveResult::keepProgress), for
    // resolveConnectionFactory to go on from. This default leaves every request to
    // resolveConnectionFactory.
    virtual IResourceResolver::AtOnce resolveAtOnce(net::IChannel* channel, const char* resource,
                                                    const std::vector<std::string>& encodings, ResourceResult& answer,
                                                    std::string& notes, Common::SmartPtr<Common::IRefCnt>& progress)
    {
        (void)channel;
        (void)resource;
        (void)encodings;
        (void)answer;
        (void)notes;
        (void)progress;
        return IResourceResolver::AtOnce::NotAtOnce;
    }
    // Makes the result on which a task that resolveConnectionFactory left
    // records its decision, step after step (the same result for every step);
    // read back as resolveConnectionFactory's is, {3} aside. clientHasGone tells
    // the task whether its client has left or ended its sending meanwhile (or its
    // deadline has passed),
    // deadlineHasPassed whether the latter (any thread, no lock held). Called
    // once per task, on its first step or its abandon, after
    // resolveConnectionFactory left that task.
    virtual Common::SmartPtr<ResolveResultImpl> createTaskResult(std::function<bool()> clientHasGone,
                                                                 std::function<bool()> deadlineHasPassed) = 0;
    // Makes a forwarding relay between the requester's channel and the
    // provider's, leaving in each slot the factory that hands out that channel's
    // side of it.
    virtual void resolveForwardingConnectionFactory(net::IChannel* requestingChannel, const char* resource,
                                                    net::IChannel* providingChannel,
                                                    Common::SmartPtr<IConnectionFactory>& requestingFactory,
                                                    Common::SmartPtr<IConnectionFactory>& providingFactory) = 0;
};

} // namespace ZERB
