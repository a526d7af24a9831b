#include "runkel/PidFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace runkel {

namespace {

// Closes a descriptor when leaving scope.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    int get() const { return m_fd; }

private:
    const int m_fd;
};

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

PidFile::PidFile(const char* path) : m_path(path), m_written(write(path)) {}

PidFile::~PidFile()
{
    if (m_written)
        unlink(m_path.c_str());
}

bool PidFile::write(const char* path)
{
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; O_TRUNC is
    // left to ftruncate so that nothing is truncated before it is known to be
    // a regular file.
    const Descriptor file(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.get() < 0)
        return false;
    struct stat status;
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    // The file is ours from here on, whatever the write makes of it.
    if (ftruncate(file.get(), 0) == 0)
        writeAll(file.get(), text, static_cast<size_t>(length));
    return true;
}

} // namespace runkel
