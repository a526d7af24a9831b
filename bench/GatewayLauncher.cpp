/*
 * Runs one gateway process for the lifetime of an object. The constructor makes a temporary
 * folder, prepares the log and rule files, starts the program and polls the log until a line names
 * the port; the destructor stops the process and then deletes the files. A failing constructor and
 * the destructor both go through clear(), which undoes whatever has been set up so far.
 */
#include "GatewayLauncher.h"

#include "selftest/WaitUntil.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>

GatewayLauncher::GatewayLauncher(const Settings& settings) : m_keptLog(settings.keptLog)
{
    char folderTemplate[] = "/tmp/velmo-bench-gateway-XXXXXX";
    if (!mkdtemp(folderTemplate))
        throw std::runtime_error("cannot make a temporary folder");
    m_folder = folderTemplate;
    // A constructor that throws gets no destructor call, so the catch block has to clean up.
    try
    {
        m_log = m_keptLog.empty() ? m_folder + "/gw.log" : m_keptLog;
        // A kept log is not entered in m_made, so clear() leaves it in place.
        if (m_keptLog.empty())
            m_made = {m_log, m_log + ".1"};
        // Emptied before the start, because scanLog reads from the top and would take the port
        // from an earlier run's line.
        if (!std::ofstream(m_log, std::ios::trunc))
            throw std::runtime_error("cannot write the gateway's log to '" + m_log + "'");
        for (const auto& rule : settings.ruleFiles)
        {
            // Noted before the write, so that clear() also removes a file whose writing failed.
            m_made.push_back(m_folder + "/" + rule.first);
            if (!(std::ofstream(m_made.back()) << rule.second))
                throw std::runtime_error("cannot write the rule file '" + m_made.back() + "'");
        }
        std::vector<std::string> arguments = {settings.bin + "/velmosdksrv",
                                              "-l",
                                              settings.listenUri,
                                              "-r",
                                              settings.ruleFolder.empty() ? m_folder : settings.ruleFolder,
                                              "--logfile",
                                              m_log};
        arguments.insert(arguments.end(), settings.options.begin(), settings.options.end());
        m_program.reset(new StartedProgram(arguments, false, settings.ownSession, SIGINT));
        const std::regex listening("listening on '[a-z]+://[^:]+:([0-9]+)");
        const auto scanLog = [&] {
            std::ifstream log(m_log);
            std::smatch match;
            for (std::string line; m_port.empty() && std::getline(log, line);)
            {
                if (std::regex_search(line, match, listening))
                    m_port = match[1];
            }
            return !m_port.empty();
        };
        if (!selftest::waitUntil(scanLog, 10000))
            throw std::runtime_error("the gateway did not listen within 10 s; its log: " + m_log);
    }
    catch (...)
    {
        // The log that tells why stays, when it is kept.
        clear();
        throw;
    }
}

GatewayLauncher::~GatewayLauncher()
{
    clear();
}

void GatewayLauncher::clear()
{
    if (m_program)
    {
        kill(m_program->pid(), SIGINT);
        double cpuMs = 0;
        // Killed and reaped by its destructor when it has not ended by then.
        selftest::waitUntil([&] { return m_program->reap(cpuMs); }, 10000);
        m_program.reset();
    }
    // The files go first, as rmdir removes only an empty folder.
    for (const std::string& made : m_made)
        std::remove(made.c_str());
    m_made.clear();
    rmdir(m_folder.c_str());
}
