// velmo_hold_client <port> [--sessions N] [--parallel P] [--resource NAME] [--encoding binary|json]
//
// Holds many model sessions open through one gateway at once, as many clients that stay connected
// would: each session looks up "Server" at tcp://<address>:<port>/<resource> and creates a session,
// then stays. One core carries them all; a core keeps one connection per address and resource, so
// session i connects to a loopback address of its own (127.0.0.1 on, skipping addresses that end
// in 0 or 255), and the gateway must listen on every loopback address (0.0.0.0, inside a network
// namespace of its own). N sessions are opened at start (default none), P at a time (default 16,
// which stays within the gateway's bound on starts in progress). Every 60 s each held session
// asks its server's version, as a client that stays would call now and then: a reactor closes a
// connection that stays silent for 5 minutes.
//
// Commands on standard input, one a line:
//   open K     opens K more sessions
//   stop       opens no further session (any time, also while opening)
//   probe R    R times, one more session while the others are held, with a core of its own:
//              timed from the lookup of "Server" until createSession has answered, then closed
//   call R     R times, 10 ms apart, the first held session asks its server's version: a small
//              call through the gateway's relay, timed from the call until its answer
//   (end)      closes every held session and ends
// Prints one "held ..." line after each opening, then "holding" when it reads commands again, and
// one "probe ..." or "call ..." line per such command. Exits 0 when every session it was asked for opened; 1
// otherwise; 2 for a bad command line.
#include "RAPI/rapi.h"
#include "RAPI/rapiStub.h"

#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"

#include "Common/SmartPtr.h"

#include "selftest/LoopbackAddress.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Common::SmartPtr;

struct Arguments
{
    int port = 0;
    int sessions = 0;
    int parallel = 16;
    std::string resource = "model";
    bool json = false;
};

bool parseArguments(int argc, char** argv, Arguments& arguments)
{
    if (argc < 2 || (arguments.port = std::atoi(argv[1])) <= 0 || arguments.port > 65535)
        return false;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--sessions")
            arguments.sessions = std::atoi(value.c_str());
        else if (name == "--parallel")
            arguments.parallel = std::atoi(value.c_str());
        else if (name == "--resource")
            arguments.resource = value;
        else if (name == "--encoding" && (value == "binary" || value == "json"))
            arguments.json = value == "json";
        else
            return false;
    }
    return argc % 2 == 0 && arguments.sessions >= 0 && arguments.parallel > 0;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))];
}

SmartPtr<ZERB::ICore> clientCore(const Arguments& arguments)
{
    const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    config->setInvocationTimeout(20000);
    config->setJSONAllowed(arguments.json);
    config->setBinaryAllowed(!arguments.json);
    return ZERB::ICore::createInstance(nullptr, config.get());
}

struct Session
{
    SmartPtr<RAPI::IServer> server;
    SmartPtr<RAPI::ISession> session;
};

// The sessions held; thread-safe.
class Held
{
public:
    void add(Session session)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_sessions.push_back(std::move(session));
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_sessions.size();
    }

    std::vector<Session> snapshot() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_sessions;
    }

    void clear()
    {
        std::vector<Session> released;
        std::lock_guard<std::mutex> hold(m_lock);
        released.swap(m_sessions);
    }

private:
    mutable std::mutex m_lock;
    std::vector<Session> m_sessions;
};

// Calls each held session's server every interval until destroyed.
class KeepAlive
{
public:
    KeepAlive(const Held& held, std::chrono::seconds interval)
        : m_thread([this, &held, interval] {
              std::unique_lock<std::mutex> hold(m_lock);
              while (!m_changed.wait_for(hold, interval, [this] { return m_stop; }))
              {
                  hold.unlock();
                  for (const Session& session : held.snapshot())
                      try
                      {
                          session.server->getVersion();
                      }
                      catch (const std::exception&)
                      {
                          // A lost session shows in the gateway's and the hosts' figures.
                      }
                  hold.lock();
              }
          })
    {
    }

    ~KeepAlive()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

// Looks up "Server" at uri through core and creates a session.
Session openSession(ZERB::ICore& core, const std::string& uri)
{
    Session opened;
    const SmartPtr<ZERB::IObjectRegister> registry(core.getRemoteObjectRegister(uri.c_str(), nullptr));
    opened.server = registry->lookupSingleton<RAPI::IServer>("Server");
    if (!opened.server)
        throw std::runtime_error("nothing published as \"Server\"");
    RAPI::Status status;
    opened.session = opened.server->createSession("1.0", nullptr, status);
    if (!opened.session || status.flags != 0)
        throw std::runtime_error("createSession failed" +
                                 (status.messages.empty() ? std::string() : ": " + status.messages[0].message));
    return opened;
}

// The lines of standard input, read on a thread of their own so that "stop" is seen while sessions
// are opened. Thread-safe.
class Commands
{
public:
    Commands()
        : m_reader([this] {
              std::string line;
              while (std::getline(std::cin, line))
              {
                  if (line == "stop")
                      m_stop = true;
                  std::lock_guard<std::mutex> hold(m_lock);
                  m_lines.push_back(line);
                  m_changed.notify_all();
              }
              m_stop = true;
              std::lock_guard<std::mutex> hold(m_lock);
              m_ended = true;
              m_changed.notify_all();
          })
    {
        // Standard input may stay open after the program has ended its work; the process's exit
        // ends the reader.
        m_reader.detach();
    }

    bool stopped() const { return m_stop; }

