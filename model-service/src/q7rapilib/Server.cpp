#include "q7rapilib/Server.h"

#include "q7rapilib/Session.h"

#include "ZERB/IConfig.h"
#include "ZERB/IConnection.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegistrar.h"
#include "ZERB/IRemoteInvocationContext.h"
#include "ZERB/UserException.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "Common/Time.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace q7rapilib {

namespace {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.Server")

// The answer to a client's close leaves only after the session has gone. A host that shut its core
// down at once would lose it, and the client would wait out its invocation time-out: the wait
// lingers until the answer is with the connection or the client has left, at most this long,
// looking every kDepartureCheckMs (nothing reports the answer handed on).
const int kCloseAnswerGraceMs = 2000;
const int kDepartureCheckMs = 10;
const int kTolerableHeartbeatFailures = 3;

} // namespace

Server::Server(const char* name, int closeTimeout, int unusedHostMs)
    : m_Condition(&m_Lock),
      m_ClientLeft(false),
      m_HeartbeatFailures(0),
      m_ShuttingDown(false),
      m_HadSession(false),
      m_Made(Common::Time::Now()),
      m_UnusedHostMs(unusedHostMs),
      m_Name(name ? name : ""),
      m_CloseTimeout(closeTimeout)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

Server::~Server()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

void Server::onActivateServices(ZERB::ICore* core)
{
    LOG4CXX_DEBUG(logger(), "onActivateServices");
    const Common::SmartPtr<ZERB::IObjectRegistrar> registrar(core->getObjectRegistrar());
    core->activate(this, nullptr, 0);
    core->setConnectionObserver(this);
    registrar->registerObject(m_Name.c_str(), this);
}

void Server::onDeactivateServices(ZERB::ICore* core)
{
    LOG4CXX_DEBUG(logger(), "onDeactivateServices");
    Common::SmartPtr<Session> session;
    // Let go of after the lock.
    Common::SmartPtr<ZERB::IRemoteInvocationContext> closingCall;
    Common::SmartPtr<ZERB::IConnection> clientConnection;
    {
        Common::AutoLock hold(m_Lock);
        // Also a session whose client was lost before: nobody else closes its project now.
        session = endSession();
        clientConnection = std::exchange(m_ClientConnection, nullptr);
        closingCall = std::exchange(m_ClosingCall, nullptr);
    }
    if (session)
        session->terminate();
    core->setConnectionObserver(nullptr);
    const Common::SmartPtr<ZERB::IObjectRegistrar> registrar(core->getObjectRegistrar());
    registrar->unregisterObject(m_Name.c_str());
    core->deactivate(this);
}

void Server::onMasterHeartbeat()
{
    LOG4CXX_TRACE(logger(), "onMasterHeartbeat");
}

void Server::onMasterHeartbeatFail()
{
    LOG4CXX_DEBUG(logger(), "onMasterHeartbeatFail");
}

RAPI::ISession* Server::createSession(char const* apiVersion, RAPI::ISessionCallback* callback,
                                      RAPI::Status& /*status*/)
{
    LOG4CXX_INFO(logger(),
                 "createSession('" << Common::Redaction::escapeForLog(apiVersion ? apiVersion : "") << "', ...)");
    ZERB::IRemoteInvocationContext* call = ZERB::IRemoteInvocationContext::current();
    const Common::SmartPtr<ZERB::IConnection> connection(call ? call->getConnection() : nullptr);
    Common::SmartPtr<Session> session;
    {
        Common::AutoLock hold(m_Lock);
        if (m_ShuttingDown)
            throw ZERB::UserException(2, "server is shutting down", false);
        if (m_Session)
            throw ZERB::UserException(1, "session exists", false);
        session = new Session(this, callback, m_CloseTimeout);
        getCore()->activate(session.get(), nullptr, 0);
        m_Session = session;
        m_HadSession = true;
        m_ClientConnection = connection;
        m_Condition.Broadcast();
    }
    // The core reports a close only once: a client that left before its connection was known here
    // is seen now. Outside the lock, as the report holds the connection's lock while it takes ours;
    // isOpen waits for a close under way, so one of the two sees every close.
    if (connection && !connection->isOpen())
        connectionClosed(connection.get());
    return session.get();
}

void Server::heartbeatSuccess(ZERB::IObject* /*object*/, void* /*extra*/)
{
    LOG4CXX_DEBUG(logger(), "heartbeatSuccess");
    m_HeartbeatFailures = 0;
}

bool Server::heartbeatFail(ZERB::IObject* /*object*/, void* /*extra*/)
{
    ++m_HeartbeatFailures;
    LOG4CXX_DEBUG(logger(), "heartbeatFail[" << m_HeartbeatFailures << "]");
    if (m_HeartbeatFailures <= kTolerableHeartbeatFailures)
        return true;
    LOG4CXX_DEBUG(logger(), "starting terminate after " << m_HeartbeatFailures << " unsuccessful heartbeat attempts");
    Common::AutoLock hold(m_Lock);
    m_ShuttingDown = true;
    m_Condition.Broadcast();
    return false;
}

void Server::heartbeatCancelled(ZERB::IObject* /*object*/, void* /*extra*/)
{
    LOG4CXX_DEBUG(logger(), "heartbeatCancelled");
}

