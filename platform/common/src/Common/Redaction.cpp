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

template <typename Text>
Text escapeControls(const Text& text)
{
    static const char kHex[] = "0123456789abcdef";
    Text escaped;
    escaped.reserve(text.size());
    for (const auto c : text)
    {
        const unsigned long code = static_cast<unsigned long>(c) & (sizeof(c) == 1 ? 0xffUL : ~0UL);
        if (code == '\\')
        {
            escaped += '\\';
            escaped += '\\';
        }
        else if (code < 0x20 || code == 0x7f)
        {
            escaped += '\\';
            escaped += 'x';
            escaped += kHex[code >> 4];
            escaped += kHex[code & 0xf];
        }
        else
        {
            escaped += c;
        }
    }
    return escaped;
}

} // namespace

std::string Redaction::escapeForLog(const std::string& text)
{
    return escapeControls(text);
}

std::wstring Redaction::escapeForLog(const std::wstring& text)
{
    return escapeControls(text);
}

std::string Redaction::maskPassword(const std::string& text)
{
    return maskUserInfo(text, true);
}

std::string Redaction::maskProxyPassword(const std::string& description)
{
    return maskUserInfo(description, false);
}

} // namespace Common
