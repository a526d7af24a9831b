/*
 * Runs an expression over its own copy of the resource and answers variable lookups from the
 * groups captured.
 */
#include "zerbsvc/RegexMatchesVariableMap.h"

namespace zerbsvc {

RegexMatchesVariableMap::RegexMatchesVariableMap(const char* resource) : m_resource(resource) {}

bool RegexMatchesVariableMap::match(const boost::regex& expression)
{
    return boost::regex_match(m_resource, m_results, expression);
}

bool RegexMatchesVariableMap::lookup(const char* name, std::string& value) const
{
    try
    {
        // value is overwritten even when the answer is false.
        value = m_results[name].str();
        return !value.empty();
    }
    catch (...)
    {
        return false;
    }
}

} // namespace zerbsvc
