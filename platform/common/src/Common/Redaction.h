// Secrets never reach a log line or an error text: the one routine that hides the password of a
// URI or a proxy description, below every library that shows one.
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
};

} // namespace Common
