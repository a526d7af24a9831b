#include "zerbsvc/CreateProcessAction.h"

#include "zerbsvc/ChainedVariableMap.h"
#include "zerbsvc/EnvVariableMap.h"
#include "zerbsvc/ListenerOwnership.h"
#include "zerbsvc/ProcessStartInfo.h"
#include "zerbsvc/URI.h"
#include "zerbsvc/VariableMap.h"
#include "zerbsvc/VariableReplacer.h"

#include "ZERB/IResolveResult.h"
#include "ZERB/IResolveTask.h"
#include "ZERB/ISessionStart.h"
#include "net/IChannel.h"
#include "net/LogThrottle.h"
#include "net/Redaction.h"
#include "Json/Value.h"

#include "Common/ChildProcess.h"
#include "Common/Logging.h"
#include "Common/ProcessFactory.h"
#include "Common/Redaction.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"

#include <boost/filesystem.hpp>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace zerbsvc {

namespace {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.CreateProcessAction")
// The start guard's own news (the end of a guard, and who guards now): the guard writes them, not a
// start.
COMMON_DEFINE_LOGGER(startGuardLogger, "Common.StartGuard")

// The texts clients get; what went wrong in detail is logged only.
const char* const kCannotCreate = "Unable to create process";
const char* const kCannotConnect = "Unable to connect to process";
const char* const kNotAvailable = "resource not available";

// Probing: the first probe at once, then one after each pause, until the window of the program's
// own time since the start (StartTiming) has passed. A pause is an eighth of the time since the
// start, at least the shortest and at most the longest: a program that listens is found within an
// eighth of its start time after it listens (5 ms for one that listens within 40 ms), and one that
// never listens costs a few dozen connects to loopback in its first second and 20 a second after
// that, at most some 330 over the 15 s ceiling.
constexpr int kShortestProbePauseMs = 5;
constexpr int kLongestProbePauseMs = 50;
constexpr int64_t kProbePauseShareOfStart = 8;
// How long processIsListening's connect may wait for a listener that does not take it (the probes
// of a start never wait).
constexpr int kProbeConnectTimeoutMs = 1000;
// How long a killed program may take to be reaped before the answer goes out anyway.
constexpr int kReapTimeoutMs = 5000;
// A start with less of its request's time left would end in the deadline's answer anyway, after
// the program had been started for nothing.
constexpr int64_t kLeastTimeToStartMs = 1000;

class Socket
{
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    const int m_fd;
};

void warnOfRefusedKill(int pid)
{
    TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                          "the system refused to kill process "
                              << pid << " (it may have changed its user): it runs on until it ends by itself, "
                              << "and what is left of its group then ends with it");
}

// Kills and reaps the started program, and everything it started, unless it was handed over to
// the client. It is held (ProcessFactory::startHeld), before and after the hand-over: it leads a
// process group of its own, which ends with it and with the gateway, however the gateway ends.
class StartedProgram
{
public:
    explicit StartedProgram(Common::SmartPtr<Common::ChildProcess> child) : m_child(std::move(child)) {}
    ~StartedProgram()
    {
        if (!m_child)
            return;
        const int pid = m_child->pid();
        switch (m_child->killAndReap(kReapTimeoutMs))
        {
        case Common::ChildProcess::Killed::Ended:
            break;
        case Common::ChildProcess::Killed::Running:
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                  "process " << pid << " did not end within " << kReapTimeoutMs
                                             << " ms of being killed");
            break;
        case Common::ChildProcess::Killed::Refused:
            // Waiting would hold a start's thread, or a stop, for as long as the program runs.
            warnOfRefusedKill(pid);
            break;
        }
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    const Common::ChildProcess& child() const { return *m_child; }
    // From now on the program lives as long as its client's session (its group still ends with it),
    // unless that session never reaches the client (SessionProgram).
    Common::SmartPtr<Common::ChildProcess> handOver() { return std::exchange(m_child, nullptr); }
    // Kills the program without waiting for it to be reaped (which the destructor still does).
    void kill() { m_child->killAndReap(0); }

private:
    Common::SmartPtr<Common::ChildProcess> m_child;
};

