#include "runkel/PidFile.h"

#include "runkel/OtherFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace runkel {

namespace {

// How often the file may be removed or replaced between its open and its lock before the run
// gives it up: only a path that keeps changing under a start runs out of them.
const int kOpenTries = 8;

// The longest content a pid file can have: the digits of the largest id and a line end.
const off_t kLongestId = 21;

// What a file holds, as far as a pid file goes.
enum class Content
{
    Empty,
    ProcessId, // digits and a line end, or digits alone as a run writes them
    Other,     // anything else: the file is no pid file
};

// The content of the file at fd, read from its start without moving its offset; `id` becomes the
// id it holds (0 when none, or one out of range).
Content contentOf(int fd, pid_t& id)
{
    id = 0;
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_size > kLongestId)
        return Content::Other;
    char text[kLongestId + 1];
    const ssize_t got = ::pread(fd, text, kLongestId + 1, 0);
    if (got < 0 || got > kLongestId)
        return Content::Other;
    if (got == 0)
        return Content::Empty;
    size_t digits = 0;
    while (digits < static_cast<size_t>(got) && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 ||
        (digits != static_cast<size_t>(got) && !(digits + 1 == static_cast<size_t>(got) && text[digits] == '\n')))
        return Content::Other;
    text[digits] = '\0';
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > 0 && value == static_cast<pid_t>(value))
        id = static_cast<pid_t>(value);
    return Content::ProcessId;
}

// The path of the program file that `link` (a /proc/<id>/exe) leads to, as the system gives it: an
// unlinked file's path followed by " (deleted)". "" when it cannot be read.
std::string programPath(const char* link)
{
    char path[PATH_MAX];
    const ssize_t length = readlink(link, path, sizeof path);
    return length > 0 && static_cast<size_t>(length) < sizeof path ? std::string(path, static_cast<size_t>(length))
                                                                   : std::string();
}

// Whether process `id` runs the program this process runs: the same file, whatever its path, or
// the file that this one replaced at its path (an upgrade in place: the package manager writes the
// new program file and renames it over the old one, which lives on, unlinked, while the daemon
// started from it runs). False when it does not, has ended, or cannot be looked at.
bool runsThisProgram(pid_t id)
{
    if (id <= 0)
        return false;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(id));
    struct stat theirs;
    struct stat ours;
    if (stat(link, &theirs) != 0 || stat("/proc/self/exe", &ours) != 0)
        return false;
    if (isSameFile(theirs, ours))
        return true;
    const std::string unlinked = " (deleted)";
    const std::string path = programPath("/proc/self/exe");
    return !path.empty() && programPath(link) == path + unlinked && theirs.st_nlink == 0;
}

// The process that took the flock held on `file`, as the system lists it; 0 when unknown (the
// list cannot be read, or that process has ended since).
pid_t lockMaker(const struct stat& file)
{
    FILE* const locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr)
        return 0;
    pid_t maker = 0;
    char line[256];
    while (maker == 0 && std::fgets(line, sizeof line, locks) != nullptr)
    {
        int id = 0;
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long long inode = 0;
        char kind[16];
        // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10953330 0 EOF"; a waiting request's line has "->"
        // where the kind is, and does not match.
        if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &id, &major, &minor, &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && major == major(file.st_dev) && minor == minor(file.st_dev) &&
            inode == file.st_ino && id > 0)
            maker = id;
    }
    std::fclose(locks);
    return maker;
}

} // namespace

PidFile::PidFile(const char* path, const std::vector<OtherFile>& others) : m_path(path)
{
    for (int tries = 0; tries < kOpenTries; ++tries)
    {
        if (open(path, others))
            return;
    }
    m_failure = "it keeps being removed or replaced";
}

PidFile::~PidFile()
{
    remove(getpid());
}

bool PidFile::open(const char* path, const std::vector<OtherFile>& others)
{
    // Never O_TRUNC: the file is emptied only once held and known to be a pid file. O_NONBLOCK
    // keeps a FIFO at the path from blocking the open.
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
    // Before the lock: a file the run reads or writes for another purpose is not even locked.
    if (const OtherFile* other = findOtherFile(status, others))
    {
        m_refusal = "is " + other->role + " '" + other->path + "'";
        return true;
    }
    pid_t id = 0;
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK)
        {
            m_failure = std::strerror(errno);
            return true;
        }
        // Its holder's id is written once its start succeeded; until then only the lock's maker,
        // the command that waits for that start, tells whose it is.
        const Content content = contentOf(file.get(), id);
        if (content == Content::ProcessId && runsThisProgram(id))
        {
            m_holder = Holder::RunningDaemon;
            m_holderId = id;
        }
        else if (content == Content::Empty && runsThisProgram(lockMaker(status)))
            m_holder = Holder::StartingDaemon;
        else
            m_holder = Holder::NoDaemon;
        return true;
    }
    // The run that held it until now may have removed it between our open and our lock, and
    // another may have put a new one at the path: a lock on what the path no longer leads to
    // holds nothing.
    struct stat atPath;
    if (lstat(path, &atPath) != 0 || !isSameFile(atPath, status))
        return false;
    // Decided under the lock, so that no run of ours writes the file meanwhile.
    if (contentOf(file.get(), id) == Content::Other)
    {
        m_refusal = "holds something other than a process id (it is no pid file)";
        return true;
    }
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
    return fstat(m_file.get(), &held) == 0 && lstat(m_path.c_str(), &atPath) == 0 && isSameFile(held, atPath);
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

void PidFile::remove(pid_t daemon)
{
    if (!held())
        return;
    // Unlinked before the lock goes: from its release on, the path may belong to another run.
    pid_t id = 0;
    const Content content = contentOf(m_file.get(), id);
    if (pathLeadsToFile() && (content == Content::Empty || (content == Content::ProcessId && id == daemon)))
        unlink(m_path.c_str());
    m_file.reset();
}

} // namespace runkel
