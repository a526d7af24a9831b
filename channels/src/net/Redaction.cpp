#include "net/Redaction.h"

#include "Common/Redaction.h"

#include "net/OptionKeys.h"

#include <cctype>
#include <cstring>

namespace net {

namespace {

const char kBlanks[] = " \t";

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether text[start, end) is written as a key is: letters, digits, "_", "-" and ".". A word
// holding anything else before its "=" or ":" (a blank, a "/", a "?") is no key, whatever it holds.
bool isKey(const std::string& text, std::string::size_type start, std::string::size_type end)
{
    if (start >= end || end > text.size())
        return false;
    for (std::string::size_type i = start; i < end; ++i)
    {
        const char c = text[i];
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// Whether text begins with "scheme://".
bool startsWithUri(const std::string& text)
{
    const std::string::size_type end = text.find("://");
    if (end == std::string::npos || end == 0 || !isAsciiLetter(text[0]))
        return false;
    for (std::string::size_type i = 1; i < end; ++i)
    {
        const char c = text[i];
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// "key:" on its own, whose value is the next word ("password: T10").
bool isKeyAndColon(const std::string& word)
{
    return !word.empty() && word.back() == ':' && isKey(word, 0, word.size() - 1);
}

// "/key:value" (or "/key:"), as a command line of another system writes an option; the colon's place.
std::string::size_type slashKeyColon(const std::string& word)
{
    if (word.empty() || word[0] != '/')
        return std::string::npos;
    const std::string::size_type colon = word.find(':');
    return colon != std::string::npos && isKey(word, 1, colon) ? colon : std::string::npos;
}

// Whether a word is, or begins with, a key that the rest may be the value of.
bool holdsKey(const std::string& word)
{
    const std::string::size_type equals = word.find('=');
    return (equals != std::string::npos && isKey(word, 0, equals)) || isKeyAndColon(word) ||
           slashKeyColon(word) != std::string::npos;
}

// Shows a program's arguments one after the other, word by word (an argument holding blanks is
// judged word by word, its blanks kept), by the rule of option strings: a value is shown only where
// it is known to be public. One object for one command line: what a word leaves pending (a value
// after an option's name or a "key:") applies to the next word, in the same argument or the next.
class ArgumentShower
{
public:
    explicit ArgumentShower(const std::vector<std::string>& filledByGateway) : m_filled(filledByGateway) {}

    std::string show(const std::string& argument)
    {
        // The value of one of the programs' own options: the whole argument, blanks and all.
        if (m_pending == Pending::KnownValue)
        {
            m_pending = Pending::Nothing;
            return showValue(argument);
        }
        // Only inside one argument can a word be the rest of the value before it.
        m_restHidden = false;
        std::string shown;
        for (std::string::size_type at = 0; at < argument.size();)
        {
            const std::string::size_type wordStart = argument.find_first_not_of(kBlanks, at);
            shown.append(argument, at, wordStart == std::string::npos ? std::string::npos : wordStart - at);
            if (wordStart == std::string::npos)
                break;
            const std::string::size_type wordEnd = argument.find_first_of(kBlanks, wordStart);
            shown += showWord(argument.substr(wordStart, wordEnd == std::string::npos ? wordEnd : wordEnd - wordStart));
            at = wordEnd;
        }
        return shown;
    }

private:
    // What the word before leaves for this one: nothing, the value of one of the programs' own
    // options, perhaps the value of another option, or surely the value of a key ("password:").
    enum class Pending
    {
        Nothing,
        KnownValue,
        MaybeValue,
        SecretValue
    };

    std::string showValue(const std::string& value) const
    {
        return m_kind == ProgramOptionValue::OptionString ? maskOptionSecrets(value.c_str())
                                                          : Common::Redaction::maskUriCredentials(value);
    }

    // The gateway's own port or address, or a URI of them ("tcp://127.0.0.1:40123/").
    bool isFilledByGateway(const std::string& word) const
    {
        std::string hostAndPort = word;
        if (startsWithUri(word))
        {
            const std::string::size_type start = word.find("://") + 3;
            const std::string::size_type end = word.find_first_of("/?#", start);
            hostAndPort = word.substr(start, end == std::string::npos ? end : end - start);
            hostAndPort.erase(0, hostAndPort.rfind('@') + 1);
        }
        for (const std::string& filled : m_filled)
        {
            if (!filled.empty() && hostAndPort == filled)
                return true;
        }
        return false;
    }

    std::string showWord(const std::string& word)
    {
        if (m_pending == Pending::KnownValue)
        {
            m_pending = Pending::Nothing;
            return showValue(word);
        }
        if (isFilledByGateway(word))
        {
            // Shown as the value it stands for, whose rest may follow it.
            m_restHidden = m_restHidden || m_pending != Pending::Nothing;
            m_pending = Pending::Nothing;
            return Common::Redaction::maskUriCredentials(word);
        }
        if (m_pending == Pending::SecretValue)
            return hide(Pending::Nothing);
        // "-5" is a number, not an option.
        const bool isName = word.size() > 1 && word[0] == '-' && !isAsciiDigit(word[1]);
        const std::string::size_type equals = isName ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, equals);
        ProgramOptionValue kind = ProgramOptionValue::None;
        const bool known = isName && isProgramOption(name, kind);
        // A value may start with "-" as well: the one after it may still be the value.
        if (m_pending == Pending::MaybeValue && !known)
            return hide(isName ? Pending::MaybeValue : Pending::Nothing);
        m_pending = Pending::Nothing;
        if (isName)
            return showName(word, name, equals, known, kind);
        if (m_restHidden && !holdsKey(word))
            return hide(Pending::Nothing);
        return showPlain(word);
    }

    std::string hide(Pending next)
    {
        m_pending = next;
        m_restHidden = true;
        return Common::Redaction::kMask;
    }

    std::string showName(const std::string& word, const std::string& name, std::string::size_type equals, bool known,
                         ProgramOptionValue kind)
    {
        m_kind = kind;
        if (equals != std::string::npos)
        {
            if (known && kind != ProgramOptionValue::None)
                return name + "=" + showValue(word.substr(equals + 1));
            m_restHidden = true;
            return name + "=" + Common::Redaction::kMask;
        }
        // A value glued to a one-letter option ("-pVALUE"): only the option is known to be public.
        if (!known && word[1] != '-' && word.size() > 2)
        {
            m_restHidden = true;
            return word.substr(0, 2) + Common::Redaction::kMask;
        }
        m_pending = !known                             ? Pending::MaybeValue
                    : kind == ProgramOptionValue::None ? Pending::Nothing
                                                       : Pending::KnownValue;
        return word;
    }

    // A word that is no option's name: "key:", "/key:value", a URI, an option string, a path or a
    // plain word. "key: value" and "/key:value" count as "key=value": the value of a key that a
    // transport reads and that holds nothing secret is shown, any other hidden.
    std::string showPlain(const std::string& word)
    {
        if (isKeyAndColon(word))
        {
            if (!isPublicOptionKey(word.substr(0, word.size() - 1)))
                m_pending = Pending::SecretValue;
            return word;
        }
        const std::string::size_type colon = slashKeyColon(word);
        if (colon != std::string::npos)
        {
            if (isPublicOptionKey(word.substr(1, colon - 1)))
                return word;
            if (colon + 1 == word.size())
            {
                m_pending = Pending::SecretValue;
                return word;
            }
            m_restHidden = true;
            return word.substr(0, colon + 1) + Common::Redaction::kMask;
        }
        const std::string unlinked = Common::Redaction::maskUriCredentials(word);
        const std::string shown = startsWithUri(word) ? unlinked : maskOptionSecrets(unlinked.c_str());
        m_restHidden = m_restHidden || shown != word;
        return shown;
    }

    const std::vector<std::string>& m_filled;
    Pending m_pending = Pending::Nothing;
    // The kind of value of the last of the programs' own options named.
    ProgramOptionValue m_kind = ProgramOptionValue::None;
    // A value was hidden in this argument: a later word of it that is neither an option's name nor
    // a key may be that value's rest.
    bool m_restHidden = false;
};

} // namespace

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

std::vector<std::string> maskArguments(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& filledByGateway)
{
    ArgumentShower shower(filledByGateway);
    std::vector<std::string> shown;
    shown.reserve(arguments.size());
    for (const std::string& argument : arguments)
        shown.push_back(shower.show(argument));
    return shown;
}

std::string maskArgumentSecrets(const std::string& argument)
{
    return maskArguments({argument}).front();
}

} // namespace net
