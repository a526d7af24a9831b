#include "Common/Redaction.h"

namespace Common {

const char Redaction::kMask[] = "***";

std::string Redaction::maskPassword(const std::string& text)
{
    const std::string::size_type schemeEnd = text.find("://");
    const std::string::size_type userStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::string::size_type at = text.rfind('@');
    if (at == std::string::npos || at < userStart)
        return text;
    const std::string::size_type colon = text.find(':', userStart);
    if (colon == std::string::npos || colon > at)
        return text;
    if (text.find_first_of("/?#", userStart) < colon)
        return text;
    return text.substr(0, colon + 1) + kMask + text.substr(at);
}

} // namespace Common
