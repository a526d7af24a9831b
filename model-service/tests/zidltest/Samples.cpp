/*
 * Derives repeatable values from a seed and renders values as text, so that they can be compared
 * as strings. The list and record forms build on simpler ones: a list joins its elements'
 * descriptions, and a record writes its fields into a packet whose text is put in braces. No state
 * is kept between calls.
 */
#include "zidltest/Samples.h"

#include "zidltest/FieldPacket.h"

#include <cstdio>

namespace zidltest {

void sample(int& value, int seed)
{
    value = 1000 + seed;
}

void sample(bool& value, int seed)
{
    // Neighbouring seeds alternate, but seed and seed + 1000 have the same parity, so both
    // elements of a sampled bool vector are equal: seed 3 gives true twice.
    value = seed % 2 == 1;
}

void sample(double& value, int seed)
{
    value = seed + 0.25;
}

void sample(std::string& value, int seed)
{
    value = "text " + std::to_string(seed) + " \xc3\xa4";
}

std::string describe(int value)
{
    return std::to_string(value);
}

std::string describe(bool value)
{
    return value ? "true" : "false";
}

std::string describe(double value)
{
    char text[64];
    // Seventeen significant digits keep different finite doubles apart; 3.25 still prints as 3.25.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string describe(const std::string& value)
{
    return "\"" + value + "\"";
}

std::string describe(const std::wstring& value)
{
    return "L\"" + std::string(value.begin(), value.end()) + "\"";
}

// Without this overload a char pointer would convert to bool in preference to std::string, and a
// literal would print as true.
std::string describe(char const* value)
{
    return value ? describe(std::string(value)) : "(null text)";
}

std::string describe(const ZERB::IObject* object)
{
    return object ? "@" + std::to_string(object->getLocalObjectId()) : "null";
}

std::string describe(const ZERB::IRecord& record)
{
    FieldPacket packet;
    record.insertSelf(packet);
    return "{" + packet.text() + "}";
}

std::string describe(const std::vector<int>& values)
{
    std::string text;
    for (int value : values)
        text += (text.empty() ? "" : ",") + describe(value);
    return "[" + text + "]";
}

std::string describe(const std::vector<bool>& values)
{
    std::string text;
    for (bool value : values)
        text += (text.empty() ? "" : ",") + describe(value);
    return "[" + text + "]";
}

std::string describe(const std::vector<double>& values)
{
    std::string text;
    for (double value : values)
        text += (text.empty() ? "" : ",") + describe(value);
    return "[" + text + "]";
}

std::string describe(const std::vector<std::string>& values)
{
    std::string text;
    for (const auto& value : values)
        text += (text.empty() ? "" : ",") + describe(value);
    return "[" + text + "]";
}

std::vector<std::string> namesOf(char const** table)
{
    std::vector<std::string> names;
    // Each entry's first character is read, so the table must end with "", not with a null
    // pointer.
    for (; **table; ++table)
        names.push_back(*table);
    return names;
}

} // namespace zidltest