    // The next line; false once standard input has ended.
    bool next(std::string& line)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [this] { return m_ended || !m_lines.empty(); });
        if (m_lines.empty())
            return false;
        line = m_lines.front();
        m_lines.pop_front();
        return true;
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_ended = false;
    std::thread m_reader;
};

// The figures of one opening.
struct Opening
{
    std::vector<double> times;
    std::map<std::string, int> failures;
    double elapsedMs = 0;
};

// Opens count more sessions through core into held, arguments.parallel at a time, until commands
// says stop; the sessions' addresses follow those of the sessions held already.
Opening openSessions(ZERB::ICore& core, const Arguments& arguments, int count, const Commands& commands, Held& held)
{
    Opening opening;
    std::mutex lock;
    const int first = static_cast<int>(held.size());
    std::atomic<int> nextIndex{first};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < std::min(arguments.parallel, count); ++t)
        threads.emplace_back([&] {
            for (int index = nextIndex++; index < first + count && !commands.stopped(); index = nextIndex++)
            {
                const std::string uri = "tcp://" + selftest::loopbackAddress(index) + ":" +
                                        std::to_string(arguments.port) + "/" + arguments.resource;
                const Clock::time_point begin = Clock::now();
                try
                {
                    Session session = openSession(core, uri);
                    const double ms = millisecondsSince(begin);
                    held.add(std::move(session));
                    std::lock_guard<std::mutex> hold(lock);
                    opening.times.push_back(ms);
                }
                catch (const std::exception& e)
                {
                    std::lock_guard<std::mutex> hold(lock);
                    ++opening.failures[e.what()];
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    opening.elapsedMs = millisecondsSince(start);
    return opening;
}

// Prints what an opening of count sessions did and how many are held now; false when not all of
// them opened.
bool report(const Opening& opening, int count, const Held& held)
{
    int failed = 0;
    for (const auto& failure : opening.failures)
        failed += failure.second;
    std::printf("held %zu, opened %zu of %d, failed %d, in %.1f s; per session p50 %.1f ms, p99 %.1f ms, "
                "max %.1f ms\n",
                held.size(), opening.times.size(), count, failed, opening.elapsedMs / 1000,
                percentile(opening.times, 0.5), percentile(opening.times, 0.99),
                opening.times.empty() ? 0.0 : *std::max_element(opening.times.begin(), opening.times.end()));
    for (const auto& failure : opening.failures)
        std::printf("failed %d times: %s\n", failure.second, failure.first.c_str());
    std::printf("holding\n");
    std::fflush(stdout);
    return static_cast<int>(opening.times.size()) == count;
}

// rounds sessions, one after another, each through a core of its own; prints their figures.
void probe(const Arguments& arguments, int rounds)
{
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(arguments.port) + "/" + arguments.resource;
    std::vector<double> times;
    int failed = 0;
    std::string lastFailure;
    for (int round = 0; round < rounds; ++round)
    {
        const SmartPtr<ZERB::ICore> core = clientCore(arguments);
        try
        {
            const Clock::time_point begin = Clock::now();
            Session session = openSession(*core, uri);
            times.push_back(millisecondsSince(begin));
            RAPI::Status status;
            session.session->close(status);
        }
        catch (const std::exception& e)
        {
            ++failed;
            lastFailure = e.what();
        }
        core->shutdown(false);
    }
    std::printf("probe %d: ok %zu, failed %d, p50 %.1f ms, p99 %.1f ms, max %.1f ms%s%s\n", rounds, times.size(),
                failed, percentile(times, 0.5), percentile(times, 0.99),
                times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()),
                lastFailure.empty() ? "" : "; last failure: ", lastFailure.c_str());
    std::fflush(stdout);
}

// rounds calls of the first held session, 10 ms apart; prints their figures.
void call(const Held& held, int rounds)
{
    const std::vector<Session> sessions = held.snapshot();
    std::vector<double> times;
    int failed = 0;
    for (int round = 0; round < rounds && !sessions.empty(); ++round)
    {
        try
        {
            const Clock::time_point begin = Clock::now();
            sessions.front().server->getVersion();
            times.push_back(millisecondsSince(begin));
        }
        catch (const std::exception&)
        {
            ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("call %d: ok %zu, failed %d, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", rounds, times.size(), failed,
                percentile(times, 0.5), percentile(times, 0.99),
                times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Arguments arguments;
    if (!parseArguments(argc, argv, arguments))
    {
        std::cerr << "usage: velmo_hold_client <port> [--sessions N] [--parallel P] [--resource NAME] "
                     "[--encoding binary|json]\n";
        return 2;
    }
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getFatal());

    Commands commands;
    const SmartPtr<ZERB::ICore> core = clientCore(arguments);
    Held held;
    bool all = report(openSessions(*core, arguments, arguments.sessions, commands, held), arguments.sessions, held);
    std::string line;
    std::unique_ptr<KeepAlive> keepAlive(new KeepAlive(held, std::chrono::seconds(60)));
    while (commands.next(line))
        if (line.rfind("probe ", 0) == 0)
            probe(arguments, std::max(1, std::atoi(line.c_str() + 6)));
        else if (line.rfind("call ", 0) == 0)
            call(held, std::max(1, std::atoi(line.c_str() + 5)));
        else if (line.rfind("open ", 0) == 0)
        {
            const int count = std::max(0, std::atoi(line.c_str() + 5));
            all = report(openSessions(*core, arguments, count, commands, held), count, held) && all;
        }

    // The hosts see their clients leave when the core closes the connections.
    keepAlive.reset();
    held.clear();
    core->shutdown(false);
    std::printf("released\n");
    std::fflush(stdout);
    return all ? 0 : 1;
}