// A program handed over to the core's relay while its session has not reached the client yet:
// should it never (the client ends or goes first, its request is answered at its deadline first, or
// the gateway stops), the program and its group end at once, as a start that is given up does.
class SessionProgram final : public ZERB::ISessionStart
{
public:
    SessionProgram(Common::SmartPtr<Common::ChildProcess> child, std::string name, uint16_t port)
        : m_child(std::move(child)), m_name(std::move(name)), m_port(port)
    {
    }

    void endUndelivered(bool deadlinePassed) override
    {
        LOG4CXX_INFO(logger(),
                     (deadlinePassed ? "the request's deadline has passed before its session began; ending '"
                                     : "the client has gone or ended its sending before its session began; ending '")
                         << m_name << "' on port " << m_port);
        if (m_child->killAndReap(0) == Common::ChildProcess::Killed::Refused)
            warnOfRefusedKill(m_child->pid());
    }

private:
    const Common::SmartPtr<Common::ChildProcess> m_child;
    const std::string m_name;
    const uint16_t m_port;
};

// A socket bound to uri's first address with SO_REUSEADDR and close-on-exec, never listening; uri
// becomes its local address (numeric host). -1, uri unchanged, when none could be made or bound.
int bindReusable(URI& uri)
{
    URI::SocketAddress addresses;
    uri.ToSockAddress(addresses, false);
    const addrinfo* first = addresses.first();
    const int fd = ::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC, first->ai_protocol);
    if (fd < 0)
        return -1;
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd, first->ai_addr, first->ai_addrlen) != 0)
    {
        ::close(fd);
        return -1;
    }
    uri = URI::FromSocketLocal(fd, true);
    return fd;
}

// A free port kept for the program until it listens there. The socket stays bound and never
// listens: the system gives its port to no other bind (port 0 included) and to no connect's own
// end, but a program that binds it with SO_REUSEADDR as well may bind it and listen. Closed by
// release or when this goes.
class PortReservation
{
public:
    // uri's port becomes the reserved one; it stays 0 when none could be had.
    explicit PortReservation(URI& uri) : m_fd(bindReusable(uri)) {}
    ~PortReservation() { release(); }
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;

    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

std::runtime_error optionError(const std::string& member, const std::string& where, const char* reason)
{
    return std::runtime_error("'" + member + "'" + where + " : " + reason);
}

std::string indexed(unsigned long index)
{
    return "[" + std::to_string(index) + "]";
}

bool ownsItsPort(const Common::ChildProcess& child, uint16_t port)
{
    try
    {
        return ListenerOwnership::ownsLoopbackListeners(child, port);
    }
    catch (const std::exception& e)
    {
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                              "cannot check who listens on port " << port << ": " << e.what());
        return false;
    }
}

// What a reference may name before any request fills it: the configuration's variables (may be
// null), then the environment.
Common::SmartPtr<IVariableMap> knownWithoutRequest(IVariableMap* variables)
{
    const Common::SmartPtr<IVariableMap> environment(new EnvVariableMap());
    if (!variables)
        return environment;
    return Common::SmartPtr<IVariableMap>(new ChainedVariableMap(variables, environment.get()));
}

// Whether text refers to no value that only a request gives; then filled is text with variables
// (the configuration's, may be null) and the environment put in.
bool filledBeforeRequest(const std::string& text, IVariableMap* variables, std::string& filled)
{
    const Common::SmartPtr<IVariableMap> known = knownWithoutRequest(variables);
    const VariableReplacer replacer;
    std::string value;
    for (const std::string& name : replacer.references(text))
    {
        if (!known->lookup(name.c_str(), value))
            return false;
    }
    filled = text;
    replacer.replaceAll(filled, *known);
    return true;
}

