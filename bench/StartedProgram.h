// A program that a benchmark starts as a shell starts one in the background.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The argument vector execv takes, pointing into arguments (which must outlive it).
std::vector<char*> argumentVector(const std::vector<std::string>& arguments);

// A timeval (of rusage) in milliseconds.
double timevalMs(const timeval& value);

// A program started as a shell starts one in the background: fork and exec, with nothing waited
// for; in a session of its own when asked for (setsid, as a program started from a login of its own
// is). Its standard input is /dev/null; its standard output comes through a pipe when asked for,
// else goes to /dev/null, as does its standard error. parentDeathSignal, unless 0, is sent to it when
// this process ends, however it ends: a program in a session of its own does not get the terminal's
// SIGINT with it. It starts with every signal at its default and none blocked. Between the fork and the exec the child
// makes only async-signal-safe calls, so any thread may start one. Killed, unless reaped or forgotten, and reaped when
// this goes. One thread at a time.
class StartedProgram
{
public:
    // Throws std::runtime_error, with nothing started, when the pipe or the fork cannot be made.
    StartedProgram(const std::vector<std::string>& arguments, bool captureOutput, bool ownSession,
                   int parentDeathSignal = 0);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    pid_t pid() const { return m_pid; }
    // The output's descriptor until its end has been read; -1 after.
    int output() const { return m_output; }

    // Reads what has come; true once the output has ended (its descriptor is closed then).
    bool read();

    // The next whole line of the output, without its end; false when none has come whole.
    bool takeLine(std::string& line);

    // The program is no longer this object's to kill and reap: it was reaped elsewhere, or is left
    // to run.
    void forget() { m_pid = -1; }

    // Reaps the program if it has ended; true once it has, with its processor time in cpuMs.
    bool reap(double& cpuMs);

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_text;
};
