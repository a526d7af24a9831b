// Secrets never reach a log line or an error text, and a peer's text never forges one: the one
// routine that hides the password of a URI or a proxy description, and the one that makes text a
// peer chose safe to put in a log line, below every library that shows either.
#pragma once

#include "common_export.h"

#include <cstddef>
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

    // A URI where nothing of its user info or its query may be known to be public (a program's
    // argument): the user info is hidden whole, as a token can stand where the user name does
    // ("https://***@git.example/repo.git"); scheme, host, port and path are shown, and of each
    // parameter of the path (after a ";") and item of the query only its name ("?password=***&user=***",
    // "/x;password=***", an item without "=" as "***"); a fragment is "#***". The user info runs from
    // the "://" after the scheme to the text's last "@", as maskPassword takes it; the path from the
    // first "/", "?", "#" or ";" after that. What stands before the scheme ("url=" in
    // "url=tcp://...") is shown, unless it holds a ";", "?" or "#": the "://" of a parameter, query
    // or fragment, or after no scheme, begins a value, which is masked with the rest as above. Text
    // without "://" comes back unchanged.
    static std::string maskUriCredentials(const std::string& text);

    // A URI or a resource a client gave (the resource it asks for, a WebSocket upgrade's target, a
    // URI whose path and query are those) as a person may see it: its path and the names of its
    // query's items, never their values ("/deny?access_token=***"), masked as maskUriCredentials
    // masks a URI. Unless it begins with a scheme ("ws://"; a "://" in a query's value begins
    // nothing) the whole text is the path and what follows it; a URI's user info is what stands
    // before an "@" of the authority, which ends at the first "/", "?" or "#", so that an "@" of the
    // path hides no address.
    static std::string maskClientUri(const std::string& text);
    // maskClientUri, then escapeForLog: for one field of one log line.
    static std::string escapeClientUriForLog(const std::string& text);

    // Text a peer chose (a resource, a version, a name, a header line, an error text), made safe
    // for one field of one log line: a backslash is written as "\\", a quote (' or ") as "\'" or
    // "\"", and every other byte outside printable ASCII (below 0x20, 0x7F and above) as "\xNN",
    // so a peer can neither start a line of its own, nor end the quoted field it stands in, nor
    // fake an escape, and "caf\xc3\xa9" stays apart from "caf\xc3\xa8" whatever the log's charset.
    // At most kMaxShownBytes of escaped text are shown (an escape is never cut): a longer text is
    // cut there and followed by "... (65,400 bytes)" with the length of the whole text, so that
    // what one request writes to the log stays bounded whatever it sends (ASCII: the programs log
    // in the C locale, where log4cxx shows every other byte as "?"). For log lines only:
    // what is sent back to the peer stays as it came.
    static std::string escapeForLog(const std::string& text);
    // The same for wide text, with the escapes written as wide characters: a character above 0xFF
    // as "\uNNNN", above 0xFFFF as "\UNNNNNNNN"; the length said counts characters.
    static std::wstring escapeForLog(const std::wstring& text);

    // The most bytes (characters of wide text) of escaped text that escapeForLog shows.
    static constexpr size_t kMaxShownBytes = 256;
};

} // namespace Common