// The arguments after the program as a log line shows them: masked as the program's command line
// (net::maskArguments), each escaped and quoted ("'--listenuri' 'tcp://127.0.0.1:7400' '--dbpass' '***'"). The
// address and port the gateway picked for the program are its own, public wherever they stand.
std::string shownArguments(ProcessStartInfo& info, const URI& listen)
{
    std::vector<std::string> arguments;
    for (size_t i = 1; i < info.getNumberOfArguments(); ++i)
        arguments.emplace_back(info.getArgument(i));
    const std::string port = std::to_string(listen.getPort());
    const std::vector<std::string> filled = {listen.getHost(), port, listen.getHost() + ":" + port};
    std::string shown;
    for (const std::string& argument : net::maskArguments(info.getArgument(0), arguments, filled))
        shown += (shown.empty() ? "'" : " '") + Common::Redaction::escapeForLog(argument) + "'";
    return shown;
}

} // namespace

CreateProcessAction::CreateProcessAction(const StartTiming& timing) : m_timing(timing)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

CreateProcessAction::~CreateProcessAction()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

ActionType CreateProcessAction::getType() const
{
    return ActionTypeCreateProcess;
}

void CreateProcessAction::load(const Json::Value& options)
{
    if (options.isMember("Arguments"))
    {
        const Json::Value& arguments = options["Arguments"];
        if (!arguments.isArray())
            throw optionError("Arguments", "", "should be an array of strings");
        for (unsigned long i = 0; i < arguments.size(); ++i)
        {
            if (!arguments[i].isString())
                throw optionError("Arguments", indexed(i), "should be a string");
            m_arguments.push_back(arguments[i].asString());
        }
    }
    if (options.isMember("Environment"))
    {
        const Json::Value& environment = options["Environment"];
        if (!environment.isArray())
            throw optionError("Environment", "", "should be an array of key-value pairs");
        for (unsigned long i = 0; i < environment.size(); ++i)
        {
            const Json::Value& pair = environment[i];
            if (!pair.isArray())
                throw optionError("Environment", indexed(i), "should be an key-value pair");
            if (pair.size() != 2)
                throw optionError("Environment", indexed(i), "should contain a string array of exactly size 2");
            if (!pair[0].isString())
                throw optionError("Environment", indexed(i) + "[0]", "should be a string");
            if (!pair[1].isString())
                throw optionError("Environment", indexed(i) + "[1]", "should be a string");
            m_environment.emplace_back(pair[0].asString(), pair[1].asString());
        }
    }
    if (options.isMember("Requires"))
    {
        if (!options["Requires"].isString())
            throw optionError("Requires", "", "should be a string");
        m_requires = options["Requires"].asString();
    }
}

void CreateProcessAction::prepareStarts(const std::string& ruleLabel)
{
    try
    {
        Common::ProcessFactory::checkHeldStarts();
    }
    catch (const std::runtime_error& refused)
    {
        throw std::runtime_error(
            ruleLabel + " starts programs, which this system does not let the gateway follow: " + refused.what());
    }
    Common::ProcessFactory::setNotice([](const std::string& line) {
        try
        {
            LOG4CXX_WARN(startGuardLogger(), line);
        }
        catch (...)
        {
        }
    });
}

void CreateProcessAction::warnOfUnstartableProgram(const std::string& ruleLabel, IVariableMap* variables) const
{
    if (m_arguments.empty())
    {
        LOG4CXX_WARN(logger(), ruleLabel << " names no program in \"Arguments\": every request it matches is refused");
        return;
    }
    std::string program;
    if (!filledBeforeRequest(m_arguments[0], variables, program))
        return;
    struct stat status;
    std::string problem;
    if (::stat(program.c_str(), &status) != 0 || ::access(program.c_str(), X_OK) != 0)
        problem = std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        problem = "not a regular file";
    if (!problem.empty())
        LOG4CXX_WARN(logger(), ruleLabel << ": the program '" << program << "' cannot be started (" << problem
                                         << "): every request it matches is refused");
}

