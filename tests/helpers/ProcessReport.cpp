/*
 * Turns the state a process was started with into NUL-ended records and parses such records back
 * into a ProcessReport. The writer gathers the whole report in memory, beginning with the
 * descriptors, and only then opens a file, so that its own work does not show in the result. The
 * reader depends on the same one-letter kinds, so a kind added to one side must be added to the
 * other.
 */
#include "ProcessReport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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
    // Listing the directory takes a descriptor itself, which is closed again below and must not be
    // reported.
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory))
    {
        // atoi would turn "." and ".." into 0, a false entry for standard input.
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
    // Appended as a char: the string literal "\0" would add nothing.
    report += '\0';
}

bool writeAll(int fd, const std::string& data)
{
    size_t written = 0;
    while (written < data.size())
    {
        // write may take only part of the data, so each round goes on from what is already
        // written.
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
    addRecord(report, 's', std::to_string(getsid(0)));
    addRecord(report, 'g', std::to_string(getpgrp()));
    sigset_t blocked;
    // With a null new set the mask is only read, and the first argument has no effect.
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    for (int signal = 1; signal < NSIG; ++signal)
    {
        struct sigaction action;
        // sigaction fails for signal numbers the C library keeps for itself; those get no 'i'
        // record.
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            addRecord(report, 'i', std::to_string(signal));
        if (sigismember(&blocked, signal) == 1)
            addRecord(report, 'b', std::to_string(signal));
    }

    const std::string partPath = path + ".part";
    const int fd = open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, report);
    // close comes first so that the descriptor is released even after a failed write; the rename
    // happens only when both succeeded.
    return close(fd) == 0 && written && rename(partPath.c_str(), path.c_str()) == 0;
}

bool readProcessReport(const std::string& path, ProcessReport& report)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.good())
        return false;
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Clears what the caller passed in; after a later false, it holds the records read up to the
    // bad one.
    report = ProcessReport();
    std::istringstream records(content);
    std::string record;
    while (std::getline(records, record, '\0'))
    {
        // The shortest valid record is two characters: "a:" is an empty argument.
        if (record.size() < 2 || record[1] != ':')
            return false;
        const std::string text = record.substr(2);
        // Only the first '=' separates, so "A=b=c" gives the name "A" and the value "b=c".
        const size_t equals = text.find('=');
        switch (record[0])
        {
        case 'a':
            report.arguments.push_back(text);
            break;
        case 'e':
            if (equals == std::string::npos)
                return false;
            report.environment.emplace_back(text.substr(0, equals), text.substr(equals + 1));
            break;
        case 'f':
            report.descriptors.push_back(std::atoi(text.c_str()));
            break;
        case 'p':
            report.pid = std::atoi(text.c_str());
            break;
        case 's':
            report.session = std::atoi(text.c_str());
            break;
        case 'g':
            report.group = std::atoi(text.c_str());
            break;
        case 'i':
            report.ignoredSignals.push_back(std::atoi(text.c_str()));
            break;
        case 'b':
            report.blockedSignals.push_back(std::atoi(text.c_str()));
            break;
        default:
            return false;
        }
    }
    return true;
}

} // namespace helpers
