/*
 * Helper programs report by writing files into a temporary folder, and the tests learn about them
 * only by reading those files. Each query reads the whole report again, so polling sees whatever
 * the helper has added since. A "pid" line makes a helper eligible for stopping, and an end line
 * such as "stopped" or "exit 0" takes it out again. The destructor relies on both to decide whom
 * to ask, wait for and kill before the folder goes.
 */
#include "ProcessTestSupport.h"

#include "selftest/WaitUntil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace proctest {

std::string probeProgram()
{
    return VELMO_PROCESS_PROBE_BUILT;
}

std::string registerBackProgram()
{
    return VELMO_REGISTER_BACK_HELPER_BUILT;
}

std::string slaveProgram()
{
    return VELMO_SLAVE_HELPER_BUILT;
}

namespace {

std::string readFile(const std::string& path)
{
    // A file that does not exist yet reads as "", which callers see as no lines and pid 0.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool ended(const std::vector<std::string>& lines)
{
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line == "stopped" || line == "vanish" || line.rfind("exit ", 0) == 0 || line.rfind("failed ", 0) == 0;
    });
}

} // namespace

std::string ProbeReport::variable(const std::string& name) const
{
    // The "=" is part of the comparison, so looking up "PATH" skips "PATHS=x". A variable set to
    // nothing gives "", distinct from "<unset>".
    for (const std::string& entry : environment)
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return entry.substr(name.size() + 1);
    return "<unset>";
}

HelperFolder::HelperFolder()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/zerb-process-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot make a folder for the helpers' reports");
    m_folder = pattern;
}

HelperFolder::~HelperFolder()
{
    std::vector<std::string> running;
    if (DIR* dir = opendir(m_folder.c_str()))
    {
        while (const dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            // Skips names with a dot, which covers the ".stop" request files.
            if (name[0] == '.' || name.find('.') != std::string::npos)
                continue;
            // A killed helper writes no end line, so waiting for it would use up the whole
            // time-out.
            if (std::find(m_killed.begin(), m_killed.end(), name) == m_killed.end() && pid(name) != 0 &&
                !ended(lines(name)))
                running.push_back(name);
        }
        closedir(dir);
    }
    // All requests go out before the first wait, so the helpers wind down side by side. The 5000
    // ms below count per helper.
    for (const std::string& name : running)
        std::ofstream(path(name) + ".stop").put('\n');
    for (const std::string& name : running)
        if (!selftest::waitUntil([&] { return ended(lines(name)); }, 5000))
            ::kill(pid(name), SIGKILL);
    // rmdir removes only an empty folder, so reports and stop requests go first.
    if (DIR* dir = opendir(m_folder.c_str()))
    {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                unlink((m_folder + "/" + entry->d_name).c_str());
        closedir(dir);
    }
    rmdir(m_folder.c_str());
}

std::string HelperFolder::path(const std::string& name) const
{
    return m_folder + "/" + name;
}

std::vector<std::string> HelperFolder::lines(const std::string& name) const
{
    std::vector<std::string> result;
    std::istringstream in(readFile(path(name)));
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

std::string HelperFolder::waitForLine(const std::string& name, const std::string& prefix, int timeoutMs) const
{
    std::string found;
    selftest::waitUntil(
        [&] {
            for (const std::string& line : lines(name))
                if (line.rfind(prefix, 0) == 0)
                {
                    found = line;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

size_t HelperFolder::count(const std::string& name, const std::string& line) const
{
    const std::vector<std::string> all = lines(name);
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
}

int HelperFolder::pid(const std::string& name) const
{
    for (const std::string& line : lines(name))
        if (line.rfind("pid ", 0) == 0)
            return std::atoi(line.c_str() + 4);
    return 0;
}

void HelperFolder::kill(const std::string& name)
{
    const int helper = pid(name);
    // A pid of 0 would signal the test's own process group, and the pid of an ended helper may
    // belong to another process by now.
    if (helper > 0 && !ended(lines(name)))
        ::kill(helper, SIGKILL);
    m_killed.push_back(name);
}

ProbeReport HelperFolder::probe(const std::string& name, int timeoutMs) const
{
    ProbeReport report;
    if (!selftest::waitUntil([&] { return access(path(name).c_str(), F_OK) == 0; }, timeoutMs))
        return report;
    const std::string content = readFile(path(name));
    size_t start = 0;
    while (start < content.size())
    {
        // Records end at a NUL because arguments and variables may contain newlines. The first
        // character picks the list and the second is skipped: "f 3" adds descriptor 3, while "a "
        // adds an empty argument.
        const size_t end = content.find('\0', start);
        const std::string record = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? content.size() : end + 1;
        if (record.size() < 2)
            continue;
        const std::string text = record.substr(2);
        if (record[0] == 'a')
            report.arguments.push_back(text);
        else if (record[0] == 'e')
            report.environment.push_back(text);
        else if (record[0] == 'f')
            report.descriptors.push_back(std::atoi(text.c_str()));
    }
    return report;
}

} // namespace proctest
