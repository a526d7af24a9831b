// Two-way calls between two processes over loopback in the binary encoding, next to a plain
// blocking-socket ping-pong between two processes in the same run: the round-trip latency of a call
// with no arguments (median and 99th percentile) and the throughput of a call carrying 1 MiB of
// bytes, printed with the ratios call / raw.
//
//   bench_calls [--rounds=<small calls>] [--large-rounds=<1 MiB calls>] [--socket-buffers=<bytes>]
//
// --socket-buffers sets the cores' "SocketBufferSize" (0: the system sizes the buffers); without it
// both cores keep the default.
#include "PlainSocketPeer.h"

#include "Common/SmartPtr.h"
#include "ZERB/ICore.h"
#include "ZERB/IConfig.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/IObjectRegistrar.h"
#include "callbench/CallBenchSkel.h"
#include "callbench/CallBenchStub.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const size_t kLarge = 1 << 20;

class BenchServant : public callbench::CallBenchSkeleton
{
public:
    void ping() override {}
    void push(std::vector<unsigned char> const&) override {}
};

struct Figures
{
    double medianUs;
    double p99Us;
    double largeMBps;
};

Figures summarise(std::vector<double>& smallUs, double largeSeconds, size_t largeRounds)
{
    std::sort(smallUs.begin(), smallUs.end());
    return Figures{smallUs[smallUs.size() / 2], smallUs[smallUs.size() * 99 / 100],
                   double(kLarge) * largeRounds / largeSeconds / 1e6};
}

// The raw side: a peer process that answers each 1-byte ping with a byte, and each 1 MiB block with
// a byte.
Figures runRaw(size_t rounds, size_t largeRounds)
{
    PlainSocketPeer peer;
    std::vector<double> smallUs;
    for (size_t i = 0; i < rounds; ++i)
    {
        const auto start = Clock::now();
        peer.exchange(1, 1);
        smallUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const auto start = Clock::now();
    for (size_t i = 0; i < largeRounds; ++i)
        peer.exchange(kLarge, 1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summarise(smallUs, seconds, largeRounds);
}

// "SocketBufferSize" of both cores; negative: the default.
int g_socketBuffers = -1;

Common::SmartPtr<ZERB::ICore> makeCore()
{
    const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    config->setJSONAllowed(false);
    if (g_socketBuffers >= 0)
        config->setSocketBufferSize(g_socketBuffers);
    return ZERB::ICore::createInstance(nullptr, config.get());
}

// The call side: a child process serves the object; this process looks it up and calls it.
Figures runCalls(size_t rounds, size_t largeRounds)
{
    int pipeFds[2];
    int donePipe[2];
    if (::pipe(pipeFds) != 0 || ::pipe(donePipe) != 0)
        throw std::runtime_error("cannot make pipes");
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(pipeFds[0]);
        ::close(donePipe[1]);
        const Common::SmartPtr<ZERB::ICore> core = makeCore();
        const Common::SmartPtr<BenchServant> servant(new BenchServant);
        core->activate(servant.get(), __FILE__, __LINE__);
        core->getObjectRegistrar()->registerObject("Bench", servant.get());
        std::string uri = core->startListenService("tcp://127.0.0.1/", nullptr)->getLocalURI();
        uri += '\n';
        if (::write(pipeFds[1], uri.data(), uri.size()) != ssize_t(uri.size()))
            ::_exit(1);
        char byte;
        const ssize_t ignored = ::read(donePipe[0], &byte, 1); // until the parent is done
        (void)ignored;
        core->deactivate(servant.get());
        core->shutdown(false);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    ::close(donePipe[0]);
    std::string uri;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        uri += c;
    ::close(pipeFds[0]);

    Figures figures{};
    {
        const Common::SmartPtr<ZERB::ICore> core = makeCore();
        {
            const Common::SmartPtr<ZERB::IObjectRegister> registry(core->getRemoteObjectRegister(uri.c_str(), nullptr));
            const Common::SmartPtr<callbench::ICallBench> bench(registry->lookupSingleton<callbench::ICallBench>("Bench"));
            for (int i = 0; i < 100; ++i)
                bench->ping();
            std::vector<double> smallUs;
            for (size_t i = 0; i < rounds; ++i)
            {
                const auto start = Clock::now();
                bench->ping();
                smallUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            const std::vector<unsigned char> block(kLarge, 'x');
            bench->push(block);
            const auto start = Clock::now();
            for (size_t i = 0; i < largeRounds; ++i)
                bench->push(block);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            figures = summarise(smallUs, seconds, largeRounds);
        }
        core->shutdown(false);
    }
    ::close(donePipe[1]);
    ::waitpid(child, nullptr, 0);
    return figures;
}

size_t option(int argc, char** argv, const char* name, size_t fallback)
{
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return std::strtoul(argv[i] + prefix.size(), nullptr, 10);
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    log4cxx::BasicConfigurator::configure();
    log4cxx::LogManager::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    const size_t rounds = option(argc, argv, "rounds", 20000);
    const size_t largeRounds = option(argc, argv, "large-rounds", 200);
    g_socketBuffers = static_cast<int>(option(argc, argv, "socket-buffers", size_t(-1)));

    const Figures raw = runRaw(rounds, largeRounds);
    const Figures call = runCalls(rounds, largeRounds);
    std::printf("%-28s %12s %12s %14s\n", "two processes, loopback", "median us", "p99 us", "1 MiB MB/s");
    std::printf("%-28s %12.1f %12.1f %14.1f\n", "raw socket ping-pong", raw.medianUs, raw.p99Us, raw.largeMBps);
    std::printf("%-28s %12.1f %12.1f %14.1f\n", "two-way call, binary", call.medianUs, call.p99Us, call.largeMBps);
    std::printf("ratio small call / raw round trip (median): %.2f (p99: %.2f)\n", call.medianUs / raw.medianUs,
                call.p99Us / raw.p99Us);
    std::printf("ratio 1 MiB call / raw throughput: %.2f\n", call.largeMBps / raw.largeMBps);
    return 0;
}
