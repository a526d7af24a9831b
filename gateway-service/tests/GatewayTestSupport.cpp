#include "GatewayTestSupport.h"

#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zerbsvc {
namespace gatewaytest {

namespace {

std::string configuredOr(const char* variable, const char* built)
{
    const char* configured = std::getenv(variable);
    return configured && *configured ? configured : built;
}

} // namespace

std::string delayedListenerPath()
{
    return configuredOr("VELMO_DELAYED_LISTENER", VELMO_DELAYED_LISTENER_BUILT);
}

std::string echoHostPath()
{
    return configuredOr("VELMO_ECHO_HOST", VELMO_ECHO_HOST_BUILT);
}

std::string Report::variable(const std::string& name) const
{
    for (const auto& entry : environment)
        if (entry.first == name)
            return entry.second;
    return "(unset)";
}

bool fileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

Report readReport(const std::string& path, int timeoutMs)
{
    selftest::waitUntil([&] { return fileExists(path); }, timeoutMs);
    std::ifstream file(path, std::ios::binary);
    CPPUNIT_ASSERT_MESSAGE("no report from the helper in " + path, file.good());
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    Report report;
    std::istringstream records(content);
    std::string record;
    while (std::getline(records, record, '\0'))
    {
        CPPUNIT_ASSERT(record.size() >= 2 && record[1] == ':');
        const std::string text = record.substr(2);
        if (record[0] == 'a')
            report.arguments.push_back(text);
        else if (record[0] == 'e')
            report.environment.emplace_back(text.substr(0, text.find('=')), text.substr(text.find('=') + 1));
        else if (record[0] == 'f')
            report.descriptors.push_back(std::stoi(text));
        else if (record[0] == 'p')
            report.pid = std::stoi(text);
    }
    CPPUNIT_ASSERT(report.pid > 0);
    return report;
}

bool isGone(int pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void stopHelper(int pid)
{
    // Still running (a helper lives a minute), so the pid is still the helper's.
    ::kill(pid, SIGKILL);
    CPPUNIT_ASSERT_MESSAGE("helper " + std::to_string(pid) + " was not reaped",
                           selftest::waitUntil([pid] { return isGone(pid); }, 10000));
}

int childCount()
{
    const std::string self = std::to_string(::getpid());
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return -1;
    while (const dirent* entry = ::readdir(proc))
    {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...: the name may hold anything, so read after its last ')'.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string state, parent;
        if (fields >> state >> parent && parent == self)
            ++count;
    }
    ::closedir(proc);
    return count;
}

int openDescriptorCount()
{
    int count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return -1;
    while (const dirent* entry = ::readdir(fds))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(fds);
    return count - 1; // the listing's own
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (static_cast<unsigned char>(c) < 0x20)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        }
        else
            out += c;
    }
    return out + "\"";
}

std::string createProcessRule(const std::string& expression, const std::vector<std::string>& arguments,
                              const std::vector<std::pair<std::string, std::string>>& environment,
                              const std::string& required)
{
    std::string text = "{\"Name\": \"start\", \"Match\": {\"Resource\": " + quoted(expression) +
                       "}, \"Action\": {\"Type\": \"CreateProcess\", \"Options\": {\"Arguments\": [";
    for (size_t i = 0; i < arguments.size(); ++i)
        text += (i ? ", " : "") + quoted(arguments[i]);
    text += "], \"Environment\": [";
    for (size_t i = 0; i < environment.size(); ++i)
        text += (i ? ", [" : "[") + quoted(environment[i].first) + ", " + quoted(environment[i].second) + "]";
    text += "]";
    if (!required.empty())
        text += ", \"Requires\": " + quoted(required);
    return text + "}}}";
}

} // namespace gatewaytest
} // namespace zerbsvc