std::pair<std::string, std::string> CreateProcessAction::startedFiles(IVariableMap* variables) const
{
    // Left empty where a request fills the text in.
    std::pair<std::string, std::string> files;
    if (!m_arguments.empty())
        filledBeforeRequest(m_arguments[0], variables, files.first);
    filledBeforeRequest(m_requires, variables, files.second);
    return files;
}

void CreateProcessAction::warnOfUnpassedEnvironment(const std::string& ruleLabel, IVariableMap* variables) const
{
    // What every request puts in: the address and port are the gateway's, always of this form, and
    // a name takes no named group.
    const Common::SmartPtr<VariableMap> own(new VariableMap());
    own->set("ListenAddress", "127.0.0.1");
    own->set("ListenPort", "1");
    const Common::SmartPtr<IVariableMap> others = knownWithoutRequest(variables);
    const Common::SmartPtr<ChainedVariableMap> known(new ChainedVariableMap(own.get(), others.get()));
    const VariableReplacer replacer;
    for (const auto& variable : m_environment)
    {
        std::string name = variable.first;
        replacer.replaceAll(name, *known);
        bool passedOn = true;
        const std::string reason = ProcessStartInfo::troubleWithName(name, passedOn);
        if (reason.empty())
            continue;
        const std::string shown = "'" + Common::Redaction::escapeForLog(variable.first) + "'" +
                                  (name == variable.first ? "" : " ('" + Common::Redaction::escapeForLog(name) + "')");
        LOG4CXX_WARN(logger(), ruleLabel << ": the environment variable " << shown
                                         << (passedOn ? " is passed on to the program, but "
                                                      : " is not passed on to the program: ")
                                         << reason);
    }
}

void CreateProcessAction::warnOfUndefinedVariables(const std::string& ruleLabel, IVariableMap* variables,
                                                   const std::function<bool(const std::string&)>& isNamedGroup) const
{
    const Common::SmartPtr<IVariableMap> known = knownWithoutRequest(variables);
    std::vector<std::string> texts = getCaptureCheckedTexts();
    for (const auto& text : getCaptureFreeTexts())
        texts.push_back(text.second);
    const VariableReplacer replacer;
    std::vector<std::string> warned;
    for (const std::string& text : texts)
    {
        for (const std::string& name : replacer.references(text))
        {
            std::string value;
            if (name == "ListenAddress" || name == "ListenPort" || isNamedGroup(name) ||
                known->lookup(name.c_str(), value) || std::find(warned.begin(), warned.end(), name) != warned.end())
                continue;
            warned.push_back(name);
            // The environment is reached through a prefix only, which a name set there most likely lacks.
            if (known->lookup(("env." + name).c_str(), value))
                LOG4CXX_WARN(logger(), ruleLabel << ": the variable '${" << name
                                                 << "}' is no named group of the rule and no gateway variable: every "
                                                    "request replaces it by nothing (the environment variable "
                                                 << name << " is written '${env." << name << "}')");
            else
                LOG4CXX_WARN(logger(), ruleLabel << ": the variable '${" << name
                                                 << "}' is no named group of the rule, no gateway variable and no "
                                                    "environment variable: every request replaces it by nothing");
        }
    }
}

std::vector<std::pair<std::string, std::string>> CreateProcessAction::getCaptureFreeTexts() const
{
    std::vector<std::pair<std::string, std::string>> texts;
    if (!m_arguments.empty())
        texts.emplace_back("argument 0", m_arguments[0]);
    for (size_t i = 0; i < m_environment.size(); ++i)
        texts.emplace_back("the name of environment variable " + std::to_string(i), m_environment[i].first);
    return texts;
}

std::vector<std::string> CreateProcessAction::getCaptureCheckedTexts() const
{
    std::vector<std::string> texts(m_arguments.begin(), m_arguments.end());
    for (const auto& variable : m_environment)
        texts.push_back(variable.second);
    texts.push_back(m_requires);
    return texts;
}

void CreateProcessAction::getNewListenPort(URI& uri)
{
    const Socket socket(bindReusable(uri));
}

