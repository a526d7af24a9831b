/*
 * Splits an option string into the name-to-text map and answers exact lookups from it.
 */
#include "tools/ParsedOptions.h"

#include <sstream>

namespace tools {

void ParsedOptions::parse(const char* text)
{
    if (!text)
        return;
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ';'))
    {
        // The empty item in "A=1;;B=2" has no "=" either, so it adds an entry under the empty
        // name.
        const std::string::size_type equals = item.find('=');
        if (equals == std::string::npos)
            m_entries[item] = std::string();
        else
            m_entries[item.substr(0, equals)] = item.substr(equals + 1);
    }
}

bool ParsedOptions::get(const std::string& name, std::string& value) const
{
    const auto entry = m_entries.find(name);
    if (entry == m_entries.end())
        return false;
    value = entry->second;
    return true;
}

bool ParsedOptions::isFlagSet(const std::string& name, const std::string& defaultText) const
{
    // Stays at the default when get finds nothing; a present but empty value replaces it and reads
    // as off.
    std::string value = defaultText;
    get(name, value);
    return value == "true";
}

} // namespace tools
