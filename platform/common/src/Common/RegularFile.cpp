#include "Common/RegularFile.h"

#include <sys/stat.h>

namespace Common {

std::string RegularFile::problemAt(const char* path)
{
    struct stat status;
    if (::stat(path, &status) != 0 || S_ISREG(status.st_mode))
        return std::string();
    return S_ISDIR(status.st_mode) ? "it is a folder" : "not a regular file";
}

} // namespace Common
