#include "net/Redaction.h"

#include "Common/Redaction.h"

namespace net {

namespace {

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string maskOptionItem(const std::string& item)
{
    const std::string::size_type equals = item.find('=');
    if (equals == std::string::npos || !endsWith(item.substr(0, equals), "Password"))
        return item;
    return item.substr(0, equals + 1) + Common::Redaction::kMask;
}

} // namespace

std::string maskUriSecrets(const std::string& uriText)
{
    return Common::Redaction::maskPassword(uriText);
}

std::string maskProxyDescription(const std::string& description)
{
    return Common::Redaction::maskProxyPassword(description);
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
