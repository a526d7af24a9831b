#include "Common/Spelling.h"

#include <algorithm>
#include <cctype>

namespace Common {

namespace {

std::string lowered(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether a becomes b by at most one edit: a letter added, left out or replaced, or two
// neighbours swapped.
bool oneEditApart(const std::string& a, const std::string& b)
{
    if (a.size() > b.size())
        return oneEditApart(b, a);
    if (b.size() - a.size() > 1)
        return false;
    size_t first = 0;
    while (first < a.size() && a[first] == b[first])
        ++first;
    if (first == a.size())
        return true;
    if (a.size() < b.size())
        return a.compare(first, std::string::npos, b, first + 1, std::string::npos) == 0;
    if (a.compare(first + 1, std::string::npos, b, first + 1, std::string::npos) == 0)
        return true;
    return first + 1 < a.size() && a[first] == b[first + 1] && a[first + 1] == b[first] &&
           a.compare(first + 2, std::string::npos, b, first + 2, std::string::npos) == 0;
}

} // namespace

std::string Spelling::slipOf(const std::string& written, const std::vector<std::string>& known)
{
    if (written.empty() || std::find(known.begin(), known.end(), written) != known.end())
        return std::string();
    const std::string slip = lowered(written);
    const auto near = std::find_if(known.begin(), known.end(),
                                   [&slip](const std::string& one) { return oneEditApart(slip, lowered(one)); });
    return near == known.end() ? std::string() : *near;
}

} // namespace Common
