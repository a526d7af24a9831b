// Sample values and their descriptions for the recording servants of generated interface code.
// A sample of seed n is a value that differs from the samples of nearby seeds and from the
// default value, so a field read into the wrong place or not at all shows in its description.
#pragma once

#include "ZERB/IObject.h"
#include "ZERB/IRecord.h"

#include <string>
#include <vector>

namespace zidltest {

void sample(int& value, int seed);
void sample(bool& value, int seed);
void sample(double& value, int seed);
void sample(std::string& value, int seed);

// Two elements, of seeds seed and seed + 1000; the element type's own sample (found by argument
// dependent lookup for records) fills each.
template <typename T>
void sample(std::vector<T>& values, int seed)
{
    values.clear();
    for (int i = 0; i < 2; ++i)
    {
        T element{};
        sample(element, seed + 1000 * i);
        values.push_back(element);
    }
}

std::string describe(int value);
std::string describe(bool value);
std::string describe(double value);
std::string describe(const std::string& value);
std::string describe(const std::wstring& value);
std::string describe(char const* value);
// "null" or "@" and the object's local object id.
std::string describe(const ZERB::IObject* object);
// The fields the record writes, "{name=value, ...}", records within records nested.
std::string describe(const ZERB::IRecord& record);
std::string describe(const std::vector<int>& values);
std::string describe(const std::vector<bool>& values);
std::string describe(const std::vector<double>& values);
std::string describe(const std::vector<std::string>& values);

template <typename Record>
std::string describe(const std::vector<Record>& records)
{
    std::string text = "[";
    for (const auto& record : records)
        text += (text.size() > 1 ? ", " : "") + describe(static_cast<const ZERB::IRecord&>(record));
    return text + "]";
}

// The entries of a generated name table, up to its closing "".
std::vector<std::string> namesOf(char const** table);

} // namespace zidltest
