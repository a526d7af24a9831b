#include "zerbsvc/TcpListenerTable.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zerbsvc {

namespace {

// Large enough for any one datagram of a dump: the kernel sizes them to at most a page or 32 KiB.
constexpr size_t kAnswerBuffer = 65536;

// error is a positive errno value, or 0 when there is none to report; the text then ends with
// what.
std::runtime_error failure(const char* what, int error)
{
    return std::runtime_error(std::string("cannot ask the kernel for TCP listeners: ") + what +
                              (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
}

// Owns the descriptor, so it is closed on a throw too. Not copyable: a second owner would close
// the same number again, by then perhaps another file's.
class NetlinkSocket
{
public:
    NetlinkSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG))
    {
        // A constructor that throws gets no destructor call, so close is not reached with -1.
        if (m_fd < 0)
            throw failure("socket", errno);
    }
    ~NetlinkSocket() { ::close(m_fd); }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return m_fd; }

private:
    const int m_fd;
};

// Asks for the listeners of one family on port.
void sendRequest(const NetlinkSocket& socket, uint8_t family, uint16_t port)
{
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    // The header and the request go out as one block, and the length counts both.
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // readAnswers compares this number with the family it was given and skips messages that carry
    // another.
    message.header.nlmsg_seq = family;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // A bit mask with one bit per TCP state: TCP_LISTEN is 10, so this is 0x400.
    message.request.idiag_states = 1U << TCP_LISTEN;
    // A listener's local port; the kernel compares it before anything else of a socket is read.
    message.request.id.idiag_sport = htons(port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = ::sendto(socket.fd(), &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof(kernel));
    while (sent < 0 && errno == EINTR);
    // errno means something only after a negative result; a short count is reported without it.
    if (sent != static_cast<ssize_t>(sizeof(message)))
        throw failure("send", sent < 0 ? errno : 0);
}

// Reads the answers to the request of family until the dump is done, appending its listeners.
void readAnswers(const NetlinkSocket& socket, uint8_t family, std::vector<char>& buffer,
                 std::vector<TcpListenerTable::Listener>& listeners)
{
    // A dump may span several datagrams, so reading goes on until its end message or an error.
    // Returning earlier would leave answers of this family queued for the next reader.
    for (;;)
    {
        iovec part = {buffer.data(), buffer.size()};
        msghdr received{};
        received.msg_iov = &part;
        received.msg_iovlen = 1;
        const ssize_t length = ::recvmsg(socket.fd(), &received, 0);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0)
            throw failure("receive", errno);
        // The kernel drops what did not fit the buffer, so going on would lose listeners
        // unnoticed.
        if (received.msg_flags & MSG_TRUNC)
            throw failure("an answer longer than expected", 0);
        // NLMSG_NEXT lowers left by the aligned length of the message it steps over; what remains
        // after the loop belongs to no whole message.
        int left = static_cast<int>(length);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left))
        {
            if (header->nlmsg_seq != family)
                continue; // not an answer to this request
            if (header->nlmsg_type == NLMSG_DONE)
            {
                // A dump that failed on the way says so in its end.
                int error = 0;
                // The length is checked before the copy; an end message without a status leaves
                // error at 0, a dump that went well.
                if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(error)))
                    std::memcpy(&error, NLMSG_DATA(header), sizeof(error));
                // Netlink gives errors as negated errno values: -13 is turned back into 13
                // (EACCES) for strerror.
                if (error < 0)
                    throw failure("a dump that failed", -error);
                return;
            }
            if (header->nlmsg_type == NLMSG_ERROR)
            {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    throw failure("a short error answer", 0);
                const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
                // The kernel knows no such family: no IPv6 here.
                if (error == ENOENT && family == AF_INET6)
                    return;
                throw failure("an error answer", error);
            }
            // The length must be checked before the cast below, or the fields read could lie
            // beyond the message.
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                throw failure("an answer of an unexpected form", 0);
            const inet_diag_msg* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (socketInfo->idiag_family != family || socketInfo->idiag_state != TCP_LISTEN)
                throw failure("an answer for another kind of socket", 0);
            TcpListenerTable::Listener listener;
            listener.v6 = family == AF_INET6;
            // An IPv4 address takes the first 4 bytes, and the other 12 keep the zeros they were
            // initialised with.
            std::memcpy(listener.address.data(), socketInfo->id.idiag_src, listener.v6 ? 16 : 4);
            listener.port = ntohs(socketInfo->id.idiag_sport);
            listener.inode = socketInfo->idiag_inode;
            listeners.push_back(listener);
        }
        // Only a positive rest is an error: stepping over a last message without padding can take
        // left below zero.
        if (left > 0)
            throw failure("an answer cut short", 0);
    }
}

} // namespace

// IPv4 listeners come first in the result. If the IPv6 request fails, the IPv4 listeners already
// read are given up with it.
std::vector<TcpListenerTable::Listener> TcpListenerTable::listenersOn(uint16_t port)
{
    const NetlinkSocket socket;
    std::vector<char> buffer(kAnswerBuffer);
    std::vector<Listener> listeners;
    for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)})
    {
        sendRequest(socket, family, port);
        readAnswers(socket, family, buffer, listeners);
    }
    return listeners;
}

// Compares raw address bytes, so no text is parsed. Several sockets listening on one address each
// add their inode, and the result is empty when none is reached.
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
            reached =
                std::memcmp(address, any6.data(), 16) == 0 || (std::memcmp(address, mappedPrefix.data(), 12) == 0 &&
                                                               (std::memcmp(address + 12, loopback4.data(), 4) == 0 ||
                                                                std::memcmp(address + 12, any4.data(), 4) == 0));
        if (reached)
            inodes.push_back(listener.inode);
    }
    return inodes;
}

} // namespace zerbsvc