void Server::removeSession(Session* /*session*/)
{
    LOG4CXX_DEBUG(logger(), "removeSession()");
    // Let go after the lock: the last reference runs the session's destructor, which unloads the
    // engine plug-in.
    Common::SmartPtr<Session> gone;
    {
        Common::AutoLock hold(m_Lock);
        m_ClosingCall = ZERB::IRemoteInvocationContext::current();
        gone = endSession();
    }
}

void Server::connectionOpened(ZERB::IConnection* /*connection*/)
{
    Common::AutoLock hold(m_Lock);
    m_Condition.Broadcast();
}

void Server::connectionClosed(ZERB::IConnection* connection)
{
    Common::AutoLock hold(m_Lock);
    if (connection && connection == m_ClientConnection.get())
        m_ClientLeft = true;
    m_Condition.Broadcast();
}

Common::SmartPtr<Session> Server::endSession()
{
    Common::SmartPtr<Session> session = m_Session;
    m_Session = nullptr;
    m_ShuttingDown = true;
    m_Condition.Broadcast();
    return session;
}

void Server::noticeLostConnection()
{
    if (m_Session && m_ClientConnection && m_ClientLeft)
    {
        LOG4CXX_WARN(logger(), "client connection closed without closing its session");
        m_ShuttingDown = true;
    }
}

Server::WaitEnd Server::awaitSessionLocked(int timeoutMs)
{
    const Common::Time callerDeadline = Common::Time::Now() + static_cast<int64_t>(timeoutMs) * 1000;
    bool handshakeSeen = false;
    Common::Time usedDeadline = m_Made + static_cast<int64_t>(m_UnusedHostMs) * 1000;
    for (;;)
    {
        if (m_ShuttingDown && m_HadSession && !m_Session)
        {
            LOG4CXX_DEBUG(logger(), "the session came and went before the wait");
            return WaitEnd::SessionEnded;
        }
        if (m_ShuttingDown)
        {
            LOG4CXX_WARN(logger(), "abandoning await for Session connection due to server being shut down");
            return WaitEnd::ShutDown;
        }
        if (m_Session)
            return WaitEnd::SessionEnded;
        const Common::Time now = Common::Time::Now();
        if (timeoutMs >= 0 && now >= callerDeadline)
        {
            LOG4CXX_WARN(logger(),
                         "abandoning await for Session connection due to timeout expired (" << timeoutMs << " ms)");
            return WaitEnd::TimedOut;
        }
        ZERB::ICore* core = getCore();
        const ZERB::ConnectionCounts counts = core ? core->getConnectionCounts() : ZERB::ConnectionCounts();
        if (counts.established > 0 && !handshakeSeen)
        {
            handshakeSeen = true;
            const int64_t grantedMs = 2 * static_cast<int64_t>(core->getConfig()->getConnectTimeout());
            usedDeadline = now + grantedMs * 1000;
        }
        if (handshakeSeen && counts.open == 0)
        {
            LOG4CXX_INFO(logger(), "abandoning await for Session connection: every client left without creating one");
            return WaitEnd::ClientsLeft;
        }
        if (now >= usedDeadline)
        {
            LOG4CXX_WARN(logger(), "abandoning await for Session connection: none was created "
                                       << (handshakeSeen ? "in twice the connect time-out after the first client"
                                                         : "while no client connected"));
            return WaitEnd::TimedOut;
        }
        // A connection's handshake or close wakes the wait (connectionOpened, connectionClosed).
        Common::Time wake = usedDeadline;
        if (timeoutMs >= 0)
            wake = std::min(wake, callerDeadline);
        m_Condition.WaitForTimeout(wake);
    }
}

Server::WaitEnd Server::awaitSessionConnectAndDisconnect(int timeoutMs)
{
    LOG4CXX_DEBUG(logger(), "awaitSessionConnectAndDisconnect(" << timeoutMs << ")");
    Common::SmartPtr<Session> toTerminate;
    // Let go of after the lock: the last reference to a call's context frees its packets.
    Common::SmartPtr<ZERB::IRemoteInvocationContext> closingCall;
    Common::SmartPtr<ZERB::IConnection> clientConnection;
    {
        Common::AutoLock hold(m_Lock);
        const WaitEnd waited = awaitSessionLocked(timeoutMs);
        if (waited != WaitEnd::SessionEnded || !m_Session)
            return waited;
        LOG4CXX_DEBUG(logger(), "awaiting the end of the session");
        for (;;)
        {
            noticeLostConnection();
            if (m_ShuttingDown || !m_Session)
                break;
            m_Condition.Wait();
        }
        toTerminate = endSession();
        const Common::Time graceEnd = Common::Time::Now() + kCloseAnswerGraceMs * 1000;
        while (m_ClientConnection && !m_ClientLeft && m_ClosingCall && m_ClosingCall->getRefCnt() > 1 &&
               Common::Time::Now() < graceEnd)
            m_Condition.WaitForTimeout(Common::Time::Now() + kDepartureCheckMs * 1000);
        clientConnection = std::exchange(m_ClientConnection, nullptr);
        closingCall = std::exchange(m_ClosingCall, nullptr);
    }
    // Outside the lock: closing cancels the client's heartbeat monitor, which waits for a
    // heartbeat in progress, whose report may be waiting for this very lock.
    if (toTerminate)
        toTerminate->terminate();
    return WaitEnd::SessionEnded;
}

} // namespace q7rapilib
