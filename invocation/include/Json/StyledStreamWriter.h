#pragma once

#include "Json/StyledLayout.h"

#include <iosfwd>
#include <string>

namespace Json {

class Value;

// The styled form written to a stream, indented by the given unit. Every
// indent starts a new line, so the text begins with a line feed and a nested
// object or a several-lines array opens on a line of its own.
class StyledStreamWriter
{
public:
    explicit StyledStreamWriter(const std::string& indentation = "\t");

    // Writes the text and a line feed to out; the stream is not kept.
    void write(std::ostream& out, const Value& root);

private:
    std::ostream* document_; // only during write
    StyledLayout layout_;
};

// Writes the value with a StyledStreamWriter indenting by one tab.
std::ostream& operator<<(std::ostream& out, const Value& root);

} // namespace Json
