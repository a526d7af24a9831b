// The connecting end of the connection handshake.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/IConfig.h"
#include "ZERB/connection/ConnectionHandshakeBase.h"
#include "ZERB/connection/IConnectionFactory.h"

namespace ZERB {

// Made by the connection store for one connection attempt and installed as the
// channel's handler when the channel is opened; then one of the two operations
// sends the message and waits for the outcome. On "result" the handshake
// itself, on the reactor thread, has the factory make the connection and
// installs it as the channel's handler before the caller wakes; what the peer
// sent behind its answer in the same read (a gateway relays a waiting client's
// first request at once) goes to that connection. Every other
// outcome leaves the channel to the caller, which closes it.
//
// The first outcome wins: once an answer, a failure or the time-out has been
// recorded, later ones change nothing and make no connection. Whatever the
// outcome, the handshake then lets go of the channel and the factory, so that a
// refused, failed or timed-out attempt holds nothing.
//
// Threads: the operations block their caller (never the reactor thread that
// serves the channel, which must deliver the answer); the hooks run on the
// reactor thread. Lock order: the handshake lock, then the store's lock (inside
// the factory).
class ActiveConnectionHandshake final : public ConnectionHandshakeBase
{
public:
    explicit ActiveConnectionHandshake(IConfig* config);
    ~ActiveConnectionHandshake() override;

    // Sends "request" and waits for the outcome, at most timeoutMilliseconds (0:
    // the configuration's "ConnectTimeout"). channel must already have this
    // handshake as its handler; channel and factory are borrowed for the call.
    // Results: {0, encoding} (the connection is installed), {1, URI}, {-10,
    // message, peer's code}, {-2, "timeout expired"}, {-4, ...} when the channel
    // ended, {-3, -6 or -7, ...} for a broken answer, {-1, text} when the factory
    // threw.
    ResourceResult negotiateConnection(net::IChannel* channel, IConnectionFactory* factory, const char* resource,
                                       const std::vector<std::string>& encodings, int timeoutMilliseconds);
    // The same with "provide": cookie as "service", the local listen URIs as
    // "redirect". The cookie is a credential, so the connection is not named
    // after it: its name is "?provider=" and the channel's local URI, which no
    // path of a URI looked up in the store can give and no other channel has.
    ResourceResult provideConnection(net::IChannel* channel, IConnectionFactory* factory, const char* cookie,
                                     const std::vector<std::string>& encodings,
                                     const std::vector<std::string>& redirects, int timeoutMilliseconds);
    // Nothing may wait for the peer's answer any longer (its store is shutting down, or the client
    // the connection is made for can no longer use it): unless an outcome is recorded already, it is
    // {-4, why}, and a caller waiting for one wakes at once (and closes the channel), so that nothing
    // waits for a peer that does not answer. Any thread, holding no store lock.
    void giveUp(const char* why);

private:
    void onHandleResult(const ResourceResult& result) override REQUIRES(m_lock);
    void onHandleRequest(const char* resource, const std::vector<std::string>& encodings) override REQUIRES(m_lock);
    void onHandleProvide(const char* cookie, const std::vector<std::string>& encodings,
                         const std::vector<std::string>& redirects) override REQUIRES(m_lock);
    Common::SmartPtr<net::IChannelHandler> takeOverReader() override REQUIRES(m_lock);

private:
    // Holds channel and factory, lets send() make the message, and waits.
    // REQUIRES the lock.
    template <class Send>
    ResourceResult negotiate(net::IChannel* channel, IConnectionFactory* factory, const char* name,
                             int timeoutMilliseconds, Send send) REQUIRES(m_lock);

    const Common::SmartPtr<IConfig> m_config;
    Common::SmartPtr<IConnectionFactory> m_factory;
    // The connection the answer installed, until takeOverReader hands it on.
    Common::SmartPtr<net::IChannelHandler> m_installed;
    bool m_done;
    bool m_abandoned;
    ResourceResult m_result;
    std::string m_name;
};

} // namespace ZERB
