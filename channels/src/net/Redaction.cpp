#include "net/Redaction.h"

#include "Common/Redaction.h"

#include "net/OptionKeys.h"

#include <cctype>
#include <cstring>

namespace net {

std::string maskUriSecrets(const std::string& uriText)
{
    return Common::Redaction::maskPassword(uriText);
}

std::string maskProxyDescription(const std::string& description)
{
    return Common::Redaction::maskProxyPassword(description);
}

std::vector<ShownOptionItem> showOptionItems(const char* options)
{
    std::vector<ShownOptionItem> shown;
    if (!options)
        return shown;
    const std::string text(options);
    // Whether the item before holds a value that may be secret, or was hidden: the next one may be
    // that value's rest.
    bool afterSecret = false;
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
        entry.meant = misspeltOptionKey(entry.key);
        const bool known = isOptionKey(entry.key);
        const bool shownWhole = isPublicOptionKey(entry.key);
        if (shownWhole)
            entry.text = item;
        else if (afterSecret && !known && entry.meant.empty())
        {
            entry.key.clear();
            entry.hidden = true;
            entry.text = Common::Redaction::kMask;
        }
        else if (equals == std::string::npos)
            entry.text = item;
        else
            entry.text = entry.key + "=" + Common::Redaction::kMask;
        const bool slipOfPublic = !entry.meant.empty() && isPublicOptionKey(entry.meant);
        afterSecret = entry.hidden || (equals != std::string::npos && !shownWhole && !slipOfPublic);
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

std::vector<std::string> maskArguments(const std::vector<std::string>& arguments)
{
    // What the argument before leaves for this one: nothing, the value of a known option, or
    // perhaps the value of an unknown one.
    enum class Pending
    {
        Nothing,
        KnownValue,
        MaybeValue
    };
    Pending pending = Pending::Nothing;
    ProgramOptionValue kind = ProgramOptionValue::None;
    const auto showValue = [](ProgramOptionValue of, const std::string& value) {
        return of == ProgramOptionValue::OptionString ? maskOptionSecrets(value.c_str()) : maskUriSecrets(value);
    };
    std::vector<std::string> shown;
    shown.reserve(arguments.size());
    for (const std::string& argument : arguments)
    {
        if (pending == Pending::KnownValue)
        {
            shown.push_back(showValue(kind, argument));
            pending = Pending::Nothing;
            continue;
        }
        const bool isName = argument.size() > 1 && argument[0] == '-';
        const std::string::size_type equals = isName ? argument.find('=') : std::string::npos;
        const std::string name = argument.substr(0, equals);
        const bool known = isName && isProgramOption(name, kind);
        if (pending == Pending::MaybeValue && !known)
        {
            shown.push_back(Common::Redaction::kMask);
            pending = isName ? Pending::MaybeValue : Pending::Nothing;
            continue;
        }
        if (!isName)
        {
            shown.push_back(maskOptionSecrets(maskUriSecrets(argument).c_str()));
            pending = Pending::Nothing;
        }
        else if (equals != std::string::npos)
        {
            const bool showsValue = known && kind != ProgramOptionValue::None;
            shown.push_back(name + "=" +
                            (showsValue ? showValue(kind, argument.substr(equals + 1)) : Common::Redaction::kMask));
            pending = Pending::Nothing;
        }
        else
        {
            shown.push_back(argument);
            pending = !known                             ? Pending::MaybeValue
                      : kind == ProgramOptionValue::None ? Pending::Nothing
                                                         : Pending::KnownValue;
        }
    }
    return shown;
}

std::string maskArgumentSecrets(const std::string& argument)
{
    return maskArguments({argument}).front();
}

} // namespace net
