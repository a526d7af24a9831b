/*
 * Walks the matches of one shared pattern, either to build a new text with values from the map or
 * to list the names.
 */
#include "zerbsvc/VariableReplacer.h"

#include "zerbsvc/IVariableMap.h"

namespace zerbsvc {

namespace {

const char* const strRegExp = "\\$\\{([^}]*)\\}";

} // namespace

VariableReplacer::VariableReplacer() : m_reference(strRegExp, boost::regex::perl) {}

void VariableReplacer::replaceAll(std::string& text, const IVariableMap& map) const
{
    // Built apart from text, since match and copied point into text until the loop and the last
    // append are done.
    std::string result;
    std::string::const_iterator copied = text.begin();
    bool replaced = false;
    for (boost::sregex_iterator match(text.begin(), text.end(), m_reference), end; match != end; ++match)
    {
        result.append(copied, (*match)[0].first);
        // Fresh for each match, so a failed lookup can't insert the previous value.
        std::string value;
        map.lookup((*match)[1].str().c_str(), value);
        result += value;
        copied = (*match)[0].second;
        replaced = true;
    }
    if (!replaced)
        return;
    // For "a${x}b" with x = 1, result holds "a1" here and still needs "b".
    result.append(copied, text.cend());
    text.swap(result);
}

std::vector<std::string> VariableReplacer::references(const std::string& text) const
{
    std::vector<std::string> names;
    for (boost::sregex_iterator match(text.begin(), text.end(), m_reference), end; match != end; ++match)
        names.push_back((*match)[1].str());
    return names;
}

} // namespace zerbsvc
