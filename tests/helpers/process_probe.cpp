// velmo_process_probe <report-file> [arguments...]
//
// Reports what it was started with, for the tests of process creation: every argument (argv[0]
// included), every environment variable and every descriptor it holds open on entry. The report
// is a sequence of records "<kind>:<text>", each ended by a NUL byte, so any text survives:
//   a:<argument>   in argv order
//   e:<NAME=value> in environ order
//   f:<number>     each open descriptor
// It is written to <report-file>.part and then renamed, so a reader never sees half of it.
// Exit status: 0 written, 2 usage, 1 the report could not be written.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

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

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: velmo_process_probe <report-file> [arguments...]\n");
        return 2;
    }
    // First, before this program opens anything of its own.
    const std::vector<int> descriptors = openDescriptors();

    std::string report;
    for (int i = 0; i < argc; ++i)
        addRecord(report, 'a', argv[i]);
    for (char** entry = environ; *entry; ++entry)
        addRecord(report, 'e', *entry);
    for (int fd : descriptors)
        addRecord(report, 'f', std::to_string(fd));

    const std::string finalPath = argv[1];
    const std::string partPath = finalPath + ".part";
    const int fd = open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    const bool written = writeAll(fd, report);
    if (close(fd) != 0 || !written || rename(partPath.c_str(), finalPath.c_str()) != 0)
        return 1;
    return 0;
}
