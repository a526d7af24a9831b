#include "net/Redaction.h"

#include "Common/Redaction.h"

#include <cctype>

namespace net {

namespace {

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool endsWithIgnoringCase(const std::string& text, const std::string& lowerSuffix)
{
    if (text.size() < lowerSuffix.size())
        return false;
    const std::string::size_type start = text.size() - lowerSuffix.size();
    for (std::string::size_type i = 0; i < lowerSuffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[start + i])) != lowerSuffix[i])
            return false;
    return true;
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

std::string maskArgumentSecrets(const std::string& argument)
{
    std::string::size_type valueStart = 0;
    if (!argument.empty() && argument[0] == '-')
    {
        const std::string::size_type equals = argument.find('=');
        if (equals != std::string::npos)
        {
            if (endsWithIgnoringCase(argument.substr(0, equals), "password"))
                return argument.substr(0, equals + 1) + Common::Redaction::kMask;
            valueStart = equals + 1;
        }
    }
    return argument.substr(0, valueStart) + maskOptionSecrets(maskUriSecrets(argument.substr(valueStart)).c_str());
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
