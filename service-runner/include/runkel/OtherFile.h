// A file that a run uses for another purpose, and how a file is told to be one of them: the one home
// of that identity check, for the pid file the runner writes and for what its program writes (its
// log). Header-only, so that the library exports no more than its runner.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace runkel {

// A file that a run reads or writes for another purpose, which a file it writes must never be.
struct OtherFile
{
    std::string role; // as a line names it: "the configuration file"
    std::string path;
};

// Whether two statuses (fstat, stat or lstat) describe one file: the same device and inode.
inline bool isSameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The first of `others` that is the file `file` describes (as fstat or stat gave it), or null: the
// files are compared, not their names, so any spelling of a path, a hard or symbolic link and a bind
// mount lead to the same one. Others that do not exist, or have an empty path, are none.
inline const OtherFile* findOtherFile(const struct stat& file, const std::vector<OtherFile>& others)
{
    for (const OtherFile& other : others)
    {
        struct stat otherStatus;
        if (!other.path.empty() && ::stat(other.path.c_str(), &otherStatus) == 0 && isSameFile(otherStatus, file))
            return &other;
    }
    return nullptr;
}

} // namespace runkel
