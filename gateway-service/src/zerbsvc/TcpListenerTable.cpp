#include "zerbsvc/TcpListenerTable.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zerbsvc {

namespace {

// The kernel's state number of a listening socket.
constexpr unsigned kListen = 0x0A;

std::runtime_error malformed(size_t line)
{
    return std::runtime_error("TCP table line " + std::to_string(line) + " is malformed");
}

// Exactly digits hex digits from text; false on anything else.
bool readHex(const std::string& text, size_t digits, uint64_t& value)
{
    if (text.size() != digits)
        return false;
    value = 0;
    for (const char c : text)
    {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        value = value << 4 | digit;
    }
    return true;
}

bool readDecimal(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// "<address>:<port>". The kernel prints the address as 32-bit words of its own byte order, so
// each word's value put back in memory as it is gives the address's bytes.
bool readEndpoint(const std::string& text, bool v6, TcpListenerTable::Listener& out)
{
    const size_t words = v6 ? 4 : 1;
    const size_t colon = text.find(':');
    if (colon != words * 8)
        return false;
    for (size_t i = 0; i < words; ++i)
    {
        uint64_t word;
        if (!readHex(text.substr(i * 8, 8), 8, word))
            return false;
        const uint32_t host = static_cast<uint32_t>(word);
        std::memcpy(out.address.data() + i * 4, &host, 4);
    }
    uint64_t port;
    if (!readHex(text.substr(colon + 1), 4, port))
        return false;
    out.port = static_cast<uint16_t>(port);
    out.v6 = v6;
    return true;
}

std::vector<TcpListenerTable::Listener> readTable(const char* path, bool v6)
{
    std::ifstream file(path);
    if (!file.is_open())
    {
        if (errno == ENOENT)
            return {};
        throw std::runtime_error(std::string("cannot read ") + path + ": " + std::strerror(errno));
    }
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad())
        throw std::runtime_error(std::string("cannot read ") + path);
    return TcpListenerTable::parse(content.str(), v6);
}

} // namespace

std::vector<TcpListenerTable::Listener> TcpListenerTable::parse(const std::string& text, bool v6)
{
    std::vector<Listener> listeners;
    std::istringstream lines(text);
    std::string line;
    // The heading names the columns.
    std::getline(lines, line);
    size_t number = 1;
    while (std::getline(lines, line))
    {
        ++number;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot))
            continue; // an empty line
        if (!(fields >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            throw malformed(number);
        Listener listener;
        uint64_t stateValue;
        Listener peer;
        if (!readEndpoint(local, v6, listener) || !readEndpoint(remote, v6, peer) ||
            !readHex(state, 2, stateValue) || !readDecimal(inode, listener.inode))
            throw malformed(number);
        if (stateValue == kListen)
            listeners.push_back(listener);
    }
    return listeners;
}

std::vector<uint64_t> TcpListenerTable::reachedFromLoopback(const std::vector<Listener>& listeners, uint16_t port)
{
    static const std::array<uint8_t, 4> loopback4 = {127, 0, 0, 1};
    static const std::array<uint8_t, 4> any4 = {0, 0, 0, 0};
    static const std::array<uint8_t, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const std::array<uint8_t, 16> any6 = {};

    std::vector<uint64_t> inodes;
    for (const Listener& listener : listeners)
    {
        if (listener.port != port)
            continue;
        const uint8_t* address = listener.address.data();
        bool reached;
        if (!listener.v6)
            reached = std::memcmp(address, loopback4.data(), 4) == 0 || std::memcmp(address, any4.data(), 4) == 0;
        else
            reached = std::memcmp(address, any6.data(), 16) == 0 ||
                      (std::memcmp(address, mappedPrefix.data(), 12) == 0 &&
                       (std::memcmp(address + 12, loopback4.data(), 4) == 0 ||
                        std::memcmp(address + 12, any4.data(), 4) == 0));
        if (reached)
            inodes.push_back(listener.inode);
    }
    return inodes;
}

std::vector<TcpListenerTable::Listener> TcpListenerTable::readSystemTables()
{
    std::vector<Listener> listeners = readTable("/proc/net/tcp", false);
    const std::vector<Listener> v6 = readTable("/proc/net/tcp6", true);
    listeners.insert(listeners.end(), v6.begin(), v6.end());
    return listeners;
}

} // namespace zerbsvc