namespace {

enum class Connect
{
    Made,    // to another socket than itself
    Refused, // or failed, or met itself
    UnderWay
};

// The answer to a connect under way on socket, waiting at most waitMs for it.
Connect connectAnswer(int socket, int waitMs)
{
    pollfd writable = {socket, POLLOUT, 0};
    if (::poll(&writable, 1, waitMs) != 1)
        return Connect::UnderWay;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return Connect::Refused;
    return CreateProcessAction::connectedToItself(socket) ? Connect::Refused : Connect::Made;
}

// Connects a new non-blocking socket to address and waits at most waitMs for the answer; the
// socket is left in socket (-1 when none could be made) for the caller to close.
Connect connectTo(const addrinfo& address, int waitMs, int& socket)
{
    socket = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (socket < 0)
        return Connect::Refused;
    if (::connect(socket, address.ai_addr, address.ai_addrlen) == 0)
        return CreateProcessAction::connectedToItself(socket) ? Connect::Refused : Connect::Made;
    if (errno != EINPROGRESS)
        return Connect::Refused;
    return connectAnswer(socket, waitMs);
}

} // namespace

bool CreateProcessAction::processIsListening(const URI& uri)
{
    URI::SocketAddress addresses;
    uri.ToSockAddress(addresses, false);
    for (const addrinfo* address = addresses.first(); address; address = address->ai_next)
    {
        int fd = -1;
        const Connect connected = connectTo(*address, kProbeConnectTimeoutMs, fd);
        const Socket socket(fd);
        if (connected == Connect::Made)
            return true;
    }
    return false;
}

int64_t CreateProcessAction::processorWaitMs(int pid)
{
    // "<ns on a processor> <ns waiting for one> <time slices>"
    std::ifstream statistics("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long runNs = 0;
    unsigned long long waitNs = 0;
    if (!(statistics >> runNs >> waitNs))
        return 0;
    return static_cast<int64_t>(waitNs / 1000000);
}

CreateProcessAction::Probes::Probes(const URI& uri, const Common::Time& started, const StartTiming& timing, int pid)
    : m_started(started),
      m_windowMs(timing.probeWindowMs),
      m_ceilingMs(std::max(timing.probeWindowMs, timing.probeCeilingMs)),
      m_pid(pid),
      m_processorWaitMs(timing.processorWaitMs ? timing.processorWaitMs : &CreateProcessAction::processorWaitMs)
{
    uri.ToSockAddress(m_addresses, false);
}

CreateProcessAction::Probes::~Probes()
{
    giveUpUnderWay();
}

void CreateProcessAction::Probes::giveUpUnderWay()
{
    for (int socket : m_underWay)
        ::close(socket);
    m_underWay.clear();
}

bool CreateProcessAction::Probes::listening()
{
    // A listener whose queue is full leaves a connect unanswered; the next probe tries afresh.
    for (int socket : m_underWay)
    {
        if (connectAnswer(socket, 0) == Connect::Made)
        {
            giveUpUnderWay();
            return true;
        }
    }
    giveUpUnderWay();
    for (const addrinfo* address = m_addresses.first(); address; address = address->ai_next)
    {
        int socket = -1;
        const Connect connected = connectTo(*address, 0, socket);
        if (connected == Connect::UnderWay)
        {
            m_underWay.push_back(socket);
            continue;
        }
        const Socket done(socket);
        if (connected == Connect::Made)
        {
            giveUpUnderWay();
            return true;
        }
    }
    return false;
}

int CreateProcessAction::Probes::nextPause()
{
    const int64_t elapsedMs = (Common::Time::Now() - m_started).InMilliseconds();
    int64_t leftMs = m_windowMs - elapsedMs;
    // Most programs listen well inside the window: only a late one costs a look at its waits.
    if (leftMs <= 0 && m_pid > 0)
        leftMs = std::min(leftMs + m_processorWaitMs(m_pid), m_ceilingMs - elapsedMs);
    if (leftMs <= 0)
        return -1;
    const int64_t pauseMs = std::min<int64_t>(
        std::max<int64_t>(elapsedMs / kProbePauseShareOfStart, kShortestProbePauseMs), kLongestProbePauseMs);
    return static_cast<int>(std::min(pauseMs, leftMs));
}

bool CreateProcessAction::connectedToItself(int socket)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return false;
    return localLength == peerLength && std::memcmp(&local, &peer, localLength) == 0;
}

