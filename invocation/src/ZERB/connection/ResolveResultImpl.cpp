/*
 * Keeps the decision a resolver makes on one request and gives it back as a code, text, user code
 * and factory. Operations that decide go through record, which wipes what belonged to the decision
 * before, and then add what is their own. Encodings are matched and redirect relays made through
 * the connection store. Whether the client has gone or the time is up is asked of the functions
 * and the deadline given from outside.
 */
#include "ZERB/connection/ResolveResultImpl.h"

#include "Common/Logging.h"
#include "ZERB/ISessionStart.h"
#include "ZERB/ISpawnedProcess.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/ConnectionAcceptor.h"
#include "ZERB/connection/ConnectionStore.h"
#include "ZERB/connection/ProxyConnectionFactory.h"
#include "ZERB/connection/StandardConnectionFactory.h"
#include "net/Redaction.h"

#include <exception>

namespace ZERB {

namespace {

// The store's decisions are logged where the store logs.
COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ConnectionStore")

const char* const noCommonEncoding = "none of the encodings are allowed/available";

} // namespace

ResolveResultImpl::ResolveResultImpl(ConnectionStore* store, Role role, std::function<bool()> clientHasGone,
                                     std::function<bool()> deadlineHasPassed)
    : m_resultCode(ResourceResult::Accepted),
      m_userCode(0),
      m_store(store),
      m_role(role),
      m_clientHasGone(std::move(clientHasGone)),
      m_deadlineHasPassed(std::move(deadlineHasPassed)),
      m_decided(false),
      m_late(false)
{
}

ResolveResultImpl::~ResolveResultImpl() = default;

// Clears the task, relay and late mark of the decision before, so a caller with one of its own
// must set it after this returns, or it is lost. The factory and the notes are left as they are.
void ResolveResultImpl::record(int32_t code, std::string text)
{
    m_resultCode = code;
    m_text = std::move(text);
    m_task = nullptr;
    m_relay = nullptr;
    m_decided = true;
    m_late = false;
}

void ResolveResultImpl::accept(net::IChannel*, const std::vector<std::string>& encodings)
{
    LOG4CXX_TRACE(logger(), "ResolveResult::accept");
    m_factory = new StandardConnectionFactory(m_store.get());
    const Common::SmartPtr<IPacketProtocol> protocol = m_store->getBestPacketProtocol(encodings);
    if (protocol)
    {
        record(ResourceResult::Accepted, protocol->getName());
        return;
    }
    // Recorded before the throw, so a resolver that catches the exception still leaves this
    // refusal as the decision.
    record(ResourceResult::NoCommonEncoding, noCommonEncoding);
    throw InvalidUseException(noCommonEncoding, true);
}

void ResolveResultImpl::acceptSpawned(net::IChannel*, const std::vector<std::string>&, ISpawnedProcess* process)
{
    LOG4CXX_TRACE(logger(), "ResolveResult::acceptSpawned");
    if (!process)
        throw InvalidUseException("IResolveResult::acceptSpawned: argument 'process' should not be null", true);
    const char* cookie = process->getCallbackId();
    record(ResourceResult::Spawned, cookie ? cookie : "");
}

// A failure becomes a decision, not an exception: a null uri, or a relay that cannot be made, is
// caught below and recorded as Exception with its message. The caller learns of it through
// isAccepted or getResult.
void ResolveResultImpl::acceptRedirect(net::IChannel* channel, const std::vector<std::string>& encodings,
                                       const char* uri, const char* channelOptions)
{
    LOG4CXX_TRACE(logger(), "ResolveResult::acceptRedirect('" << net::maskUriSecrets(uri ? uri : "") << "')");
    try
    {
        if (!uri)
            throw InvalidUseException("IResolveResult::acceptRedirect: argument 'uri' should not be null", true);
        Common::SmartPtr<ProxyConnectionFactory> relay;
        const std::string encoding = m_store->getAcceptor()->createRedirectConnection(
            channel, encodings, uri, channelOptions, relay, m_handOff.get());
        m_factory = relay;
        record(ResourceResult::Accepted, encoding);
        // Set only now, because record clears it; from here on endWithUndeliveredSession can tie a
        // session to this relay.
        m_relay = relay;
    }
    catch (const std::exception& e)
    {
        record(ResourceResult::Exception, e.what());
    }
}

void ResolveResultImpl::endWithUndeliveredSession(ISessionStart* started)
{
    if (!started)
        return;
    // With a relay standing, the end is left to its factory, which ends the session only if it
    // goes without handing its connection out. With none, the session is ended at once.
    if (m_relay)
    {
        // The session may also miss its client because its answer, given in time, was not written
        // by the deadline.
        const Common::Time deadline = m_deadline;
        // The function holds a copy of the deadline because the factory may outlive this result;
        // with no deadline set it answers false.
        m_relay->endWhenUndelivered(started,
                                    [deadline] { return !deadline.isNull() && Common::Time::Now() >= deadline; });
    }
    else
        started->endUndelivered(deadlineHasPassed());
}

void ResolveResultImpl::reject(net::IChannel*, const int& code, const char* text)
{
    LOG4CXX_TRACE(logger(), "ResolveResult::reject(" << code << ")");
    // Together with the clearing of m_relay in record, this lets go of an earlier acceptRedirect's
    // factory; if nobody else holds it, its destructor ends the relay and the session tied to it.
    m_factory = nullptr;
    record(ResourceResult::Rejected, text ? text : "");
    m_userCode = code;
}

void ResolveResultImpl::rejectLate(net::IChannel* channel, const int& code, const char* text)
{
    reject(channel, code, text);
    // Last, because reject goes through record, which resets the mark.
    m_late = true;
}

void ResolveResultImpl::rejectRedirect(net::IChannel*, const char* uri)
{
    LOG4CXX_TRACE(logger(), "ResolveResult::rejectRedirect");
    m_factory = nullptr;
    record(ResourceResult::Redirect, uri ? uri : "");
}

void ResolveResultImpl::decideLater(IResolveTask* task)
{
    LOG4CXX_TRACE(logger(), "ResolveResult::decideLater");
    if (!task)
        throw InvalidUseException("IResolveResult::decideLater: argument 'task' should not be null", true);
    // Nothing is recorded here for a task's result: the decision that counts is the one the new
    // task makes when the base class runs it.
    if (m_role == Role::Task)
    {
        IResolveResult::decideLater(task);
        return;
    }
    m_factory = nullptr;
    record(ResourceResult::Deferred, "");
    m_task = task;
}

bool ResolveResultImpl::hasAnyEncoding(const std::vector<std::string>& encodings) const
{
    return m_store->getBestPacketProtocol(encodings) != nullptr;
}

bool ResolveResultImpl::clientHasGone() const
{
    return m_clientHasGone && m_clientHasGone();
}

bool ResolveResultImpl::deadlineHasPassed() const
{
    return m_deadlineHasPassed && m_deadlineHasPassed();
}

// Negative once the deadline has passed: 2000 when it is two seconds ahead, -1000 when it went by
// a second ago.
int64_t ResolveResultImpl::millisecondsToDeadline() const
{
    if (m_deadline.isNull())
        return IResolveResult::millisecondsToDeadline();
    return (m_deadline - Common::Time::Now()).InMilliseconds();
}

// Null and empty notes are skipped so that no stray separator appears: "a", "" and "b" give "a,
// b".
void ResolveResultImpl::describe(const char* note)
{
    if (!note || !*note)
        return;
    if (!m_notes.empty())
        m_notes += ", ";
    m_notes += note;
}

// The code starts out as Accepted, so m_decided must be asked too, or a result nobody wrote on
// would pass for an accept.
bool ResolveResultImpl::isAccepted() const
{
    return m_decided && m_resultCode == ResourceResult::Accepted;
}

ResourceResult ResolveResultImpl::getResult() const
{
    if (!m_decided)
        return ResourceResult(ResourceResult::Exception, "resolver made no decision", 0);
    return ResourceResult(m_resultCode, m_text, m_userCode);
}

} // namespace ZERB
