// The action of a "CreateProcess" rule: starts a program on a free local port for each request and
// has the core relay the client to it once it listens there.
#pragma once

#include "zerbsvc/IAction.h"
#include "zerbsvc/ICaptureCheckedTexts.h"
#include "zerbsvc/ICaptureFreeTexts.h"
#include "zerbsvc/StartTiming.h"
#include "zerbsvc/URI.h"

#include "Common/Time.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zerbsvc {

// Read-only once loaded. execute runs on the gateway core's handshake thread and leaves the start
// to a resolve task (IResolveResult::decideLater), so that several programs start at once and the
// handshake thread never waits for one to listen. The task's first step starts the program and
// probes it once; each further step probes it again, and between them the start holds no thread.
class CreateProcessAction : public virtual IAction, public ICaptureFreeTexts, public ICaptureCheckedTexts
{
public:
    // Rules loaded by the service use the default timing; tests may give a longer probe window.
    explicit CreateProcessAction(const StartTiming& timing = StartTiming());
    ~CreateProcessAction() override;

    ActionType getType() const override;
    // "Arguments" (strings; the first is the program's exact path), "Environment" ([name, value]
    // pairs, in order, duplicates kept) and "Requires" (a path that must exist). Appends to what
    // an earlier load gave; throws std::runtime_error naming the member on a wrong form, keeping
    // what was read before.
    void load(const Json::Value& options) override;

    // Leaves the start to a resolve task, which answers exactly once:
    //  - none of the client's encodings is one the core speaks: 400 "Unable to connect to process"
    //    at once, on the calling thread, nothing started (the program would refuse the client);
    //  - no program named, or it could not be started: 400 "Unable to create process";
    //  - "Requires" missing: 404 "resource not available", nothing started;
    //  - no port could be reserved, the program ended or did not listen on the port within the
    //    probe window of its own time since its start (StartTiming: five seconds, not counting
    //    what it waited for a processor; at most fifteen seconds in all), a listener there that
    //    127.0.0.1 reaches is not the program's, the core's connection to it through
    //    acceptRedirect to "tcp://127.0.0.1:<port>" failed, or the core stopped or the request's
    //    deadline passed meanwhile (the task is abandoned): 400 "Unable to connect to process",
    //    and the program is killed and reaped before the answer (a kill the system refuses is not
    //    waited for: the program runs on until it ends by itself);
    //  - the client has gone or ended its sending, or its deadline has passed
    //    (result->clientHasGone), before the start: nothing is started; after it, before a probe,
    //    before or during the hand-off (the core gives up its connection to a program that has not
    //    answered yet at once) or when the task is abandoned then: the program is killed and reaped
    //    at once; 400 "Unable to connect to process" (sent at the deadline only: the core answers a
    //    client that ended its sending itself);
    //  - less than a second of the request's time is left (result->millisecondsToDeadline) when
    //    the program would start: nothing is started; 400 "Unable to connect to process" at once;
    //  - otherwise the acceptRedirect stands, the program is left running, and "process <pid> on
    //    port <port>" is noted on result (describe, for the access log). It stays held: when it
    //    ends, or the gateway does, what is left of its process group ends too; should the session
    //    never reach the client (it ends or goes before its answer is written, its request was
    //    answered at its deadline meanwhile, or the core stops first:
    //    result->endWithUndeliveredSession), the program is killed with its group at once.
    // The detail of each failure goes to the log only. The program is probed at once after its
    // start, then after pauses of an eighth of the time since its start (at least 5 ms, at most
    // 50 ms) until the window has passed (Probes): it is found within that long after it listens.
    // The port stays bound by a socket of this process (SO_REUSEADDR, never listening) until
    // probing ends, so no other program takes it meanwhile: the started program must bind it with
    // SO_REUSEADDR too.
    void execute(ZERB::ICore* core, net::IChannel* channel, const std::vector<std::string>& encodings,
                 ZERB::IResolveResult* result, IVariableMap* variables) override;
    // A client that offers no encoding spoken here is refused as execute refuses it (Decided);
    // any other request would start the program (WouldDefer).
    ZERB::IResourceResolver::AtOnce executeAtOnce(ZERB::ICore* core, net::IChannel* channel,
                                                  const std::vector<std::string>& encodings,
                                                  ZERB::IResolveResult* result) override;

    // Makes ready what every start needs, once the rules are loaded, for the first rule that starts
    // programs (named by ruleLabel): checks that the system lets the gateway follow the programs it
    // starts (process descriptors), and has the start guard's news logged at WARN (on "Common.StartGuard"). Throws
    // std::runtime_error naming the rule, the call the system refused and the system's text.
    static void prepareStarts(const std::string& ruleLabel);

    // Logs WARN, naming the rule by ruleLabel, when no request can start the program: the rule
    // names none, or argument 0, with variables (the configuration's, may be null) and the
    // environment put in, is no executable file. A program named with a value only a request
    // gives (its port, a named group) is not checked.
    void warnOfUnstartableProgram(const std::string& ruleLabel, IVariableMap* variables) const;

