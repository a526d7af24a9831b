// Hands out a connection that was made beforehand.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/ISessionStart.h"
#include "ZERB/connection/IConnectionFactory.h"

#include <atomic>
#include <functional>

namespace ZERB {

class ForwardConnection;

// createConnection returns the held connection whatever its arguments: one side of a forwarding
// relay made before the handshake that installs it has answered. That answer may never reach its
// client (it ends or goes first, or the core stops): a factory that goes without having handed its
// connection out ends its relay (ForwardConnection::endBeforeHandOver: the other side closes, the
// client's channel stays its handshake's), and what was started for the session
// (endWhenUndelivered), so that nothing waits for a client that will never come.
//
// Any thread. The close in the destructor waits for the reactor off its thread: the last reference
// goes on the reactor thread (a handshake's lock may be held: it comes before the relay's and the
// store's) or on a thread that holds no lock a reactor callback takes.
class ProxyConnectionFactory final : public IConnectionFactory
{
public:
    explicit ProxyConnectionFactory(ForwardConnection* connection);
    ~ProxyConnectionFactory() override;

    // Hands the connection out, once its handshake's answer is written: from now on it is its
    // channel's handler's, the relay writes into that channel (net::RelaySide::handOver), and
    // started is let go.
    Common::SmartPtr<BaseConnection> createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                                      const char* name) override;
    // started (not null) is ended should the connection never be handed out, told whether its
    // request's deadline had passed then (deadlinePassed; empty: it had not). Before the factory is
    // handed to a handshake (the resolve step that made it).
    void endWhenUndelivered(ISessionStart* started, std::function<bool()> deadlinePassed);

private:
    const Common::SmartPtr<ForwardConnection> m_connection;
    Common::SmartPtr<ISessionStart> m_started;
    std::function<bool()> m_deadlinePassed;
    std::atomic<bool> m_handedOut;
};

} // namespace ZERB
