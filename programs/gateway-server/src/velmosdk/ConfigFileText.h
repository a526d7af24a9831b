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
    // (a "#" starts a comment, every other line is "key=value", blanks around the key trimmed), or
    // "" when each names one of keys. A line is named by its number, and by its key only where that
    // is one edit from one of keys (Common::Spelling::slipOf), with the key it is a slip of: "line
    // <n> holds the unrecognised option '<key>' (did you mean '<known>'?)". Any other line is named
    // by its number alone, never by its key, its value or its text: one holding another key ("line
    // <n> holds an unrecognised option (...)"), a "[section]" line, which the library would put
    // before the keys after it ("line <n> is a '[section]' line: ..."), and one that is no
    // "key=value" ("line <n> is no 'key=value' line (...)"). A file named by mistake may hold a
    // secret anywhere: a key ending in "=" (base64), a section's name.
    static std::string unreadLine(const std::string& text, const std::set<std::string>& keys);
};

} // namespace velmosdk
