// What stands at a path where the kit expects a file it reads or writes, in an operator's words.
#pragma once

#include "common_export.h"

#include <string>

namespace Common {

// Stateless; any thread.
class COMMON_EXPORT RegularFile
{
public:
    // Why path is no file to open: "it is a folder" for a directory, "not a regular file" for a
    // FIFO, a socket or a device (a reader could wait on one for ever, a writer without a reader
    // is refused with a text that names neither). "" for a regular file, symbolic links followed,
    // and when nothing can be found at path: the caller's own open then says why.
    static std::string problemAt(const char* path);
};

} // namespace Common
