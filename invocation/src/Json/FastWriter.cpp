#include "Json/FastWriter.h"

#include "Json/Value.h"
#include "Json/ValueConstIterator.h"
#include "Json/ValueToString.h"

namespace Json {

FastWriter::FastWriter() : yamlCompatibilityEnabled_(false) {}

void FastWriter::enableYAMLCompatibility()
{
    yamlCompatibilityEnabled_ = true;
}

std::string FastWriter::write(const Value& root)
{
    std::string document;
    document.reserve(lastLength_);
    writeValue(root, document);
    lastLength_ = document.size();
    return document;
}

void FastWriter::write(const Value& root, std::string& out)
{
    writeValue(root, out);
}

void FastWriter::writeValue(const Value& value, std::string& out) const
{
    switch (value.type())
    {
    case typeArray:
    {
        out += '[';
        // The stored elements in index order, with null for every gap.
        unsigned long next = 0;
        for (ValueConstIterator it = value.begin(), end = value.end(); it != end; ++it)
        {
            for (unsigned long index = it.index(); next < index; ++next)
                out.append(next ? ",null" : "null");
            if (next++)
                out += ',';
            writeValue(*it, out);
        }
        out += ']';
        break;
    }
    case typeObject:
    {
        out += '{';
        const std::size_t separatorLength = yamlCompatibilityEnabled_ ? 2 : 1; // of ": "
        bool first = true;
        for (ValueConstIterator it = value.begin(), end = value.end(); it != end; ++it)
        {
            if (!first)
                out += ',';
            first = false;
            appendQuotedString(out, it.memberName());
            out.append(": ", separatorLength);
            writeValue(*it, out);
        }
        out += '}';
        break;
    }
    default:
        appendScalarText(out, value);
        break;
    }
}

} // namespace Json
