// The C entry points of the proxy resolution library: the same lookup as IResolver, through plain
// buffers and int results. Neither function throws; both may be called on any thread at once.
#pragma once

#include "pathwick_export.h"

extern "C" {

// Writes the descriptions of the proxies for url, joined by ";" ("" for a direct connection), with
// their terminating zero byte into buffer, which has room for size bytes. Returns 0 when copied;
// the needed size (length + 1) when it does not fit, and it fits only when size is greater than
// that; a negative code when the lookup failed (-1 for a null url, see resolve_proxy_error_desc).
// On anything but 0 the buffer is untouched, so size 0 with a null buffer asks for the size alone.
PATHWICK_EXPORT int resolve_proxy(const char* url, int size, char* buffer);

// Writes the text for a result of resolve_proxy into buffer, cut to size - 1 characters and always
// terminated; a size of 0 or less (or a null buffer) leaves the buffer untouched.
PATHWICK_EXPORT void resolve_proxy_error_desc(int code, int size, char* buffer);
}
