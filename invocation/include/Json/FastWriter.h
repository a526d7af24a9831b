#pragma once

#include "Json/Writer.h"

#include <cstddef>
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

    // The text of root. A writer that writes again reserves the length of its last text first.
    std::string write(const Value& root) override;
    // Appends the text of root to out, which keeps what it held: one buffer for a text that has
    // other text around it.
    void write(const Value& root, std::string& out);

private:
    void writeValue(const Value& value, std::string& out) const;

    std::size_t lastLength_ = 0;
    bool yamlCompatibilityEnabled_;
};

} // namespace Json
