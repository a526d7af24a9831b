// The one thread of a core that decides what accepted channels ask for.
#pragma once

#include "Common/BlockingQueue.h"
#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/IConnectionFactoryResolver.h"

#include <map>
#include <string>
#include <vector>

namespace ZERB {

class PassiveConnectionHandshake;

// Takes the requests and provides that accepting handshakes queue, one at a
// time in arrival order, on its thread "ZERB.ConnectionHandshakeThread":
// - a request goes to the resolver and is answered ("result", "redirect",
// "error"), or parks under
//   the cookie the resolver names until a "provide" with that cookie arrives;
// - a provide is joined with its parked request: the first of the requester's
// encodings that the
//   provider also offers, a forwarding relay between the two channels, and
//   "result" to both. No common encoding: "error" -9 to both; the relay cannot
//   be made: "error" -1 to both.
// A parked request waits at most parkMilliseconds (the core's
// "ConnectTimeout"), then is answered "error" -1; it is dropped at once when
// its requester's channel ends. An exception of the resolver answers "error" -1
// with its text; the thread goes on.
//
// Counted. Threads: queue* on the reactor thread (with a handshake lock held:
// lock order handshake lock, then the queue's lock); startProcessing and
// stopProcessing by the owner (the connection store), never holding the store's
// lock or a handshake lock, since stopping waits for the decision in progress.
// The parked requests are touched only by the thread (and by stopProcessing
// once it has ended). The resolver is called with no lock of this object held.
//
// Ownership: queued and parked items hold their handshakes, each handshake
// holds this object, and this object holds the resolver. stopProcessing gives
// up (abandon) every handshake still queued or parked, which closes their
// channels and lets them go.
class ConnectionHandshakeThread final : public virtual Common::IRefCnt
{
public:
    // REQUIRES: resolver not null.
    ConnectionHandshakeThread(IConnectionFactoryResolver* resolver, int parkMilliseconds);
    ~ConnectionHandshakeThread() override;

    // Starts the thread; throws InternalException "Thread already running"
    // (logged) when it runs. May be called again after stopProcessing.
    void startProcessing();
    // Stops the thread after the item in hand and waits for it; the items still
    // queued or parked are given up. Throws InternalException "Thread already
    // stopped" (logged) when none runs.
    void stopProcessing();

    void queueRequest(PassiveConnectionHandshake* handshake, const char* resource,
                      const std::vector<std::string>& encodings);
    void queueProvide(PassiveConnectionHandshake* handshake, const char* cookie,
                      const std::vector<std::string>& encodings, const std::vector<std::string>& redirects);
    // The handshake's channel has ended: a request of it that waits is dropped.
    void queueChannelClosed(PassiveConnectionHandshake* handshake);

private:
    struct HandshakeData
    {
        enum Kind
        {
            Request = 0,
            Provide = 1,
            ChannelClosed = 2
        };
        int kind = Request;
        Common::SmartPtr<PassiveConnectionHandshake> handshake;
        std::string name; // the resource of a request, the cookie of a provide
        std::vector<std::string> encodings;
        std::vector<std::string> redirects;
        Common::Time expiry; // of a parked request
    };

    void queue(int kind, PassiveConnectionHandshake* handshake, const char* name,
               const std::vector<std::string>& encodings, const std::vector<std::string>& redirects);
    void threadMain();
    // Each catches at its border.
    void handle(HandshakeData& item);
    void handleRequest(HandshakeData& item);
    void handleProvide(HandshakeData& provider);
    void handleChannelClosed(const HandshakeData& item);
    void expireParked(const Common::Time& now);
    // What stopProcessing gives up.
    void abandonRemaining();

    const Common::SmartPtr<IConnectionFactoryResolver> m_resolver;
    const int m_parkMilliseconds;
    Common::BlockingQueue<HandshakeData> m_queue;
    std::map<std::string, HandshakeData> m_parked; // by cookie; the thread's own
    Common::LockImpl m_lock;                       // start and stop, one at a time
    Common::OwnedThread m_thread;                  // last: joined before the members above go
    // The thread holds a reference to this object while it runs: the owner stops
    // it before letting go.
};

} // namespace ZERB
