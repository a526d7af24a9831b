// The other RPC systems that bench_calls measures the project's calls against: each peer's server
// and its client run in processes of their own (forked by the benchmark), and both offer the
// benchmark's two operations. A peer is built only when its packages are present
// (scripts/install-bench-peers.sh); the build defines VELMO_BENCH_ICE and VELMO_BENCH_GRPC then.
#pragma once

#include <memory>
#include <string>
#include <vector>

// The client side of one peer, connected to its server. One thread at a time; both operations
// throw when the call fails.
class ICallClient
{
public:
    virtual ~ICallClient() = default;
    // A two-way call with no arguments and no results.
    virtual void ping() = 0;
    // A two-way call carrying the bytes, with no results.
    virtual void push(const std::vector<unsigned char>& data) = 0;
};

// A server serves the operations on loopback in the calling process, which must have no threads
// yet (a child forked for it): it writes the address its client takes, as one line, to the file
// descriptor ready, serves until a read of done ends, then stops. Throws when it cannot start.
// The client connects to that address; throws when it cannot.
#ifdef VELMO_BENCH_ICE
void serveIce(int ready, int done);
std::unique_ptr<ICallClient> connectIce(const std::string& address);
#endif
#ifdef VELMO_BENCH_GRPC
void serveGrpc(int ready, int done);
std::unique_ptr<ICallClient> connectGrpc(const std::string& address);
#endif

// Writes the line to ready and waits until a read of done ends. For the servers above.
void announceAndWait(int ready, int done, const std::string& address);
