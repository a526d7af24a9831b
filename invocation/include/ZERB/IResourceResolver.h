// Decides what an accepting core does with a client's "request".
#pragma once

#include "Common/IRefCnt.h"

#include <string>
#include <vector>

namespace net {
class IChannel;
}

namespace ZERB {

class ICore;
class IResolveResult;

// Counted; handed to the core when it is created (a core made without one uses
// ZERB::DefaultResourceResolver).
class IResourceResolver : public virtual Common::IRefCnt
{
public:
    // Decides one request: core is the accepting core, channel the client's, resource what the
    // client asked for (the path of its URI with the leading "/", or empty), encodings the
    // client's packet encodings in its order. Records the decision on result before it returns;
    // every argument is borrowed for the call only. An exception that leaves it answers the
    // client "error" -1 with the exception's text.
    //
    // Called on the accepting core's one handshake thread, one request at a time: state that only
    // onResolve touches needs no lock, and a slow resolver delays every other handshake of the
    // core. Work that waits goes to IResolveResult::decideLater, whose tasks run side by side.
    virtual void onResolve(ICore* core, net::IChannel* channel, const char* resource,
                           const std::vector<std::string>& encodings, IResolveResult* result) = 0;

    // What resolveAtOnce did with a request.
    enum class AtOnce
    {
        Decided,    // answered on result (reject or rejectRedirect), as onResolve would have
        WouldDefer, // onResolve would leave it to a task (decideLater, a start): nothing recorded
        NotAtOnce   // nothing recorded: onResolve decides it
    };
    // Decides a request on the thread that read it, a reactor thread of the core, where the
    // decision needs no wait, no task and no connection: a refusal or a redirect, as onResolve
    // would record it, with its notes (describe), so that such a request crosses no thread. It
    // must return quickly and block on nothing that may wait (no file, no peer), and may run
    // beside onResolve, which runs on another thread, and beside itself. WouldDefer says,
    // without recording anything, that onResolve would start something: a client that has ended
    // its sending is then refused at once, as nothing is started for it, and any other request
    // goes to onResolve. What it found of a request it did not decide it may leave on result
    // (IResolveResult::keepProgress): onResolve's result for the same request holds it, so that
    // the decision goes on from there and nothing is matched twice. This default leaves every
    // request to onResolve.
    virtual AtOnce resolveAtOnce(ICore* core, net::IChannel* channel, const char* resource,
                                 const std::vector<std::string>& encodings, IResolveResult* result)
    {
        (void)core;
        (void)channel;
        (void)resource;
        (void)encodings;
        (void)result;
        return AtOnce::NotAtOnce;
    }
    ~IResourceResolver() override {}
};

} // namespace ZERB
