#include "ProcessReport.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace helpers {

namespace {

std::vector<int> openDescriptors()
{
    std::vector<int> descriptors;
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return descriptors;
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory))
    {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            descriptors.push_back(fd);
    }
    closedir(directory);
    return descriptors;
}

void addRecord(std::string& report, char kind, const std::string& text)
{
    report += kind;
    report += ':';
    report += text;
    report += '\0';
}

bool writeAll(int fd, const std::string& data)
{
    size_t written = 0;
    while (written < data.size())
    {
        const ssize_t n = write(fd, data.data() + written, data.size() - written);
        if (n < 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool writeProcessReport(const std::string& path, int argc, char** argv)
{
    const std::vector<int> descriptors = openDescriptors();

    std::string report;
    for (int i = 0; i < argc; ++i)
        addRecord(report, 'a', argv[i]);
    for (char** entry = environ; *entry; ++entry)
        addRecord(report, 'e', *entry);
    for (int fd : descriptors)
        addRecord(report, 'f', std::to_string(fd));
    addRecord(report, 'p', std::to_string(getpid()));

    const std::string partPath = path + ".part";
    const int fd = open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, report);
    return close(fd) == 0 && written && rename(partPath.c_str(), path.c_str()) == 0;
}

} // namespace helpers
