#include "runkel/PidFile.h"

#include "runkel/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace runkel {

PidFile::PidFile(const char* path) : m_path(path), m_owned(false)
{
    m_failure = write(path);
}

PidFile::~PidFile()
{
    if (m_owned)
        unlink(m_path.c_str());
}

std::string PidFile::write(const char* path)
{
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; O_TRUNC is
    // left to ftruncate so that nothing is truncated before it is known to be
    // a regular file.
    const Descriptor file(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.get() < 0)
    {
        const int error = errno;
        struct stat status;
        if (error == ELOOP)
            return "it is a symbolic link";
        // A FIFO without a reader refuses a writer that does not wait (ENXIO).
        if (lstat(path, &status) == 0 && !S_ISREG(status.st_mode))
            return "not a regular file";
        return std::strerror(error);
    }
    struct stat status;
    if (fstat(file.get(), &status) != 0)
        return std::strerror(errno);
    if (!S_ISREG(status.st_mode))
        return "not a regular file";
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    // The file is ours from here on, whatever the write makes of it.
    m_owned = true;
    if (ftruncate(file.get(), 0) != 0 || !writeAll(file.get(), text, static_cast<size_t>(length)))
        return std::strerror(errno);
    return std::string();
}

} // namespace runkel
