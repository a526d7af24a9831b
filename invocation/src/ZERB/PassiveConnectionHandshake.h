// The accepting end of the connection handshake.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/ConnectionHandshakeBase.h"
#include "ZERB/IConnectionFactory.h"

namespace ZERB {

class ConnectionHandshakeThread;

// Made by a listen service for each accepted channel and installed as its
// handler. It decides nothing on the reactor thread: a valid "request" or
// "provide" is queued to the handshake thread (ConnectionHandshakeThread),
// which answers through completeUseConnection or completeDisconnect. Once a
// "result" has been written, the recorded factory makes the connection and it
// replaces the handshake as the channel's handler; when no connection can be
// made then, the channel is closed (the peer would otherwise believe itself
// connected).
//
// Whatever else the peer sends (a broken object, an answer verb) is logged at
// WARN
// ("not handling result: ...") and not answered. The handshake lets go of its
// channel as soon as it has ended (answered, broken, closed), so that channel
// and handler do not hold each other; after "redirect" or "error" it stays the
// channel's handler until the peer closes the channel. When the channel ends,
// the handshake thread is told, so that a request waiting there is dropped.
//
// Threads: the hooks on the reactor thread; completeUseConnection,
// completeDisconnect, getChannel and abandon on the handshake thread (abandon
// also on its stopping owner's). Lock order: the handshake lock, then the
// handshake thread's lock or the connection store's lock.
class PassiveConnectionHandshake final : public ConnectionHandshakeBase
{
public:
    // REQUIRES: channel and thread not null.
    PassiveConnectionHandshake(net::IChannel* channel, ConnectionHandshakeThread* thread);
    ~PassiveConnectionHandshake() override;

    // Answers "result" with encoding; once it is written, factory makes the
    // connection (name: the resource, or a provider's cookie).
    void completeUseConnection(IConnectionFactory* factory, const char* encoding, const char* name);
    // Answers "redirect" (code 1) or "error" (every other code).
    void completeDisconnect(const ResourceResult& result);
    // The channel, referenced for the caller; null once the handshake has ended.
    Common::SmartPtr<net::IChannel> getChannel() const;
    // Gives the handshake up unanswered (its handshake thread stops): the channel
    // is closed. Holding no lock that a reactor callback takes.
    void abandon();

private:
    void onHandleResult(const ResourceResult& result) override;
    void onHandleRequest(const char* resource, const std::vector<std::string>& encodings) override;
    void onHandleProvide(const char* cookie, const std::vector<std::string>& encodings,
                         const std::vector<std::string>& redirects) override;
    void onSendResultComplete() override;

private:
    const Common::SmartPtr<ConnectionHandshakeThread> m_thread;
    Common::SmartPtr<IConnectionFactory> m_factory;
    std::string m_encoding;
    std::string m_name;
};

} // namespace ZERB
