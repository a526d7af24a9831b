#include "runkel/PidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace runkel {

namespace {

// How often the file may be removed or replaced between its open and its lock before the run
// gives it up: only a path that keeps changing under a start runs out of them.
const int kOpenTries = 8;

bool sameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The id in a file that another run holds; 0 when it holds no complete one.
pid_t idIn(int fd)
{
    char text[24];
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    if (std::strspn(text, "0123456789") != static_cast<size_t>(got))
        return 0;
    const long id = std::strtol(text, nullptr, 10);
    return id > 0 && id == static_cast<pid_t>(id) ? static_cast<pid_t>(id) : 0;
}

} // namespace

PidFile::PidFile(const char* path) : m_path(path)
{
    for (int tries = 0; tries < kOpenTries; ++tries)
    {
        if (open(path))
            return;
    }
    m_failure = "it keeps being removed or replaced";
}

PidFile::~PidFile()
{
    remove();
}

bool PidFile::open(const char* path)
{
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; the file is emptied only once
    // it is known to be a regular file and held.
    Descriptor file(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.get() < 0)
    {
        const int error = errno;
        struct stat status;
        if (error == ELOOP)
            m_failure = "it is a symbolic link";
        else if (lstat(path, &status) == 0 && !S_ISREG(status.st_mode))
            m_failure = "not a regular file";
        else
            m_failure = std::strerror(error);
        return true;
    }
    struct stat status;
    if (fstat(file.get(), &status) != 0)
    {
        m_failure = std::strerror(errno);
        return true;
    }
    if (!S_ISREG(status.st_mode))
    {
        m_failure = "not a regular file";
        return true;
    }
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
        {
            m_heldByAnother = true;
            m_holder = idIn(file.get());
        }
        else
            m_failure = std::strerror(errno);
        return true;
    }
    // The run that held it until now may have removed it between our open and our lock, and
    // another may have put a new one at the path: a lock on what the path no longer leads to
    // holds nothing.
    struct stat atPath;
    if (lstat(path, &atPath) != 0 || !sameFile(atPath, status))
        return false;
    if (ftruncate(file.get(), 0) != 0)
    {
        m_failure = std::strerror(errno);
        return true;
    }
    m_file.reset(file.release());
    m_failure.clear();
    return true;
}

bool PidFile::pathLeadsToFile() const
{
    struct stat held;
    struct stat atPath;
    return fstat(m_file.get(), &held) == 0 && lstat(m_path.c_str(), &atPath) == 0 && sameFile(held, atPath);
}

std::string PidFile::writeOwnId()
{
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    if (ftruncate(m_file.get(), 0) != 0 || lseek(m_file.get(), 0, SEEK_SET) != 0 ||
        !writeAll(m_file.get(), text, static_cast<size_t>(length)))
        return std::strerror(errno);
    return std::string();
}

void PidFile::remove()
{
    if (!held())
        return;
    // Unlinked before the lock goes: from its release on, the path may belong to another run.
    if (pathLeadsToFile())
        unlink(m_path.c_str());
    m_file.reset();
}

} // namespace runkel
