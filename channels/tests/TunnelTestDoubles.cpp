/*
 * Implements the scripted streams and the gated transport that tunnel tests run against. A stream
 * call logs the size it was asked for, takes one step off the front of its script, and either
 * moves bytes or returns the step itself. Splices follow the same script but move the bytes
 * through a real pipe.
 */
#include "TunnelTestDoubles.h"

#include "net/InternalException.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace channeltest {

namespace {

// The next scripted step, or whenNone once the script has run out.
int takeStep(std::deque<int>& steps, int whenNone)
{
    if (steps.empty())
        return whenNone;
    const int step = steps.front();
    steps.pop_front();
    return step;
}

} // namespace

int ScriptedReadStream::spliceInto(int pipe, int size)
{
    ++splices;
    std::string bytes(static_cast<size_t>(std::max(size, 0)), '\0');
    // recv already takes the step and logs the size; doing either here as well would count one
    // splice twice.
    const int n = recv(size, &bytes[0]);
    return n > 0 ? static_cast<int>(::write(pipe, bytes.data(), static_cast<size_t>(n))) : n;
}

int ScriptedWriteStream::spliceFrom(int pipe, int size)
{
    ++splices;
    asked.push_back(size);
    const int step = takeStep(m_steps, 0);
    // Decided before the read, so a scripted 0 or -1 leaves the pipe untouched.
    if (step <= 0)
        return step;
    std::string bytes(static_cast<size_t>(std::min(step, size)), '\0');
    const ssize_t n = ::read(pipe, &bytes[0], bytes.size());
    if (n > 0)
        taken.append(bytes.data(), static_cast<size_t>(n));
    return static_cast<int>(n);
}

int ScriptedReadStream::recv(int size, void* buffer)
{
    asked.push_back(size);
    // A finished script gives -1 here, but 0 in the write stream.
    const int step = takeStep(m_steps, -1);
    if (step <= 0)
        return step;
    const int n = std::min(step, size);
    char* bytes = static_cast<char*>(buffer);
    for (int i = 0; i < n; ++i)
    {
        // The letter follows from the total delivered so far, so the sequence runs on across
        // calls: a recv of 3 gives abc, the next of 2 gives de.
        bytes[i] = static_cast<char>('a' + delivered.size() % 26);
        delivered += bytes[i];
    }
    return n;
}

int ScriptedWriteStream::send(int size, const void* data)
{
    asked.push_back(size);
    const int step = takeStep(m_steps, 0);
    if (step <= 0)
        return step;
    const int n = std::min(step, size);
    taken.append(static_cast<const char*>(data), size_t(n));
    return n;
}

MockChannel::MockChannel(const std::string& localURI, const std::string& remoteURI)
    : closes(0), m_localURI(localURI), m_remoteURI(remoteURI)
{
}

Common::SmartPtr<net::IChannel> GatedTransport::openChannel(net::IReactor* reactor, const char* uri,
                                                            net::IChannelHandler* handler, const char* options)
{
    // Counted before the hook, so a test can see the thread arrive while beforeConnect still holds
    // it.
    ++entered;
    if (beforeConnect)
        beforeConnect();
    const std::string tcpURI = "tcp" + std::string(uri).substr(std::strlen("gated"));
    const Common::SmartPtr<net::IChannel> channel = m_tcp->openChannel(reactor, tcpURI.c_str(), handler, options);
    if (afterConnect)
        afterConnect(channel);
    return channel;
}

Common::SmartPtr<net::IChannelServer> GatedTransport::startChannelServer(net::IReactor*, const char*,
                                                                         net::IChannelAcceptor*, const char*)
{
    throw net::InternalException("the gated transport serves no listening side", false);
}

} // namespace channeltest
