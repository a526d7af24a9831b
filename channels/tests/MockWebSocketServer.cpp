/*
 * Runs a websocketpp endpoint on one background thread and lets a test thread drive and observe
 * it. The open, message and close handlers run on the event loop, record handles, counts and the
 * last payload under m_mutex, and then signal m_changed, on which the await methods sleep.
 * Requests to send, to close or to stop listening go the other way: onLoop posts them to the loop
 * and brings the outcome back, exceptions included. startListening comes first, because it starts
 * the thread; without a thread onLoop does the work on the calling one. MockWebSocketServer at the
 * end just forwards to this implementation.
 */
#include "MockWebSocketServer.h"

#include "Common/Logging.h"

#include <log4cxx/logger.h>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace websocket {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.websocket.test.MockWebSocketServerImpl")

using Server = websocketpp::server<websocketpp::config::asio>;

} // namespace

class MockWebSocketServerImpl : public virtual IMockWebSocketServer
{
public:
    MockWebSocketServerImpl()
    {
        // The endpoint writes nothing to the standard streams.
        m_server.clear_access_channels(websocketpp::log::alevel::all);
        m_server.clear_error_channels(websocketpp::log::elevel::all);
        // The endpoint uses the service held here instead of making its own, so that onLoop can
        // post to it and the destructor can stop it.
        m_server.init_asio(&m_service);
        m_server.set_open_handler([this](websocketpp::connection_hdl handle) { onOpen(handle); });
        m_server.set_message_handler(
            [this](websocketpp::connection_hdl, Server::message_ptr message) { onMessage(message->get_payload()); });
        m_server.set_close_handler([this](websocketpp::connection_hdl handle) { onClose(handle); });
        // Read when the endpoint listens, so it has to be set before: a fixed port can then be
        // bound again while connections of an earlier server linger in TIME_WAIT.
        m_server.set_reuse_addr(true);
    }

    ~MockWebSocketServerImpl() override
    {
        // A test that failed before stopListening still ends: the loop stops whatever it serves.
        m_service.stop();
        // There is no thread when startListening was not called or threw. After a regular stop the
        // thread may have run out but is still joinable, and destroying it unjoined would
        // terminate the program.
        if (m_thread.joinable())
            m_thread.join();
    }

    std::string startListening(unsigned short port, std::string host) override
    {
        boost::asio::ip::tcp::resolver resolver(m_service);
        boost::asio::ip::address address = boost::asio::ip::address_v4::loopback();
        boost::system::error_code resolveError;
        // With an error code passed, a name that does not resolve gives an empty range instead of
        // an exception, and the address stays 127.0.0.1.
        for (const auto& entry : resolver.resolve(host, std::to_string(port), resolveError))
        {
            if (entry.endpoint().address().is_v4())
            {
                address = entry.endpoint().address();
                break;
            }
        }
        // run() returns as soon as nothing is pending, so the accept must be waiting before the
        // thread starts.
        m_server.listen(boost::asio::ip::tcp::endpoint(address, port));
        m_server.start_accept();
        boost::system::error_code endpointError;
        const unsigned short bound = m_server.get_local_endpoint(endpointError).port();
        m_thread = std::thread([this] { m_server.run(); });
        return "ws://" + host + ":" + std::to_string(bound);
    }

    void stopListening() override
    {
        // The handshakes begun here go on after the acceptor has closed. Once they have ended too,
        // the loop has no work left and run() returns without being stopped.
        closeConnections();
        if (!m_thread.joinable())
        {
            m_server.stop_listening(); // throws: it never listened
            return;
        }
        // Closed from another thread, the acceptor's pending accept may never end, and neither
        // would the loop.
        websocketpp::lib::error_code error;
        // A second stop finds the acceptor no longer listening, which sets error and makes this
        // throw on the caller's thread.
        onLoop([&] { m_server.stop_listening(error); });
        if (error)
            throw websocketpp::exception(error);
    }

    bool awaitOpenCount(int count, int timeoutMs) const override
    {
        // Counts run from the server's creation: after two opened connections a count of 2 is met
        // at once, and 3 waits for one more.
        return await([&] { return m_openCount >= count; }, timeoutMs);
    }

    bool awaitCloseCount(int count, int timeoutMs) const override
    {
        return await([&] { return m_closeCount >= count; }, timeoutMs);
    }

    int getOpenCount() const override { return m_openCount; }
    int getCloseCount() const override { return m_closeCount; }

    void closeConnections() override { closeAll("close"); }

    void sendMessage(std::string message) override
    {
        // With no connection this succeeds and sends nothing. A send that fails throws through
        // onLoop to the caller, and the handles after it in the set get no message.
        onLoop([&] {
            std::lock_guard<std::mutex> guard(m_mutex);
            LOG4CXX_INFO(logger(), "sendMessage");
            for (const websocketpp::connection_hdl& handle : m_connections)
                m_server.send(handle, message, websocketpp::frame::opcode::binary);
        });
    }

