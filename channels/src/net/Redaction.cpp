#include "net/Redaction.h"

#include "Common/Redaction.h"

#include "net/OptionKeys.h"

#include <cctype>
#include <cstring>

namespace net {

namespace {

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

std::vector<ShownOptionItem> showOptionItems(const char* options)
{
    std::vector<ShownOptionItem> shown;
    if (!options)
        return shown;
    const std::string text(options);
    // Whether the item before showed no value that it holds: the next one may be that value's rest.
    bool afterHiddenValue = false;
    for (std::string::size_type start = 0; start < text.size();)
    {
        std::string::size_type end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;

        const std::string::size_type equals = item.find('=');
        ShownOptionItem entry;
        entry.key = item.substr(0, equals);
        const bool shownWhole = isPublicOptionKey(entry.key);
        if (shownWhole)
            entry.text = item;
        else if (afterHiddenValue && !isOptionKey(entry.key))
        {
            entry.key.clear();
            entry.hidden = true;
            entry.text = Common::Redaction::kMask;
        }
        else if (equals == std::string::npos)
            entry.text = item;
        else
            entry.text = entry.key + "=" + Common::Redaction::kMask;
        afterHiddenValue = !shownWhole && (entry.hidden || equals != std::string::npos);
        shown.push_back(std::move(entry));
    }
    return shown;
}

std::string maskOptionSecrets(const char* options)
{
    const std::vector<ShownOptionItem> items = showOptionItems(options);
    std::string masked;
    for (size_t i = 0; i < items.size(); ++i)
        masked += (i == 0 ? "" : ";") + items[i].text;
    if (options && *options && options[std::strlen(options) - 1] == ';')
        masked += ';';
    return masked;
}

} // namespace net
