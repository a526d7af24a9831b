// A program that a test starts as a peer, with pipes on its standard input and output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace channeltest {

// Starts arguments[0] (looked up on PATH) with the other arguments; its standard error goes to
// errorFile (appended) or nowhere. Every wait is bounded. The destructor kills the program if it
// still runs and reaps it, so nothing outlives the test. Throws std::runtime_error when the
// program cannot be started. One thread at a time.
class ChildProcess
{
public:
    explicit ChildProcess(const std::vector<std::string>& arguments, const std::string& errorFile = std::string());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes all bytes to the program's input; false when it stops taking them for timeoutMs or
    // has closed its input.
    bool writeInput(const std::string& bytes, int timeoutMs = 10000);
    // Ends the program's input (it sees the end of its input stream).
    void closeInput();
    // Appends count bytes of the program's output to output; false at the end of its output or
    // when they do not arrive within timeoutMs.
    bool readOutput(std::string& output, size_t count, int timeoutMs = 10000);
    // Reads until the program closes its output; false when it does not within timeoutMs.
    bool readOutputToEnd(std::string& output, int timeoutMs = 10000);
    // Waits until the program has ended and reaps it; status receives waitpid's status. false when
    // it still runs after timeoutMs.
    bool waitForExit(int& status, int timeoutMs = 10000);
    // Kills the program (SIGKILL) and reaps it.
    void kill();

private:
    pid_t m_pid;
    int m_input;
    int m_output;
};

// Runs a program to its end and returns its exit code; -1 when it did not end normally within
// timeoutMs (it is then killed). Standard error is appended to errorFile.
int runProgram(const std::vector<std::string>& arguments, const std::string& errorFile, int timeoutMs = 60000);

} // namespace channeltest
