// The entry object of the model service: the one remote object clients find by name.
#pragma once

#include "RAPI/rapiSkel.h"

#include "ZERB/IConnectionObserver.h"
#include "ZERB/IHeartbeatMonitorCallback.h"
#include "ZERB/ISlaveProcess.h"

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "Common/ThreadSafety.h"
#include "Common/Time.h"

#include <string>

namespace ZERB {
class IConnection;
class ICore;
class IRemoteInvocationContext;
} // namespace ZERB

namespace q7rapilib {

class Session;

// Accepts exactly one session in its lifetime: a second request is refused with
// ZERB::UserException 1 "session exists"; once the session has gone (closed, terminated, or its
// client lost) the server is shutting down and refuses every request with 2 "server is shutting
// down". It watches the client through heartbeats on the client's session callback and through
// the core's reports of its connections, and lets the process entry points wait for the session to
// come and go. In slave mode it is the slave process that the core runs for its master.
//
// Counted (always held through Common::SmartPtr). createSession and removeSession run on the
// core's dispatcher threads, the heartbeat reports on the core's heartbeat thread, the connection
// reports on whichever thread stores or removes a connection, the wait and the (de)activation on
// the model host's main thread. The lock guards the session, its client's connection and the
// shutting-down flag, and every change is broadcast. A connection report takes the lock while the
// connection's own lock may be held, so nothing calls into a connection while holding this one.
class Server : public virtual ZERB::ISlaveProcess,
               public virtual RAPI::ServerSkeleton,
               public virtual ZERB::IHeartbeatMonitorCallback,
               public virtual ZERB::IConnectionObserver
{
public:
    // Not active until onActivateServices. name is what clients look the server up by;
    // unusedHostMs bounds the wait for a session while no client connection completed a handshake.
    Server(const char* name, int closeTimeout, int unusedHostMs = kUnusedHostMs);
    ~Server() override;

    // Activates the server in core, publishes it under its name and watches core's connections.
    void onActivateServices(ZERB::ICore* core) override;
    // Marks the server as shutting down, terminates a session still present (also one whose
    // client was already lost), stops watching core's connections, withdraws the name and
    // deactivates the server.
    void onDeactivateServices(ZERB::ICore* core) override;
    // A master's heartbeats are only logged: the master ends its slaves itself.
    void onMasterHeartbeat() override;
    void onMasterHeartbeatFail() override;

    // Creates the session for callback and activates it in the server's own core. apiVersion is
    // only logged; status is not touched.
    RAPI::ISession* createSession(char const* apiVersion, RAPI::ISessionCallback* callback,
                                  RAPI::Status& status) override;

    // The fourth failure in a row marks the server as shutting down and ends the monitor; a success
    // starts the count again. The count is the heartbeat thread's alone.
    void heartbeatSuccess(ZERB::IObject* object, void* extra) override;
    bool heartbeatFail(ZERB::IObject* object, void* extra) override;
    void heartbeatCancelled(ZERB::IObject* object, void* extra) override;

    // The session has closed: the server lets it go and is shutting down from now on.
    void removeSession(Session* session) EXCLUDES(m_Lock);

    // Each wakes the wait, which looks at the counts again; the close of the session's client
    // connection marks that client as gone. Must not hold m_Lock (taken here).
    void connectionOpened(ZERB::IConnection* connection) EXCLUDES(m_Lock) override;
    void connectionClosed(ZERB::IConnection* connection) EXCLUDES(m_Lock) override;

    // How a wait for the session ended.
    enum class WaitEnd
    {
        SessionEnded, // a session came and went, also before the wait began
        TimedOut,     // no session in the caller's time, or in the time a connected client has
        ClientsLeft,  // every client connection that completed a handshake closed without a session
        ShutDown      // the server was shutting down before any session came
    };
    // Waits for a session to be created, then without limit until it is gone or the server is
    // shutting down; a session still present then is terminated here. A session whose client
    // connection closed without closing it counts as lost. After a close by the client it also
    // waits until the close's answer has been handed to the client's connection (which the core's
    // shutdown then flushes) or that client has left, at most a short grace, so that the answer
    // is not lost when the host shuts its core down.
    //
    // A host nobody uses must not stay: the wait for the session ends at timeoutMs (no limit when
    // negative), at "ConnectTimeout" x 2 after the core's first connection that completed its
    // handshake, at unusedHostMs after the server was made if none ever did, and as soon as every
    // such connection has closed. Connections that never completed a handshake (a gateway's
    // probes) count for nothing. Must not run on a dispatcher thread (it waits for them).
    WaitEnd awaitSessionConnectAndDisconnect(int timeoutMs) EXCLUDES(m_Lock);

    static const int kUnusedHostMs = 60000;

private:
    // REQUIRES: m_Lock held, which it releases while it waits. SessionEnded once a session is
    // present or has come and gone; otherwise why none will come.
    WaitEnd awaitSessionLocked(int timeoutMs) REQUIRES(m_Lock);
    // REQUIRES: m_Lock held. A session whose client connection has closed counts as lost.
    void noticeLostConnection() REQUIRES(m_Lock);
    // REQUIRES: m_Lock held. Takes the session out (the caller releases or terminates it outside
    // the lock) and marks the server as shutting down.
    Common::SmartPtr<Session> endSession() REQUIRES(m_Lock);

    Common::LockImpl m_Lock;
    Common::ConditionVariable m_Condition;
    Common::SmartPtr<Session> m_Session GUARDED_BY(m_Lock);
    // The connection the session was created over (null when it was created locally), kept after
    // the session has gone until the wait has seen the answer to its close leave or that client
    // leave; released outside the lock.
    Common::SmartPtr<ZERB::IConnection> m_ClientConnection GUARDED_BY(m_Lock);
    // m_ClientConnection has closed.
    bool m_ClientLeft GUARDED_BY(m_Lock);
    // The call that closed the session, until the wait has seen its answer handed on: the core
    // holds a call's context until the answer is with the connection, so this reference is the
    // last one from then on. Null when the session was closed locally (no answer to wait for).
    Common::SmartPtr<ZERB::IRemoteInvocationContext> m_ClosingCall GUARDED_BY(m_Lock);
    // The heartbeat thread's alone: no lock.
    int m_HeartbeatFailures;
    bool m_ShuttingDown GUARDED_BY(m_Lock);
    bool m_HadSession GUARDED_BY(m_Lock);
    const Common::Time m_Made;
    const int m_UnusedHostMs;
    const std::string m_Name;
    const int m_CloseTimeout;
};

} // namespace q7rapilib
