// The named groups of one rule match, as variables.
#pragma once

#include "zerbsvc/IVariableMap.h"

#include <boost/regex.hpp>

#include <string>

namespace zerbsvc {

// Owns the text its match results point into, so it is never copied. Made for one request on
// the resolving thread; read-only once match has run.
class RegexMatchesVariableMap : public IVariableMap
{
public:
    explicit RegexMatchesVariableMap(const char* resource);
    RegexMatchesVariableMap(const RegexMatchesVariableMap&) = delete;
    RegexMatchesVariableMap& operator=(const RegexMatchesVariableMap&) = delete;

    // Matches expression against the whole resource. Throws what the regular-expression library
    // throws (a match beyond its complexity limit).
    bool match(const boost::regex& expression);

    // The text of the leftmost group called name that took part in the match; a group that
    // matched nothing or the empty text counts as absent, so the next map of a chain is asked.
    bool lookup(const char* name, std::string& value) const override;

private:
    const std::string m_resource;
    boost::smatch m_results;
};

} // namespace zerbsvc
