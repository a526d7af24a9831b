#pragma once

#include "Json/StyledLayout.h"
#include "Json/Writer.h"

#include <string>

namespace Json {

// The indented, human-readable form, ended by a line feed: three blanks per
// level, objects one member per line, arrays on one line while the line stays
// below 74 characters and holds no non-empty array or object (fewer than 25
// elements); comments are kept.
class StyledWriter : public Writer
{
public:
    StyledWriter();

    std::string write(const Value& root) override;

private:
    StyledLayout layout_;
};

} // namespace Json
