// Test doubles for the tunnels: scripted streams, a channel that only records, and a transport
// that lets a test hold the connector thread before and after it connects.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IReadDataStream.h"
#include "net/ITransportProtocol.h"
#include "net/IWriteDataStream.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace channeltest {

// Answers each recv with its next step: a positive step delivers that many bytes at most (never
// more than asked) of a running byte sequence; 0 and -1 are returned as they are. One thread.
class ScriptedReadStream : public net::IReadDataStream
{
public:
    explicit ScriptedReadStream(std::deque<int> steps) : m_steps(std::move(steps)) {}
    int recv(int size, void* buffer) override;
    // The same steps, the bytes written into the pipe.
    int spliceInto(int pipe, int size) override;

    std::vector<int> asked; // the size of every call
    int splices = 0;        // the calls that were spliceInto
    std::string delivered;  // every byte handed out, in order

private:
    std::deque<int> m_steps;
};

// Takes at most its next step's bytes from each send (0 and -1 returned as they are). One thread.
class ScriptedWriteStream : public net::IWriteDataStream
{
public:
    explicit ScriptedWriteStream(std::deque<int> steps) : m_steps(std::move(steps)) {}
    int send(int size, const void* data) override;
    // The same steps, the bytes read from the pipe.
    int spliceFrom(int pipe, int size) override;

    std::vector<int> asked;
    int splices = 0;
    std::string taken;

private:
    std::deque<int> m_steps;
};

// A channel that is never connected: fixed URIs, counted closes, a stream that takes nothing.
class MockChannel : public net::IChannel, public net::IWriteDataStream
{
public:
    MockChannel(const std::string& localURI, const std::string& remoteURI);

    const char* getLocalURI() const override { return m_localURI.c_str(); }
    const char* getRemoteURI() const override { return m_remoteURI.c_str(); }
    const char* ToString() const override { return m_localURI.c_str(); }
    void close() override { ++closes; }
    net::IWriteDataStream* getWriteDataStream() override { return this; }
    net::IChannelHandler* getChannelHandler() const override { return nullptr; }
    void setChannelHandler(net::IChannelHandler*) override {}
    int send(int, const void*) override { return 0; }

    std::atomic<int> closes;

private:
    const std::string m_localURI;
    const std::string m_remoteURI;
};

// Serves "gated://host:port" with the "tcp" transport it is given, calling beforeConnect and
// afterConnect on the connecting thread. Like a real transport it keeps no channel: afterConnect
// borrows the caller's reference.
class GatedTransport : public net::ITransportProtocol
{
public:
    explicit GatedTransport(net::ITransportProtocol* tcp) : entered(0), m_tcp(tcp) {}

    const char* getName() const override { return "gated"; }
    Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                                const char* options) override;
    Common::SmartPtr<net::IChannelServer> startChannelServer(net::IReactor* reactor, const char* uri,
                                                             net::IChannelAcceptor* acceptor,
                                                             const char* options) override;

    std::function<void()> beforeConnect;
    std::function<void(net::IChannel*)> afterConnect;
    std::atomic<int> entered;

private:
    const Common::SmartPtr<net::ITransportProtocol> m_tcp;
};

} // namespace channeltest
