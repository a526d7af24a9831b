#include "Common/Redaction.h"

namespace Common {

const char Redaction::kMask[] = "***";

namespace {

// pathEndsUserInfo: a "/" or "?" before the user info's ":" means there is no user info (it ends
// a URI's authority; "#" does not, as URIs are parsed).
std::string maskUserInfo(const std::string& text, bool pathEndsUserInfo)
{
    const std::string::size_type schemeEnd = text.find("://");
    const std::string::size_type userStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::string::size_type at = text.rfind('@');
    if (at == std::string::npos || at < userStart)
        return text;
    const std::string::size_type colon = text.find(':', userStart);
    if (colon == std::string::npos || colon > at)
        return text;
    if (pathEndsUserInfo && text.find_first_of("/?", userStart) < colon)
        return text;
    return text.substr(0, colon + 1) + Redaction::kMask + text.substr(at);
}

} // namespace

std::string Redaction::maskPassword(const std::string& text)
{
    return maskUserInfo(text, true);
}

std::string Redaction::maskProxyPassword(const std::string& description)
{
    return maskUserInfo(description, false);
}

} // namespace Common
