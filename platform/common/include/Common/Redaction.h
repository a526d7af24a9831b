// Secrets never reach a log line or an error text, and a peer's text never forges one: the one
// routine that hides the password of a URI or a proxy description, and the one that makes text a
// peer chose safe to put in a log line, below every library that shows either.
#pragma once

#include "common_export.h"

#include <string>

namespace Common {

// Stateless; any thread.
class COMMON_EXPORT Redaction
{
public:
    // What a hidden secret is shown as.
    static const char kMask[];

    // [scheme "://"] [user [":" password] "@"] host [":" port] [path] [query], as a URI or a proxy
    // lookup writes it, with the password replaced by kMask: "ssl://user:secret@host:8080" ->
    // "ssl://user:***@host:8080". Passwords are often written unescaped, so the user info is
    // taken to end at the last "@" of the text, and the password runs from the first ":" of the
    // user info to there: a "/", "?", "@" or ":" inside it is hidden whole. A text whose user name
    // would hold "/" or "?" has no user info (the "@" belongs to a path or query), and one
    // without ":" in its user info has no password; both come back unchanged. An "@" in the
    // path or query of a text with a port masks more than the password: the text cannot tell that
    // apart from a password holding "/", and hiding too much is the safe side.
    static std::string maskPassword(const std::string& text);

    // A proxy description as the proxy lookup gives it, masked as the proxy library's parser reads
    // it: the user info is everything before the "@" (the last one, as above) behind the scheme,
    // "/", "?" and "#" included, so "DOMAIN/user:secret@proxy:8080" ->
    // "DOMAIN/user:***@proxy:8080". Otherwise as maskPassword.
    static std::string maskProxyPassword(const std::string& description);

    // Text a peer chose (a resource, a version, a name, a header line, an error text), made safe
    // for one log line: every control character (below 0x20, and 0x7F) is written as "\xNN" and
    // a backslash as "\\", so a peer can neither start a line of its own nor fake an escape.
    // Everything else, bytes of multi-byte characters included, is kept. For log lines only:
    // what is sent back to the peer stays as it came.
    static std::string escapeForLog(const std::string& text);
    // The same for wide text; the escapes are written as wide characters.
    static std::wstring escapeForLog(const std::wstring& text);
};

} // namespace Common
