// velmo_held_starter <report-file>
//
// A starter of held programs (Common::ProcessFactory::startHeld) for the tests that kill it and look
// at what is left of what it started. It starts two held wrappers, each a shell that starts a child
// and waits for it, as a wrapper script of a rule does (the second ignores SIGTERM, and so does its
// child), and a third one that it does not hold; then it kills the first of its two start guards,
// waits until the library has told of it (the other guard guards alone until the library has
// started a new second one), and starts one more held wrapper at once. Its report, one line each,
// written to <report-file>.part and then renamed:
//   held <pid>     a held wrapper (its pid is its process group's id)
//   free <pid>     the wrapper it does not hold
//   guard <pid>    each start guard running before the kill, the killed one first
//   notice <line>  each line the library reported
// Then it waits to be killed; it ends by itself after a minute, as do the wrappers' children.
// Exit status: 0 ended by itself, 2 usage, 1 a start failed, no guard took over, or the report
// could not be written.
// Links libcommon's objects (common_internals): its guard is not part of the library's face.
#include "Common/ChildProcess.h"
#include "Common/IProcessStartInfo.h"
#include "Common/ProcessFactory.h"
#include "Common/SmartPtr.h"
#include "Common/StartGuard.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kLifetime = std::chrono::seconds(60);

class WrapperStart : public Common::IProcessStartInfo
{
public:
    explicit WrapperStart(const char* script) : m_script(script) {}
    size_t getNumberOfArguments() override { return 3; }
    const char* getArgument(size_t index) override
    {
        const char* const arguments[] = {"/bin/sh", "-c", m_script};
        return arguments[index];
    }
    bool getMergeEnvironment() override { return true; }
    size_t getNumberOfEnvVars() override { return 0; }
    const char* getEnvVarsKey(size_t) override { return ""; }
    const char* getEnvVarsVal(size_t) override { return ""; }
    EnvVarMode getEnvVarsMode(size_t) override { return Set; }

private:
    const char* const m_script;
};

std::mutex noticesLock;
std::string notices;

void keepNotice(const std::string& line)
{
    const std::lock_guard<std::mutex> hold(noticesLock);
    notices += "notice " + line + "\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: velmo_held_starter <report-file>\n");
        return 2;
    }
    const std::string report = argv[1];
    const auto end = std::chrono::steady_clock::now() + kLifetime;
    Common::ProcessFactory::setNotice(&keepNotice);
    std::vector<Common::SmartPtr<Common::ChildProcess>> started;
    std::string lines;
    try
    {
        // The shells' news of a child ended by a signal goes nowhere.
        WrapperStart wrapper("exec 2>/dev/null; sleep 60 & wait");
        WrapperStart stubborn("exec 2>/dev/null; trap '' TERM; sleep 60 & wait");
        started.push_back(Common::ProcessFactory::startHeld(&wrapper));
        lines += "held " + std::to_string(started.back()->pid()) + "\n";
        started.push_back(Common::ProcessFactory::startHeld(&stubborn));
        lines += "held " + std::to_string(started.back()->pid()) + "\n";
        started.push_back(Common::ProcessFactory::startProcess(&wrapper));
        lines += "free " + std::to_string(started.back()->pid()) + "\n";

        const std::vector<int> guards = Common::StartGuard::instance().guardPids();
        for (int guard : guards)
            lines += "guard " + std::to_string(guard) + "\n";
        if (guards.empty() || ::kill(guards.front(), SIGKILL) != 0)
            return 1;
        const auto told = [] {
            const std::lock_guard<std::mutex> hold(noticesLock);
            return !notices.empty();
        };
        while (!told() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!told())
            return 1;
        started.push_back(Common::ProcessFactory::startHeld(&wrapper));
        lines += "held " + std::to_string(started.back()->pid()) + "\n";
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "velmo_held_starter: %s\n", e.what());
        return 1;
    }
    {
        const std::lock_guard<std::mutex> hold(noticesLock);
        lines += notices;
    }
    {
        std::ofstream out(report + ".part");
        out << lines;
        if (!out.flush())
            return 1;
    }
    if (std::rename((report + ".part").c_str(), report.c_str()) != 0)
        return 1;
    std::this_thread::sleep_until(end);
    return 0;
}
