// The option map of one transport call, filled from an option string "Key=value;Key=value".
#pragma once

#include <map>
#include <string>

namespace tools {

// Names are ordered bytewise and occur once. A plain value owned by the call that fills it. Names
// and values are kept exactly as written: nothing is trimmed, unescaped or case-folded, so lookups
// are exact.
class ParsedOptions
{
public:
    // Adds the items of text (null adds nothing) without emptying the map first. Items are split at
    // ";" as std::getline splits (a final ";" adds no empty item); the name ends at the first "=",
    // an item without "=" has the empty value; the last duplicate wins.
    void parse(const char* text);

    // True when the name is present; value receives its text.
    bool get(const std::string& name, std::string& value) const;
    // A flag is on only when its text (defaultText when the name is absent) is exactly "true".
    bool isFlagSet(const std::string& name, const std::string& defaultText) const;
    const std::map<std::string, std::string>& entries() const { return m_entries; }

private:
    std::map<std::string, std::string> m_entries;
};

} // namespace tools
