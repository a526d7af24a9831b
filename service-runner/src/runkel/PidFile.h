#pragma once

#include "runkel/Descriptor.h"
#include "runkel/OtherFile.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace runkel {

// The pid file of a daemon run. It belongs to the run that holds its lock (flock, exclusive),
// taken without waiting when the object is made and kept until remove() or the destructor: the
// file names a live daemon exactly while it is locked, and one left by a killed daemon is free to
// take over. A fork's copy shares the lock, and the lock ends only once every copy is closed; the
// descriptor is close-on-exec, so no program started later holds it.
//
// The file is used only as a regular file reached without following a symbolic link at its last
// component, so a link planted at a predictable path cannot redirect the write. A path that
// cannot be used that way is left alone, and failure() says why. A file that may be another's
// (one that holds anything but a process id, or one of the run's other files) is never written,
// emptied or removed: refusal() says why.
//
// Not thread-safe: one thread uses the object.
class PidFile
{
public:
    // What another run's hold on the file tells of the process behind it.
    enum class Holder
    {
        None,           // no other run holds the file
        RunningDaemon,  // the file names a live process of this program (or of the one this program file
                        // replaced at its path): holderId() is its id
        StartingDaemon, // the file names no one yet, and a process of this program made the lock
        NoDaemon,       // neither: the file is locked by something that is no daemon of this program
    };

    // Opens `path` (created with mode 0644 when missing) and takes its lock, unless it is one of
    // `others` (compared as files, whatever their paths). Once held, the file is emptied only
    // when it is empty or holds a process id (digits and a line end), so that no id of an earlier
    // run remains in a file that now belongs to this one; any other content lets it go untouched.
    PidFile(const char* path, const std::vector<OtherFile>& others);
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    // remove(getpid()).
    ~PidFile();

    // Whether this object holds the file.
    bool held() const { return m_file.get() >= 0; }
    // Whether another run holds the file, and what is known of it.
    Holder holder() const { return m_holder; }
    // With Holder::RunningDaemon, the id that the run holding the file wrote into it.
    pid_t holderId() const { return m_holderId; }
    // "" while held or held by another; else why the file cannot be used (the system's text, "it
    // is a symbolic link" or "not a regular file"): the run may go on without it.
    const std::string& failure() const { return m_failure; }
    // "" unless the path leads to a file that is not the run's to write ("is the log file '…'",
    // "holds something other than a process id"): the run must not go on with it as its pid file.
    const std::string& refusal() const { return m_refusal; }

    // Writes the calling process's id, in decimal without a line end, into the held file. "" when
    // written; else why not (the file stays held).
    std::string writeOwnId();

    // Removes the file while it is held, its path still leads to it and it is empty or holds
    // `daemon`'s id, then lets it go: never a file another run holds, one put at the path since,
    // nor one that someone wrote something else into. Does nothing once done.
    void remove(pid_t daemon);

private:
    // One try at opening and locking; false when the path led elsewhere once locked (the file was
    // removed or replaced meanwhile), and the try is to be made again.
    bool open(const char* path, const std::vector<OtherFile>& others);
    // Whether the path still leads to the file held.
    bool pathLeadsToFile() const;

    const std::string m_path;
    Descriptor m_file; // held while open
    Holder m_holder = Holder::None;
    pid_t m_holderId = 0;
    std::string m_failure;
    std::string m_refusal;
};

} // namespace runkel
