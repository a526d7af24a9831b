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
    document_.clear(); // keeps its capacity for the next document
    writeValue(root);
    return document_;
}

void FastWriter::writeValue(const Value& value)
{
    switch (value.type())
    {
    case typeArray:
    {
        document_ += '[';
        // The stored elements in index order, with null for every gap.
        unsigned long next = 0;
        for (ValueConstIterator it = value.begin(), end = value.end(); it != end; ++it)
        {
            for (unsigned long index = it.index(); next < index; ++next)
                document_.append(next ? ",null" : "null");
            if (next++)
                document_ += ',';
            writeValue(*it);
        }
        document_ += ']';
        break;
    }
    case typeObject:
    {
        document_ += '{';
        const char* separator = yamlCompatibilityEnabled_ ? ": " : ":";
        bool first = true;
        for (ValueConstIterator it = value.begin(), end = value.end(); it != end; ++it)
        {
            if (!first)
                document_ += ',';
            first = false;
            appendQuotedString(document_, it.memberName());
            document_ += separator;
            writeValue(*it);
        }
        document_ += '}';
        break;
    }
    default:
        appendScalarText(document_, value);
        break;
    }
}

} // namespace Json