    bool awaitReceiveMessage(std::string& message, int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // An empty m_lastMessage stands for nothing received. The message is not cleared on
        // return, so a later call gets the same text at once until another arrives.
        if (!waitLocked(
                lock, [&] { return !m_lastMessage.empty(); }, timeoutMs))
            return false;
        message = m_lastMessage;
        return true;
    }

private:
    void closeAll(const char* reason)
    {
        onLoop([&] {
            std::lock_guard<std::mutex> guard(m_mutex);
            LOG4CXX_INFO(logger(), "_closeConnections");
            for (const websocketpp::connection_hdl& handle : m_connections)
            {
                Server::connection_ptr connection = m_server.get_con_from_hdl(handle);
                // close() throws on a connection that is not open, for example one whose peer has
                // already begun to close; that would keep the rest from being closed.
                if (connection->get_state() == websocketpp::session::state::open)
                    connection->close(websocketpp::close::status::internal_endpoint_error, reason);
            }
            m_connections.clear();
        });
    }

    // The endpoint's connections and acceptor are its event loop's: the library does not guard
    // their frames' state against a second thread. Runs work there and waits for it; runs it here
    // when there is no loop, or once the loop has ended without it (nothing left to race with).
    template <class Work>
    void onLoop(Work work)
    {
        // Must not be called from a handler, which would wait for work that its own thread has to
        // run, nor with m_mutex held, which the work of closeAll and sendMessage locks.
        if (!m_thread.joinable())
            return work();
        std::promise<void> done;
        std::future<void> result = done.get_future();
        m_service.post([&] {
            try
            {
                work();
                done.set_value();
            }
            catch (...)
            {
                // An exception that escaped here would leave run() and end the program from the
                // server's thread; the future carries it to the caller instead.
                done.set_exception(std::current_exception());
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits in short steps, because a loop that has ended never runs what is still queued and
        // the future alone would then stay unset.
        while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        {
            // A loop that ended after running the work has set the result first.
            if (m_service.stopped())
                return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? result.get() : work();
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the test server's event loop does not answer");
        }
        result.get();
    }

    template <class Condition>
    bool await(Condition condition, int timeoutMs) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return waitLocked(lock, condition, timeoutMs);
    }

    template <class Condition>
    bool waitLocked(std::unique_lock<std::mutex>& lock, Condition condition, int timeoutMs) const
    {
        // Fixed once, so that wake-ups for other events do not lengthen the wait. The condition is
        // tested a last time at the deadline, and that result is returned.
        const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
        return m_changed.wait_until(lock, deadline, condition);
    }

    void onOpen(websocketpp::connection_hdl handle)
    {
        {
            // Taken for the count too, although it is atomic: otherwise a change between a
            // waiter's test and its sleep could go unnoticed until the time-out.
            std::lock_guard<std::mutex> guard(m_mutex);
            LOG4CXX_INFO(logger(), "onOpen");
            m_connections.insert(handle);
            ++m_openCount;
        }
        m_changed.notify_all();
    }

    void onMessage(const std::string& payload)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            LOG4CXX_INFO(logger(), "onMessage");
            m_lastMessage = payload;
        }
        m_changed.notify_all();
    }

    void onClose(websocketpp::connection_hdl handle)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            LOG4CXX_INFO(logger(), "onClose");
            // Finds nothing after closeConnections, which has emptied the set; the close still
            // counts.
            m_connections.erase(handle);
            ++m_closeCount;
        }
        m_changed.notify_all();
    }

    // Declared before m_server, and so destroyed after it, because the endpoint keeps a pointer to
    // it.
    boost::asio::io_service m_service;
    Server m_server;
    // Handles are weak pointers without an order of their own, so the set compares their owners.
    std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> m_connections;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::atomic<int> m_openCount{0};
    std::atomic<int> m_closeCount{0};
    std::string m_lastMessage;
};

// The implementation is held by shared pointer, so a copy of this object would drive the same
// server.
MockWebSocketServer::MockWebSocketServer() : m_impl(std::make_shared<MockWebSocketServerImpl>()) {}

MockWebSocketServer::~MockWebSocketServer() = default;

std::string MockWebSocketServer::startListening(unsigned short port, std::string host)
{
    return m_impl->startListening(port, std::move(host));
}

void MockWebSocketServer::stopListening()
{
    m_impl->stopListening();
}

bool MockWebSocketServer::awaitOpenCount(int count, int timeoutMs) const
{
    return m_impl->awaitOpenCount(count, timeoutMs);
}

bool MockWebSocketServer::awaitCloseCount(int count, int timeoutMs) const
{
    return m_impl->awaitCloseCount(count, timeoutMs);
}

int MockWebSocketServer::getOpenCount() const
{
    return m_impl->getOpenCount();
}

int MockWebSocketServer::getCloseCount() const
{
    return m_impl->getCloseCount();
}

void MockWebSocketServer::closeConnections()
{
    m_impl->closeConnections();
}

void MockWebSocketServer::sendMessage(std::string message)
{
    m_impl->sendMessage(std::move(message));
}

bool MockWebSocketServer::awaitReceiveMessage(std::string& message, int timeoutMs)
{
    return m_impl->awaitReceiveMessage(message, timeoutMs);
}

} // namespace websocket