// One request's start, step by step: the first step starts the program and probes it, each further
// one probes it again, and the step that finds it listening checks it and hands the client over.
// Holds what the start needs once onResolve has returned: the action (its rule may be dropped
// meanwhile), the client's channel, the encodings and this match's variables. Its steps and
// abandon run one at a time (the resolve task's contract), so its state needs no lock.
class CreateProcessAction::StartTask : public ZERB::IResolveTask
{
public:
    StartTask(CreateProcessAction* action, net::IChannel* channel, const std::vector<std::string>& encodings,
              IVariableMap* variables)
        : m_action(action), m_channel(channel), m_encodings(encodings), m_variables(variables)
    {
    }

    int run(ZERB::IResolveResult* result) override
    {
        try
        {
            return m_probes ? probe(*result) : begin(*result);
        }
        catch (const std::exception& e)
        {
            logQuietly([&] {
                TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(), "Unable to create process: " << e.what());
            });
        }
        catch (...)
        {
            logQuietly([&] {
                TRELLON_LOG_THROTTLED(
                    logger(), log4cxx::Level::getWarn(),
                    "Unable to create process: unknown exception occurred during creation of process");
            });
        }
        return answer(*result, 400, kCannotCreate);
    }

    void abandon(ZERB::IResolveResult* result) override
    {
        if (m_program)
        {
            // Given up early for a client that can no longer use it, or at the deadline or the stop.
            LOG4CXX_INFO(logger(), (result->deadlineHasPassed() ? "the request's deadline has passed; ending '"
                                    : result->clientHasGone()   ? "the client has gone or ended its sending; ending '"
                                                                : "the gateway is stopping; ending '")
                                       << m_name << "' on port " << m_uri.getPort());
            // A stop abandons every start in turn: each program is killed now and reaped when its task
            // goes, so that the stop waits about as long as one reap, not as long as all of them.
            m_program->kill();
        }
        result->reject(m_channel.get(), 400, kCannotConnect);
    }

