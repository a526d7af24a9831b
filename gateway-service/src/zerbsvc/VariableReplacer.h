// Substitution of "${Name}" references in rule texts.
#pragma once

#include <boost/regex.hpp>

#include <string>
#include <vector>

namespace zerbsvc {

class IVariableMap;

// Compiles its pattern once; replaceAll is const and may run on several threads at once.
class VariableReplacer
{
public:
    VariableReplacer();

    // Replaces every "${Name}" (the name runs to the first "}") by the value map gives for it, or
    // by nothing when no map knows the name. One pass, left to right: inserted values are never
    // scanned for references themselves, and nothing is escaped.
    void replaceAll(std::string& text, const IVariableMap& map) const;
    // The names text refers to, in order, as replaceAll would look them up.
    std::vector<std::string> references(const std::string& text) const;

private:
    const boost::regex m_reference;
};

} // namespace zerbsvc
