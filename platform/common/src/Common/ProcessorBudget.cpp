#include "Common/ProcessorBudget.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace Common {

namespace {

// A quota above this many processors bounds nothing a machine has; kept so that the arithmetic
// below stays far from overflowing.
const long kMostMillis = 1000L * 1000 * 1000;

int affinityOfThisThread()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
    const unsigned machine = std::thread::hardware_concurrency();
    return machine > 0 ? static_cast<int>(machine) : 1;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

bool contains(const std::vector<std::string>& items, const std::string& wanted)
{
    return std::find(items.begin(), items.end(), wanted) != items.end();
}

// A path of mountinfo, whose blanks and backslashes the kernel writes as octal escapes (\040).
std::string unescapeMountPath(const std::string& text)
{
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3))
        {
            path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        }
        else
            path += text[i];
    }
    return path;
}

// One control group hierarchy that can hold a CPU quota, as this process sees it.
struct Hierarchy
{
    bool v2;
    std::string mountRoot;  // the group the mount shows at its mount point
    std::string mountPoint; // where it is mounted
};

// The cgroup2 mount and the cgroup v1 mounts of the "cpu" controller.
std::vector<Hierarchy> cpuHierarchies(const std::string& root)
{
    std::vector<Hierarchy> found;
    std::ifstream mounts(root + "/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line))
    {
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word)
            words.push_back(word);
        const auto dash = std::find(words.begin(), words.end(), "-");
        if (words.size() < 5 || dash == words.end() || words.end() - dash < 4)
            continue;
        const std::string& type = *(dash + 1);
        const bool v2 = type == "cgroup2";
        if (!v2 && !(type == "cgroup" && contains(split(*(dash + 3), ','), "cpu")))
            continue;
        found.push_back({v2, unescapeMountPath(words[3]), unescapeMountPath(words[4])});
    }
    return found;
}

// This process's group in the v2 hierarchy, or in the v1 hierarchy of the "cpu" controller.
bool groupOf(const std::string& root, bool v2, std::string& group)
{
    std::ifstream groups(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line))
    {
        // hierarchy-id:controllers:path, where the path may hold ':' itself
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (v2 ? (line.compare(0, first, "0") == 0 && controllers.empty()) : contains(split(controllers, ','), "cpu"))
        {
            group = line.substr(second + 1);
            return true;
        }
    }
    return false;
}

bool readWords(const std::string& path, std::vector<std::string>& words)
{
    std::ifstream file(path);
    if (!file)
        return false;
    words.clear();
    std::string word;
    while (file >> word)
        words.push_back(word);
    return !words.empty();
}

bool toNumber(const std::string& text, long long& value)
{
    if (text.empty() || text.size() > 18)
        return false;
    std::size_t used = 0;
    try
    {
        value = std::stoll(text, &used);
    }
    catch (const std::exception&)
    {
        return false;
    }
    return used == text.size();
}

// The quota set on the group at folder, in thousandths of a processor; 0 when none is set there
// (or it cannot be read).
long quotaAt(const std::string& folder, bool v2)
{
    std::vector<std::string> words;
    long long quota = 0;
    long long period = 0;
    if (v2)
    {
        // "max 100000" sets none; "150000 100000" one and a half processors.
        if (!readWords(folder + "/cpu.max", words) || words.size() != 2 || !toNumber(words[0], quota) ||
            !toNumber(words[1], period))
            return 0;
    }
    else
    {
        // A quota of -1 sets none.
        if (!readWords(folder + "/cpu.cfs_quota_us", words) || words.size() != 1 || !toNumber(words[0], quota) ||
            !readWords(folder + "/cpu.cfs_period_us", words) || words.size() != 1 || !toNumber(words[0], period))
            return 0;
    }
    if (quota <= 0 || period <= 0)
        return 0;
    if (quota / period >= kMostMillis / 1000)
        return kMostMillis;
    // Rounded up: a quota a little above a whole number of processors needs one more to be used.
    return static_cast<long>((quota * 1000 + period - 1) / period);
}

// The least quota of the groups from group up to the hierarchy's mounted root, 0 when none.
long quotaAlong(const std::string& root, const Hierarchy& hierarchy, const std::string& group)
{
    std::string below;
    if (hierarchy.mountRoot == "/")
        below = group;
    else if (group == hierarchy.mountRoot)
        below = "/";
    else if (group.compare(0, hierarchy.mountRoot.size() + 1, hierarchy.mountRoot + "/") == 0)
        below = group.substr(hierarchy.mountRoot.size());
    else
        // The group lies outside what this mount shows: nothing of it can be read here.
        return 0;
    long least = 0;
    for (;;)
    {
        while (below.size() > 1 && below.back() == '/')
            below.pop_back();
        const long quota = quotaAt(root + hierarchy.mountPoint + (below == "/" ? "" : below), hierarchy.v2);
        if (quota > 0 && (least == 0 || quota < least))
            least = quota;
        if (below.empty() || below == "/")
            return least;
        below.erase(below.rfind('/'));
    }
}

std::string processorsText(long millis)
{
    std::string text = std::to_string(millis / 1000);
    if (millis % 1000 != 0)
    {
        std::string fraction = std::to_string(1000 + millis % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + (millis == 1000 ? " processor" : " processors");
}

} // namespace

ProcessorBudget ProcessorBudget::OfThisProcess()
{
    return Read(affinityOfThisThread(), std::string());
}

ProcessorBudget ProcessorBudget::Read(int affinity, const std::string& root)
{
    long least = 0;
    try
    {
        for (const Hierarchy& hierarchy : cpuHierarchies(root))
        {
            std::string group;
            if (!groupOf(root, hierarchy.v2, group))
                continue;
            const long quota = quotaAlong(root, hierarchy, group);
            if (quota > 0 && (least == 0 || quota < least))
                least = quota;
        }
    }
    catch (const std::exception&)
    {
        // Memory ran out while reading: the affinity alone is still a sound bound.
        least = 0;
    }
    return ProcessorBudget(std::max(affinity, 1), least);
}

int ProcessorBudget::processors() const
{
    if (m_quotaMillis <= 0)
        return m_affinity;
    const long quota = std::max(1L, (m_quotaMillis + 999) / 1000);
    return static_cast<int>(std::min<long>(quota, m_affinity));
}

std::string ProcessorBudget::describe() const
{
    if (m_quotaMillis <= 0)
        return "by its affinity; no CPU quota applies";
    if (processors() < m_affinity)
        return "by its CPU quota of " + processorsText(m_quotaMillis) +
               (m_quotaMillis % 1000 != 0 ? ", rounded up" : "") + "; its affinity allows " +
               std::to_string(m_affinity);
    return "by its affinity; its CPU quota allows " + processorsText(m_quotaMillis);
}

} // namespace Common
