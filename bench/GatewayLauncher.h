// The gateway that a benchmark starts and stops.
#pragma once

#include "StartedProgram.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// <bin>/velmosdksrv started in the console with its log in a file, until this object goes. Its
// standard streams go to /dev/null: the hosts it starts inherit its output, and a pipe read late
// (a benchmark's process gets its turn as rarely as any other in a burst) would stall them. In a
// session of its own when asked for, as a gateway that a service manager or a terminal started is
// (where the system shares the processors out by session, the benchmark's clients would otherwise
// share one portion with it); so the terminal's SIGINT passes it by, and it gets SIGINT when this
// process ends, however it ends. The destructor stops it as its users do, by SIGINT (SIGKILL when
// it has not ended within 10 s), and removes what the launcher made. One thread at a time.
class GatewayLauncher
{
public:
    struct Settings
    {
        std::string bin; // the folder of velmosdksrv
        std::string listenUri = "tcp://127.0.0.1:0/";
        // The rule folder; empty: a temporary folder of the launcher's, holding ruleFiles.
        std::string ruleFolder;
        std::vector<std::pair<std::string, std::string>> ruleFiles; // name, text
        // Further options of the gateway's command line.
        std::vector<std::string> options;
        // A file the log goes to (emptied first), kept with its rolled part beside it
        // (keptLog + ".1", if any) when the gateway is gone; empty: the log is removed with it.
        std::string keptLog;
        bool ownSession = true;
    };

    // Starts the gateway and waits until its log says where it listens. Throws
    // std::runtime_error when it cannot be started or does not listen within 10 s (it is stopped
    // then).
    explicit GatewayLauncher(const Settings& settings);
    ~GatewayLauncher();
    GatewayLauncher(const GatewayLauncher&) = delete;
    GatewayLauncher& operator=(const GatewayLauncher&) = delete;

    // The port of its (first) listen URI, as its log named it.
    const std::string& port() const { return m_port; }
    pid_t pid() const { return m_program ? m_program->pid() : 0; }
    // Its log and the rolled-over part beside it, the older first.
    std::vector<std::string> logFiles() const { return {m_log + ".1", m_log}; }
    // Where the log stays; empty when it is not kept.
    const std::string& keptLog() const { return m_keptLog; }

private:
    // Stops the gateway (SIGINT, then SIGKILL after 10 s) and removes the launcher's files.
    void clear();

    const std::string m_keptLog;
    std::string m_folder; // the launcher's temporary folder
    std::string m_log;
    std::vector<std::string> m_made; // files made in the folder
    std::unique_ptr<StartedProgram> m_program;
    std::string m_port;
};
