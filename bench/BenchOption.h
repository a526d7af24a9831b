// One "--name=value" argument of a benchmark program's command line.
#pragma once

#include <climits>
#include <cstdlib>
#include <string>

struct BenchOption
{
    explicit BenchOption(const std::string& argument)
    {
        const size_t equals = argument.find('=');
        name = argument.substr(0, equals);
        value = equals == std::string::npos ? "" : argument.substr(equals + 1);
        char* end = nullptr;
        const long parsed = std::strtol(value.c_str(), &end, 10);
        if (!value.empty() && *end == '\0' && parsed >= 0 && parsed <= INT_MAX)
            number = parsed;
    }

    // Whether the value is a whole number from 0 (or 1) to INT_MAX.
    bool whole() const { return number >= 0; }
    bool positive() const { return number > 0; }

    std::string name;  // up to the '=', the whole argument without one
    std::string value; // after the '=', empty without one
    long number = -1;  // the value as a whole number, -1 when it is none
};