    // The program (argument 0) and "Requires", each with variables (the configuration's, may be
    // null) and the environment put in, as every request names them; "" for one that is not given
    // or holds a value only a request gives (its port, a named group).
    std::pair<std::string, std::string> startedFiles(IVariableMap* variables) const;

    // Logs WARN, naming the rule by ruleLabel, for each entry of "Environment" whose name, as a request
    // makes it (with variables, the configuration's and may be null, and the environment put in), may
    // not reach the program as named (ProcessStartInfo::troubleWithName), saying whether it is passed on.
    void warnOfUnpassedEnvironment(const std::string& ruleLabel, IVariableMap* variables) const;

    // Logs WARN once per name, naming the rule by ruleLabel, for each "${Name}" of the texts a
    // request substitutes (arguments, environment names and values, "Requires") that no request
    // can fill: not "ListenAddress" or "ListenPort", not a named group of the rule's expression
    // (isNamedGroup), not known to variables (the configuration's, may be null) and not to the
    // environment. A request replaces such a reference by nothing. A name the environment has is
    // reached as "${env.Name}", which the line then names.
    void warnOfUndefinedVariables(const std::string& ruleLabel, IVariableMap* variables,
                                  const std::function<bool(const std::string&)>& isNamedGroup) const;

    // Argument 0 and the environment names: a request must never pick the program or a variable.
    std::vector<std::pair<std::string, std::string>> getCaptureFreeTexts() const override;
    // The other arguments, the environment values and "Requires".
    std::vector<std::string> getCaptureCheckedTexts() const override;

    // Replaces uri by the local address of a socket bound to it (with SO_REUSEADDR) and closed
    // again (numeric host), so port 0 becomes a port the system had free. Left unchanged when no
    // socket could be made or bound. Throws std::runtime_error when the host cannot be resolved.
    static void getNewListenPort(URI& uri);
    // Whether a TCP connection to one of uri's addresses can be made now (each attempt waits at
    // most a second), to another socket than itself. Throws std::runtime_error when the host cannot
    // be resolved. The probes of a start use Probes, which never wait.
    static bool processIsListening(const URI& uri);
    // What the main thread of process pid has waited for a processor since it began (the
    // scheduler's run delay), in milliseconds; 0 when the system does not tell (no such process,
    // no scheduler statistics).
    static int64_t processorWaitMs(int pid);
    // Whether a connected socket's two ends are the same address and port. A connect to a free
    // local port in the system's ephemeral range now and then picks that very port for itself and
    // meets itself (a simultaneous open); that is no listener.
    static bool connectedToItself(int socket);

    // The probes of one started program. Each probe is a connect that does not wait for its
    // answer: a connect still under way is looked at by the next probe first. Closes what is
    // under way when it goes. One thread at a time.
    class Probes
    {
    public:
        // Throws std::runtime_error when uri's host cannot be resolved. pid: the started program,
        // whose wait for a processor does not count against the window; 0: none is asked. The
        // caller calls nextPause only while the program has not been reaped (its pid is its own).
        Probes(const URI& uri, const Common::Time& started, const StartTiming& timing = StartTiming(), int pid = 0);
        ~Probes();
        Probes(const Probes&) = delete;
        Probes& operator=(const Probes&) = delete;

        // Whether a connection to uri (to another socket than itself) has been made, by this probe
        // or the one before.
        bool listening();
        // The pause before the next probe: an eighth of the time since started, at least 5 ms and
        // at most 50 ms, cut to end the probe window (the program's own time since started) or its
        // ceiling; negative once either has passed. Asks what the program waited for a processor
        // only once the window has passed in time since started.
        int nextPause();

    private:
        void giveUpUnderWay();

        URI::SocketAddress m_addresses;
        const Common::Time m_started;
        const int m_windowMs;
        const int m_ceilingMs;
        const int m_pid;
        int64_t (*const m_processorWaitMs)(int pid);
        std::vector<int> m_underWay; // sockets whose connect has had no answer yet
    };

private:
    class StartTask;

    // Refuses (400 "Unable to connect to process") a client that offers no encoding spoken here:
    // the program would refuse it anyway, once started. false when it offers one.
    static bool refusedForEncodings(net::IChannel* channel, const std::vector<std::string>& encodings,
                                    ZERB::IResolveResult* result);

    // How probing a started program ended.
    enum class Probed
    {
        NotInTime,   // the probe window since the start has passed
        ClientGone,  // result->clientHasGone said true before a probe
        ProgramEnded // the program has ended (and been reaped) without a probe finding it
    };

    const StartTiming m_timing;
    std::vector<std::string> m_arguments;
    std::vector<std::pair<std::string, std::string>> m_environment;
    std::string m_requires;
};

} // namespace zerbsvc
