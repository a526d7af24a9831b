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
    const std::string::size_type authorityStart = schemeEnd + 3;
    std::string::size_type authorityEnd = uriText.find_first_of("/?", authorityStart);
    if (authorityEnd == std::string::npos)
        authorityEnd = uriText.size();
    const std::string::size_type at = uriText.find('@', authorityStart);
    if (at == std::string::npos || at >= authorityEnd)
        return uriText;
    return uriText.substr(0, authorityStart) + maskUserInfo(uriText.substr(authorityStart, at - authorityStart)) +
           uriText.substr(at);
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
