// The gateway's configuration file as text, checked before the options library reads it: that
// library quotes a line it cannot read whole, and a file named by mistake may hold a secret there.
#pragma once

#include <set>
#include <string>

namespace velmosdk {

// Stateless; any thread.
class ConfigFileText
{
public:
    // The text of the file at path, without the byte-order mark some editors begin a UTF-8 file
    // with (the options library would take it for part of the first key). Throws
    // std::runtime_error with the system's text when the file cannot be read, and with what to do
    // when it begins with the byte-order mark of UTF-16 or UTF-32, whose every other byte the
    // options library would take for part of a key.
    static std::string read(const std::string& path);

    // Why the lines of text cannot be stored under keys, read as the options library reads them
    // (a "#" starts a comment, "[name]" a section whose name and a "." prefix the keys after it,
    // every other line is "key=value", blanks around the key trimmed), or "" when each names one
    // of keys: "unrecognised option '<key>'" for a key written with letters, digits, "-", "_" and
    // "." alone, "line <n> is no 'key=value' line (...)" for any other line. Never quotes a value, nor
    // a line that holds no such key.
    static std::string unreadLine(const std::string& text, const std::set<std::string>& keys);
};

} // namespace velmosdk
