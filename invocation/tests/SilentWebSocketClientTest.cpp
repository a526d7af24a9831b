#include "CoreHolder.h"

#include "ZERB/IConnectionService.h"
#include "ZERB/connection/HandshakeMessage.h"
#include "net/URI.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int elapsedMilliseconds(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A blocking client socket on 127.0.0.1; every read waits at most timeoutMs.
class Client
{
public:
    explicit Client(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CPPUNIT_ASSERT(::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    }
    ~Client() { ::close(m_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void write(const std::string& text)
    {
        CPPUNIT_ASSERT(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()));
    }
    // Reads until text holds terminator, count bytes or the stream ended; false on a time-out.
    bool readUntil(std::string& text, const std::string& terminator, size_t count, int timeoutMs)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while ((terminator.empty() || text.find(terminator) == std::string::npos) && text.size() < count)
        {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd ready{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&ready, 1, left) != 1)
                return false;
            char buffer[512];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return true;
            text.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }

private:
    int m_fd;
};

uint16_t portOf(ZERB::IConnectionService* service)
{
    return net::URI::FromString(service->getLocalURI()).getPort();
}

} // namespace

// WebSocket clients that upgrade and then never answer a close frame do not hold up the core: each
// is closed at its handshake deadline without waiting for its answer, and a handshake on another
// transport meanwhile is answered at once.
class SilentWebSocketClientTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SilentWebSocketClientTest);
    CPPUNIT_TEST(testSilentClientsPassTheirDeadlineWithoutHoldingHandshakes);
    CPPUNIT_TEST_SUITE_END();

public:
    void testSilentClientsPassTheirDeadlineWithoutHoldingHandshakes()
    {
        const int deadlineMs = 1500;
        zerbtest::CoreHolder core([&](ZERB::IConfig& config) { config.setConnectTimeout(deadlineMs); });
        const uint16_t wsPort = portOf(core->startListenService("ws://127.0.0.1:0/", nullptr));
        const uint16_t tcpPort = portOf(core->startListenService("tcp://127.0.0.1/", nullptr));

        const Clock::time_point start = Clock::now();
        std::vector<std::unique_ptr<Client>> silent;
        for (int i = 0; i < 6; ++i)
        {
            silent.emplace_back(new Client(wsPort));
            silent.back()->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        }
        for (const std::unique_ptr<Client>& client : silent)
        {
            std::string head;
            CPPUNIT_ASSERT(client->readUntil(head, "\r\n\r\n", 4096, 5000));
            CPPUNIT_ASSERT_EQUAL(std::string("HTTP/1.1 101 "), head.substr(0, 13));
        }
        // Each gets the close frame soon after its deadline, though none answers the one before.
        std::vector<int> closedAfterMs;
        for (const std::unique_ptr<Client>& client : silent)
        {
            std::string frame;
            CPPUNIT_ASSERT(client->readUntil(frame, "", 2, deadlineMs + 10000));
            CPPUNIT_ASSERT_EQUAL(std::string("\x88"), frame.substr(0, 1));
            closedAfterMs.push_back(elapsedMilliseconds(start));
        }
        // A handshake over "tcp" right after the deadlines is answered at once.
        Client plain(tcpPort);
        const Clock::time_point asked = Clock::now();
        plain.write("{\"request\":{\"resource\":\"\",\"encoding\":[\"binary\"]},\"zerb\":\"1.5\"}");
        const std::string accepted =
            ZERB::HandshakeMessage::answer(ZERB::ResourceResult(ZERB::ResourceResult::Accepted, "binary", 0));
        std::string answer;
        CPPUNIT_ASSERT(plain.readUntil(answer, "", accepted.size(), 10000));
        const int answeredAfterMs = elapsedMilliseconds(asked);
        CPPUNIT_ASSERT_EQUAL(accepted, answer);

        std::string shown;
        for (int ms : closedAfterMs)
            shown += std::to_string(ms) + " ";
        shown += "ms after the accepts; the handshake answered after " + std::to_string(answeredAfterMs) + " ms";
        // A handshake thread held 5 s by each close would put all but the first past these bounds;
        // below that they leave a loaded machine room.
        for (int ms : closedAfterMs)
            CPPUNIT_ASSERT_MESSAGE(shown, ms >= deadlineMs - 100 && ms < deadlineMs + 4000);
        CPPUNIT_ASSERT_MESSAGE(shown, answeredAfterMs < 4000);
    }
};

SELFTEST_SUITE(SilentWebSocketClientTest);
