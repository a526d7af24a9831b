#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace selftest {

// What the JSON writers must give for a finite double: "%#.16g" when that reads back as the same
// double (a float widened to a double: always), else "%#.17g"; then a trailing "." goes and
// trailing zeros after the point are cut to one. Exponent forms stay as printed. Slow and plainly
// right: the yardstick the writers' faster code is held to.
inline std::string printfRule(double value, bool widenedFloat = false)
{
    char text[64];
    std::snprintf(text, sizeof text, "%#.16g", value);
    if (!widenedFloat && std::strtod(text, nullptr) != value)
        std::snprintf(text, sizeof text, "%#.17g", value);
    std::string written(text);
    if (written.find('e') != std::string::npos)
        return written;
    if (written.back() == '.')
        written.pop_back();
    else if (written.back() == '0')
    {
        written.erase(written.find_last_not_of('0') + 1);
        written += '0';
    }
    return written;
}

} // namespace selftest
