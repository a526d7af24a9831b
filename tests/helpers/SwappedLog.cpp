// libvelmo_swapped_log.so: preloaded (LD_PRELOAD) into the gateway by the log tests, to put a
// symbolic link in a log file's place between the gateway's check of the file and the log
// library's own open of it, as another user of the log's folder could. In a process whose
// environment names a path in VELMO_SWAPPED_LOG, the log library's open of that path
// (apr_file_open, through which log4cxx opens every file) first replaces what is there by a link
// to VELMO_SWAPPED_TARGET. Any other open is the library's own.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The library's types, as its headers declare them on this platform.
struct apr_file_t;
struct apr_pool_t;
using apr_status_t = int;
using apr_int32_t = int;
using apr_fileperms_t = apr_int32_t;

extern "C" __attribute__((visibility("default"))) apr_status_t
apr_file_open(apr_file_t** file, const char* name, apr_int32_t flags, apr_fileperms_t permissions, apr_pool_t* pool)
{
    const char* const swapped = std::getenv("VELMO_SWAPPED_LOG");
    const char* const target = std::getenv("VELMO_SWAPPED_TARGET");
    if (swapped != nullptr && target != nullptr && name != nullptr && std::strcmp(name, swapped) == 0)
    {
        ::unlink(name);
        if (::symlink(target, name) != 0)
            std::abort();
    }
    using Open = apr_status_t (*)(apr_file_t**, const char*, apr_int32_t, apr_fileperms_t, apr_pool_t*);
    const auto library = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "apr_file_open"));
    if (library == nullptr)
        return ENOSYS;
    return library(file, name, flags, permissions, pool);
}
