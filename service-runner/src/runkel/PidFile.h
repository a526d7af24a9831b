#pragma once

#include <string>

namespace runkel {

// The pid file of a daemon run: holds the process id in decimal, without a
// line end, for as long as the object lives.
//
// The file is written only as a regular file reached without following a
// symbolic link at its last component, so a link planted at a predictable
// path cannot redirect the write. A path that cannot be written that way is
// left alone, and failure() says why.
class PidFile
{
public:
    // Writes the calling process's id to `path`.
    explicit PidFile(const char* path);
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    // Removes the file if this object wrote it.
    ~PidFile();

    // "" when the file holds the id; else why not (the system's text, "it is
    // a symbolic link" or "not a regular file").
    const std::string& failure() const { return m_failure; }

private:
    // Sets m_owned once the file is ours to remove; returns failure().
    std::string write(const char* path);

    const std::string m_path;
    bool m_owned;
    std::string m_failure;
};

} // namespace runkel