private:
    template <class Write>
    static void logQuietly(Write write)
    {
        try
        {
            write();
        }
        catch (...)
        {
        }
    }

    // Everything up to the program's start, and its first probe.
    int begin(ZERB::IResolveResult& result)
    {
        if (m_action->m_arguments.empty())
        {
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                  "Unable to create process: the rule names no program");
            return answer(result, 400, kCannotCreate);
        }
        ProcessStartInfo info;
        const Common::SmartPtr<VariableMap> own(new VariableMap());
        const Common::SmartPtr<ChainedVariableMap> known(new ChainedVariableMap(own.get(), m_variables.get()));
        const VariableReplacer replacer;

        // Only 127.0.0.1: "localhost" may also mean ::1, which the program might not listen on and
        // where another program could.
        m_uri = URI::FromString("tcp://127.0.0.1");
        m_reservation.reset(new PortReservation(m_uri));
        if (m_uri.getPort() == 0)
        {
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                  "no local port could be reserved, not starting process");
            return answer(result, 400, kCannotConnect);
        }
        own->set("ListenAddress", m_uri.getHost().c_str());
        own->set("ListenPort", std::to_string(m_uri.getPort()).c_str());

        if (!m_action->m_requires.empty())
        {
            std::string path = m_action->m_requires;
            replacer.replaceAll(path, *known);
            // Paths and arguments may hold values the client's resource gave.
            LOG4CXX_DEBUG(logger(), "Checking for existence of '" << Common::Redaction::escapeForLog(path) << "'");
            if (!boost::filesystem::exists(boost::filesystem::path(path)))
            {
                TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                                      "'" << Common::Redaction::escapeForLog(path)
                                          << "' does not exist, not starting process");
                return answer(result, 404, kNotAvailable);
            }
        }

        for (const std::string& argument : m_action->m_arguments)
            replacer.replaceAll(info.addArgument(argument), *known);
        for (const auto& variable : m_action->m_environment)
        {
            std::string name = variable.first;
            std::string value = variable.second;
            replacer.replaceAll(name, *known);
            replacer.replaceAll(value, *known);
            info.addVariable(name, value);
        }

        // A client that left or ended its sending (or whose deadline passed) while its request waited
        // for its turn gets nothing started, nor does one whose deadline is too near for the program
        // to come up; the core tells one whose time went in waiting for its turn why it waited.
        if (result.clientHasGone())
        {
            const bool overdue = result.deadlineHasPassed();
            // Nothing was started: the request's access line is its record.
            LOG4CXX_DEBUG(logger(), (overdue ? "the request's deadline has passed; not starting '"
                                             : "the client has gone or ended its sending; not starting '")
                                        << info.getArgument(0) << "'");
            return overdue ? answerLate(result) : answer(result, 400, kCannotConnect);
        }
        const int64_t leftMs = result.millisecondsToDeadline();
        if (leftMs < kLeastTimeToStartMs)
        {
            LOG4CXX_DEBUG(logger(), "only " << std::max<int64_t>(leftMs, 0)
                                            << " ms are left of the request's time; not starting '"
                                            << info.getArgument(0) << "'");
            return answerLate(result);
        }

        // Arguments may carry a secret (a URI's password, an option's value) besides what the client's
        // resource gave: only what is known to be public is shown, each argument quoted on one line.
        LOG4CXX_INFO(logger(), "About to spawn '" << Common::Redaction::escapeForLog(info.getArgument(0))
                                                  << "' with arguments: " << shownArguments(info, m_uri));
        LOG4CXX_INFO(logger(), "using environment variables: ");
        // Values may be secrets taken from the gateway's environment or configuration.
        for (size_t i = 0; i < info.getNumberOfEnvVars(); ++i)
            LOG4CXX_INFO(logger(), info.getEnvVarsKey(i) << " = ***");

        const Common::Time started = Common::Time::Now();
        m_program.reset(new StartedProgram(Common::ProcessFactory::startHeld(&info)));
        m_name = info.getArgument(0);
        m_probes.reset(new Probes(m_uri, started, m_action->m_timing, m_program->child().pid()));
        return probe(result);
    }

    // A probe, and the hand-off once the program listens; else the pause before the next probe.
    int probe(ZERB::IResolveResult& result)
    {
        if (result.clientHasGone())
            return finish(result, Probed::ClientGone);
        if (m_probes->listening())
            return handOver(result);
        // The reaper has reaped it: it can listen no more.
        if (m_program->child().hasEnded())
            return finish(result, Probed::ProgramEnded);
        const int pauseMs = m_probes->nextPause();
        if (pauseMs < 0)
            return finish(result, Probed::NotInTime);
        return pauseMs;
    }

    int handOver(ZERB::IResolveResult& result)
    {
        // The program holds the port now.
        m_reservation.reset();
        const uint16_t port = m_uri.getPort();
        if (!ownsItsPort(m_program->child(), port))
        {
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                  "a listener on port " << port << " is not the one of '" << m_name << "'");
            return answer(result, 400, kCannotConnect);
        }
        // A client that left or ended its sending while the program came up would leave it running
        // unused until it gives up by itself.
        if (result.clientHasGone())
            return finish(result, Probed::ClientGone);
        // A start guard that has ended is replaced before the program is handed over, so that the
        // program is guarded while it serves.
        Common::ProcessFactory::keepHeldGuarded();
        // The core connects to the program and relays the client; only a relay that stands keeps it.
        result.acceptRedirect(m_channel.get(), m_encodings, m_uri.ToString().c_str(), nullptr);
        // The core gives the connection up as soon as the client can no longer use it: a program
        // that has not answered by then is no fault of its own.
        if (!result.isAccepted() && result.clientHasGone())
            return finish(result, Probed::ClientGone);
        if (!result.isAccepted())
        {
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                  "'" << m_name << "' listened on port " << port
                                      << " but the connection to it failed; ending it");
            return answer(result, 400, kCannotConnect);
        }
        result.describe(
            ("process " + std::to_string(m_program->child().pid()) + " on port " + std::to_string(port)).c_str());
        const Common::SmartPtr<SessionProgram> session(new SessionProgram(m_program->handOver(), m_name, port));
        result.endWithUndeliveredSession(session.get());
        m_program.reset();
        m_probes.reset();
        return -1;
    }

    // Probing ended without a hand-off.
    int finish(ZERB::IResolveResult& result, Probed probed)
    {
        const uint16_t port = m_uri.getPort();
        switch (probed)
        {
        case Probed::ClientGone:
            LOG4CXX_INFO(logger(), (result.deadlineHasPassed() ? "the request's deadline has passed; ending '"
                                                               : "the client has gone or ended its sending; ending '")
                                       << m_name << "' on port " << port);
            break;
        case Probed::NotInTime:
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                  "'" << m_name << "' did not listen on port " << port << " in time");
            break;
        case Probed::ProgramEnded:
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                  "'" << m_name << "' ended before it listened on port " << port);
            break;
        }
        return answer(result, 400, kCannotConnect);
    }

    // Refuses the request, once the started program (if any) is killed and reaped and its port
    // given up. Returns the end of the task.
    int answer(ZERB::IResolveResult& result, int code, const char* text)
    {
        release();
        result.reject(m_channel.get(), code, text);
        return -1;
    }

    // Nothing was started, for lack of time.
    int answerLate(ZERB::IResolveResult& result)
    {
        release();
        result.rejectLate(m_channel.get(), 400, kCannotConnect);
        return -1;
    }

    void release()
    {
        m_probes.reset();
        m_program.reset();
        m_reservation.reset();
    }

    const Common::SmartPtr<CreateProcessAction> m_action;
    const Common::SmartPtr<net::IChannel> m_channel;
    const std::vector<std::string> m_encodings;
    const Common::SmartPtr<IVariableMap> m_variables;
    URI m_uri;
    std::unique_ptr<PortReservation> m_reservation;
    std::string m_name;                        // argument 0 of the started program
    std::unique_ptr<StartedProgram> m_program; // from its start until its hand-off or end
    std::unique_ptr<Probes> m_probes;          // from the program's start until the answer
};

