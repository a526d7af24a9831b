#pragma once

#include <string>

namespace runkel {

// The pid file of a daemon run: holds the process id in decimal, without a
// line end, for as long as the object lives.
//
// The file is written only as a regular file reached without following a
// symbolic link at its last component, so a link planted at a predictable
// path cannot redirect the write. A path that cannot be written that way is
// skipped silently and left alone.
class PidFile
{
public:
    // Writes the calling process's id to `path`.
    explicit PidFile(const char* path);
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    // Removes the file if this object wrote it.
    ~PidFile();

private:
    static bool write(const char* path);

    const std::string m_path;
    const bool m_written;
};

} // namespace runkel
