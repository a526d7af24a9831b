#include "net/Redaction.h"

namespace net {

namespace {

const char kMask[] = "***";

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string maskOptionItem(const std::string& item)
{
    const std::string::size_type equals = item.find('=');
    if (equals == std::string::npos || !endsWith(item.substr(0, equals), "Password"))
        return item;
    return item.substr(0, equals + 1) + kMask;
}

// The text with the password of the user info masked, the authority starting at authorityStart.
std::string maskAuthorityFrom(const std::string& text, std::string::size_type authorityStart)
{
    std::string::size_type authorityEnd = text.find_first_of("/?", authorityStart);
    if (authorityEnd == std::string::npos)
        authorityEnd = text.size();
    const std::string::size_type at = text.find('@', authorityStart);
    if (at == std::string::npos || at >= authorityEnd)
        return text;
    return text.substr(0, authorityStart) + maskUserInfo(text.substr(authorityStart, at - authorityStart)) +
           text.substr(at);
}

} // namespace

std::string maskUserInfo(const std::string& userInfo)
{
    const std::string::size_type colon = userInfo.find(':');
    if (colon == std::string::npos)
        return userInfo;
    return userInfo.substr(0, colon + 1) + kMask;
}

std::string maskUriSecrets(const std::string& uriText)
{
    const std::string::size_type schemeEnd = uriText.find("://");
    if (schemeEnd == std::string::npos)
        return uriText;
    return maskAuthorityFrom(uriText, schemeEnd + 3);
}

std::string maskProxyDescription(const std::string& description)
{
    const std::string::size_type schemeEnd = description.find("://");
    return maskAuthorityFrom(description, schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
}

std::string maskOptionSecrets(const char* options)
{
    if (!options)
        return std::string();
    const std::string text(options);
    std::string masked;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type separator = text.find(';', start);
        if (separator == std::string::npos)
        {
            masked += maskOptionItem(text.substr(start));
            return masked;
        }
        masked += maskOptionItem(text.substr(start, separator - start));
        masked += ';';
        start = separator + 1;
    }
}

} // namespace net