void CreateProcessAction::execute(ZERB::ICore*, net::IChannel* channel, const std::vector<std::string>& encodings,
                                  ZERB::IResolveResult* result, IVariableMap* variables)
{
    LOG4CXX_TRACE(logger(), "execute[" << getTypeName(getType()) << "]");
    if (refusedForEncodings(channel, encodings, result))
        return;
    const Common::SmartPtr<StartTask> task(new StartTask(this, channel, encodings, variables));
    result->decideLater(task.get());
}

ZERB::IResourceResolver::AtOnce CreateProcessAction::executeAtOnce(ZERB::ICore*, net::IChannel* channel,
                                                                   const std::vector<std::string>& encodings,
                                                                   ZERB::IResolveResult* result)
{
    return refusedForEncodings(channel, encodings, result) ? ZERB::IResourceResolver::AtOnce::Decided
                                                           : ZERB::IResourceResolver::AtOnce::WouldDefer;
}

bool CreateProcessAction::refusedForEncodings(net::IChannel* channel, const std::vector<std::string>& encodings,
                                              ZERB::IResolveResult* result)
{
    // The program would refuse the client anyway, after it was started.
    if (result->hasAnyEncoding(encodings))
        return false;
    LOG4CXX_DEBUG(logger(), "the client offers no encoding spoken here; not starting process");
    result->reject(channel, 400, kCannotConnect);
    return true;
}

} // namespace zerbsvc
