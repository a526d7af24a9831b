/*
 * Writes a value tree as compact JSON on one line by appending to a single string. Both write
 * methods hand the root to writeValue, which calls itself for each element and member, so the
 * stack grows with the nesting of the tree.
 */
#include "Json/FastWriter.h"

#include "Json/ObjectValues.h"
#include "Json/Value.h"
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
    // The length of the previous document serves as the guess for this one, which spares regrowing
    // the string when a writer produces documents of similar size.
    document.reserve(lastLength_);
    writeValue(root, document);
    lastLength_ = document.size();
    return document;
}

void FastWriter::write(const Value& root, std::string& out)
{
    // Appends after whatever out already holds, and leaves lastLength_ as it was.
    writeValue(root, out);
}

namespace {

// How many entries ahead of the one being written the next one's texts and entries are asked for.
constexpr std::ptrdiff_t prefetchDistance = 4;

} // namespace

void FastWriter::writeValue(const Value& value, std::string& out) const
{
    switch (value.type())
    {
    case typeArray:
    {
        out += '[';
        // The stored elements in index order, with null for every gap.
        const Value::ObjectValues& elements = *value.value_.map_;
        // The index the output has reached, which runs ahead of the stored entries across gaps.
        // Entries at 0 and 3 give [a,null,null,b]: after a it is 1, the inner loop writes ",null"
        // for 1 and 2, and b then gets its comma because it is 3.
        unsigned long next = 0;
        for (const Value::ObjectValues::Entry *entry = elements.begin(), *end = elements.end(); entry != end; ++entry)
        {
            // The check keeps entry[prefetchDistance] inside the entries, so the last four ask for
            // nothing.
            if (end - entry > prefetchDistance)
                Value::ObjectValues::prefetch(entry[prefetchDistance].value);
            for (const unsigned long index = static_cast<unsigned long>(entry->key.index()); next < index; ++next)
                out.append(next ? ",null" : "null");
            if (next++)
                out += ',';
            writeValue(entry->value, out);
        }
        out += ']';
        break;
    }
    case typeObject:
    {
        out += '{';
        const std::size_t separatorLength = yamlCompatibilityEnabled_ ? 2 : 1; // of ": "
        const Value::ObjectValues& members = *value.value_.map_;
        for (const Value::ObjectValues::Entry *entry = members.begin(), *end = members.end(); entry != end; ++entry)
        {
            if (end - entry > prefetchDistance)
                Value::ObjectValues::prefetch(entry[prefetchDistance].value);
            if (entry != members.begin())
                out += ',';
            appendQuotedString(out, entry->key.c_str());
            // A length of 1 takes just the colon; 2 takes the space as well.
            out.append(": ", separatorLength);
            writeValue(entry->value, out);
        }
        out += '}';
        break;
    }
    // The payload straight from the value: the checked conversions would look at the type again.
    case typeByte:
        appendValueText(out, value.value_.byte_);
        break;
    case typeShort:
        appendValueText(out, value.value_.short_);
        break;
    case typeInt:
        appendValueText(out, value.value_.int_);
        break;
    case typeLong:
        appendValueText(out, value.value_.long_);
        break;
    case typeDouble:
        appendValueText(out, value.value_.double_);
        break;
    case typeString:
        appendQuotedString(out, value.value_.string_);
        break;
    // Every type without a case above, null among them, is left to appendScalarText.
    default:
        appendScalarText(out, value);
        break;
    }
}

} // namespace Json
