// The plain-socket baseline of the benchmarks whose other side runs in another process: one
// blocking TCP connection over loopback to a child process that answers each request with as
// many bytes as the request asks for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

// Make it before the process starts its first thread: the peer is forked from it, and a child of
// a process with threads may find the allocator locked by one of them for good. One thread at a
// time. Both ends set TCP_NODELAY and keep the system's buffer sizes. The destructor closes the
// connection, on which the peer ends, and reaps the peer.
class PlainSocketPeer
{
public:
    // Throws std::runtime_error when the peer cannot be started or reached.
    PlainSocketPeer();
    ~PlainSocketPeer();
    PlainSocketPeer(const PlainSocketPeer&) = delete;
    PlainSocketPeer& operator=(const PlainSocketPeer&) = delete;

    // Sends a request carrying requestBytes bytes and reads the peer's answer of answerBytes bytes,
    // both at least 1. A request also carries a 16-byte header that tells the peer both sizes.
    // Throws std::runtime_error when the connection fails.
    void exchange(size_t requestBytes, size_t answerBytes);
    // The peer's process.
    pid_t process() const { return m_peer; }

private:
    // Closes the connection and waits for the peer to end; idempotent.
    void release();

    int m_socket;
    pid_t m_peer;
    std::vector<char> m_buffer; // what a request sends and an answer is read into, in slices
};
