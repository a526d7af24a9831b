// A program that a test or a benchmark starts as a peer, with pipes on its standard input and
// output. The one way the self-tests start another program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace selftest {

// How a PipedProgram is started, beyond its arguments.
struct PipedProgramSettings
{
    // The program's standard error is appended to this file; empty: it is discarded, unless
    // keepTestError.
    std::string errorFile;
    // The program writes its standard error to the test's own (errorFile is then not used).
    bool keepTestError = false;
    // Variables the program gets in place of the test's value of the same name (or in addition);
    // the rest of the test's environment is passed on as it is.
    std::vector<std::pair<std::string, std::string>> environment;
};

// Starts arguments[0] (looked up on PATH unless it holds a '/') with the other arguments and
// descriptors 0, 1 and 2 only, SIGPIPE at its default. Every wait is bounded. The destructor kills
// the program if it still runs and reaps it, so nothing outlives the test. Throws
// std::runtime_error, with the system's text, when the program cannot be started. One thread at a
// time.
class PipedProgram
{
public:
    explicit PipedProgram(const std::vector<std::string>& arguments,
                          const PipedProgramSettings& settings = PipedProgramSettings());
    ~PipedProgram();
    PipedProgram(const PipedProgram&) = delete;
    PipedProgram& operator=(const PipedProgram&) = delete;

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
    // The next line of the program's output, without its line end; false when none came within
    // timeoutMs or the output ended first. Output read past the line is kept for the next read.
    bool readLine(std::string& line, int timeoutMs = 10000);
    // Waits until the program has ended and reaps it; status receives waitpid's status. false when
    // it still runs after timeoutMs.
    bool waitForExit(int& status, int timeoutMs = 10000);
    // Kills the program (SIGKILL) and reaps it.
    void kill();

    // The non-blocking ends of the two pipes, for a caller that polls both at once; they stay
    // owned by this object. Not to be mixed with the reads above, which may hold output back.
    int inputDescriptor() const { return m_input; }
    int outputDescriptor() const { return m_output; }

private:
    pid_t m_pid;
    int m_input;
    int m_output;
    // Output read from the pipe but not yet handed out (readLine reads ahead).
    std::string m_pending;
};

// Runs a program to its end and returns its exit code; -1 when it did not end normally within
// timeoutMs (it is then killed). Standard error is appended to errorFile.
int runProgram(const std::vector<std::string>& arguments, const std::string& errorFile, int timeoutMs = 60000);

} // namespace selftest
