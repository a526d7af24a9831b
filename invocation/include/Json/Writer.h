#pragma once

#include <string>

namespace Json {

class Value;

// Turns a value tree into JSON text. A writer object keeps only working state
// and is used by one thread at a time.
class Writer
{
public:
    virtual ~Writer();

    virtual std::string write(const Value& root) = 0;
};

} // namespace Json
