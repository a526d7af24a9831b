#pragma once

#include "runkel/Descriptor.h"

#include <sys/types.h>

#include <string>

namespace runkel {

// The pid file of a daemon run. It belongs to the run that holds its lock (flock, exclusive),
// taken without waiting when the object is made and kept until remove() or the destructor: the
// file names a live daemon exactly while it is locked, and one left by a killed daemon is free to
// take over. A fork's copy shares the lock, and the lock ends only once every copy is closed; the
// descriptor is close-on-exec, so no program started later holds it.
//
// The file is used only as a regular file reached without following a symbolic link at its last
// component, so a link planted at a predictable path cannot redirect the write. A path that
// cannot be used that way is left alone, and failure() says why.
//
// Not thread-safe: one thread uses the object.
class PidFile
{
public:
    // Opens `path` (created with mode 0644 when missing) and takes its lock; once held, empties
    // it, so that no id of an earlier run remains in a file that now belongs to this one.
    explicit PidFile(const char* path);
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    // remove().
    ~PidFile();

    // Whether this object holds the file.
    bool held() const { return m_file.get() >= 0; }
    // Whether another run holds the file; holder() then says which.
    bool heldByAnother() const { return m_heldByAnother; }
    // The id that the run holding the file wrote into it; 0 when it wrote none yet (it is still
    // starting, since it writes its id once started).
    pid_t holder() const { return m_holder; }
    // "" while held or held by another; else why the file cannot be used (the system's text, "it
    // is a symbolic link" or "not a regular file").
    const std::string& failure() const { return m_failure; }

    // Writes the calling process's id, in decimal without a line end, into the held file. "" when
    // written; else why not (the file stays held).
    std::string writeOwnId();

    // Removes the file while it is held and its path still leads to it, then lets it go: never a
    // file another run holds, nor one put at the path since. Does nothing once done.
    void remove();

private:
    // One try at opening and locking; false when the path led elsewhere once locked (the file was
    // removed or replaced meanwhile), and the try is to be made again.
    bool open(const char* path);
    // Whether the path still leads to the file held.
    bool pathLeadsToFile() const;

    const std::string m_path;
    Descriptor m_file; // held while open
    bool m_heldByAnother = false;
    pid_t m_holder = 0;
    std::string m_failure;
};

} // namespace runkel
