/*
 * Sends the opening message of a connecting channel and blocks the caller until one outcome is
 * recorded. Both public operations take m_lock and end in negotiate, which waits on m_condition;
 * the hooks, or giveUp from another thread, record the outcome and broadcast. m_done marks an
 * answer, m_abandoned a time-out or giveUp, and a hook that finds either set changes nothing.
 * Recording an outcome also releases the channel and the factory.
 */
#include "ZERB/connection/ActiveConnectionHandshake.h"

#include "Common/Time.h"
#include "ZERB/connection/BaseConnection.h"

#include "Common/Logging.h"

#include <exception>
#include <string>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ActiveConnectionHandshake")

ActiveConnectionHandshake::ActiveConnectionHandshake(IConfig* config)
    : m_config(config), m_done(false), m_abandoned(false)
{
}

ActiveConnectionHandshake::~ActiveConnectionHandshake() = default;

ResourceResult ActiveConnectionHandshake::negotiateConnection(net::IChannel* channel, IConnectionFactory* factory,
                                                              const char* resource,
                                                              const std::vector<std::string>& encodings,
                                                              int timeoutMilliseconds)
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "negotiateConnection");
    return negotiate(channel, factory, resource, timeoutMilliseconds,
                     [&]() REQUIRES(m_lock) { sendRequest(resource, encodings); });
}

ResourceResult ActiveConnectionHandshake::provideConnection(net::IChannel* channel, IConnectionFactory* factory,
                                                            const char* cookie,
                                                            const std::vector<std::string>& encodings,
                                                            const std::vector<std::string>& redirects,
                                                            int timeoutMilliseconds)
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "provideConnection");
    // A null channel leaves the name at "?provider=" alone. negotiate copies the text into m_name,
    // which onHandleResult reads later.
    const std::string name = std::string("?provider=") + (channel ? channel->getLocalURI() : "");
    return negotiate(channel, factory, name.c_str(), timeoutMilliseconds,
                     [&]() REQUIRES(m_lock) { sendProvide(cookie, encodings, redirects); });
}

template <class Send>
ResourceResult ActiveConnectionHandshake::negotiate(net::IChannel* channel, IConnectionFactory* factory,
                                                    const char* name, int timeoutMilliseconds, Send send)
{
    if (timeoutMilliseconds == 0)
        timeoutMilliseconds = m_config->getConnectTimeout();
    // An outcome recorded already (the channel ended before the call) is the
    // answer; holding the channel now would only tie it to this handler again.
    if (!m_done && !m_abandoned)
    {
        holdChannel(channel);
        m_factory = factory;
    }
    // Factory and name are in place before the message goes out, because onHandleResult needs both
    // to make the connection.
    m_name = name ? name : "";
    send();

    // Time counts in microseconds, so 5000 ms adds 5000000. The cast comes before the
    // multiplication: a 32-bit int would overflow from 2147484 ms on. The deadline is absolute, so
    // a wake without an outcome does not lengthen the wait.
    const Common::Time deadline = Common::Time::Now() + static_cast<int64_t>(timeoutMilliseconds) * 1000;
    while (!m_done && !m_abandoned)
    {
        // An answer may be recorded just as the wait runs out; m_done is checked again so that
        // this answer stands.
        if (m_condition.WaitForTimeout(deadline) && !m_done)
        {
            m_abandoned = true;
            m_result = ResourceResult(ResourceResult::TimedOut, "timeout expired", 0);
            releaseChannel();
            m_factory = nullptr;
            break;
        }
    }
    return m_result;
}

void ActiveConnectionHandshake::giveUp(const char* why)
{
    Common::AutoLock guard(m_lock);
    if (m_done || m_abandoned)
        return;
    // Set before negotiate is called, this makes it return m_result without holding the channel or
    // waiting.
    m_abandoned = true;
    m_result = ResourceResult(ResourceResult::SocketClosed, why, 0);
    releaseChannel();
    m_factory = nullptr;
    m_condition.Broadcast();
}

void ActiveConnectionHandshake::onHandleResult(const ResourceResult& result)
{
    LOG4CXX_TRACE(logger(), "onHandleResult");
    if (m_abandoned || m_done)
        return;
    // Stored before the factory runs, so that a throw below can replace the acceptance with an
    // Exception result.
    m_result = result;
    if (result.code == ResourceResult::Accepted && m_factory && channel())
    {
        try
        {
            const Common::SmartPtr<BaseConnection> connection =
                m_factory->createConnection(channel(), false, result.text.c_str(), m_name.c_str());
            if (connection)
            {
                // Done before the broadcast, so the caller wakes to a channel that already has its
                // new handler.
                channel()->setChannelHandler(connection.get());
                m_installed = connection.get();
            }
        }
        catch (const std::exception& e)
        {
            LOG4CXX_ERROR(logger(), "making the connection for " << channel()->ToString() << " failed: " << e.what());
            // The exception ends here as a result; m_done is still set below and the caller wakes
            // at once instead of at its deadline.
            m_result = ResourceResult(ResourceResult::Exception, e.what(), 0);
        }
        catch (...)
        {
            LOG4CXX_ERROR(logger(),
                          "making the connection for " << channel()->ToString() << " failed: unknown exception caught");
            m_result = ResourceResult(ResourceResult::Exception, "unknown exception caught", 0);
        }
    }
    // Only now, since the factory and the error logs above still use the channel.
    releaseChannel();
    m_factory = nullptr;
    m_done = true;
    m_condition.Broadcast();
}

Common::SmartPtr<net::IChannelHandler> ActiveConnectionHandshake::takeOverReader()
{
    // Hands the connection on once: a second call, or one after an outcome that installed nothing,
    // returns null.
    const Common::SmartPtr<net::IChannelHandler> installed = m_installed;
    m_installed = nullptr;
    return installed;
}

void ActiveConnectionHandshake::onHandleRequest(const char*, const std::vector<std::string>&)
{
    // Passed on as a result, so it ends the wait like a refusal, and does nothing once an outcome
    // is recorded.
    onHandleResult(ResourceResult(ResourceResult::ProtocolError, "unexpected request", 0));
}

void ActiveConnectionHandshake::onHandleProvide(const char*, const std::vector<std::string>&,
                                                const std::vector<std::string>&)
{
    onHandleResult(ResourceResult(ResourceResult::ProtocolError, "unexpected provide", 0));
}

} // namespace ZERB
