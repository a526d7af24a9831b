#pragma once

#include "Json/Writer.h"

#include <string>

namespace Json {

// The compact one-line form: no blanks, no line breaks, no comments, no line
// feed at the end. Members in name order; a missing element of a sparse array
// is written as null.
class FastWriter : public Writer
{
public:
    FastWriter();

    // Member names are followed by ": " instead of ":".
    void enableYAMLCompatibility();

    std::string write(const Value& root) override;

private:
    void writeValue(const Value& value);

    std::string document_;
    bool yamlCompatibilityEnabled_;
};

} // namespace Json
