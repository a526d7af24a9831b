#include "net/Redaction.h"

#include "Common/Redaction.h"

#include "net/OptionKeys.h"

#include <algorithm>
#include <cstring>
#include <iterator>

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

// Whether text[start, end) is written as a key is: letters, digits, "_", "-" and ".".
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

// A number: digits, with a sign and a fraction if any ("30", "-5", "0.25").
bool isNumber(const std::string& word)
{
    const std::string::size_type start = !word.empty() && (word[0] == '-' || word[0] == '+') ? 1 : 0;
    const std::string::size_type point = word.find('.', start);
    const auto digitsOnly = [&word](std::string::size_type from, std::string::size_type to) {
        return from < to && std::all_of(word.begin() + from, word.begin() + to, isAsciiDigit);
    };
    return point == std::string::npos ? digitsOnly(start, word.size())
                                      : digitsOnly(start, point) && digitsOnly(point + 1, word.size());
}

// Printable ASCII without a blank: a byte beyond it may be a blank of another alphabet, and what
// follows it another word.
bool isPrintableWord(const std::string& word)
{
    return std::all_of(word.begin(), word.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// A file system path: "/", "./", "../" or "~/" and more, a printable word without any of ":@?#;=",
// which a user info, a URI's query or a key and its value hold.
bool isPath(const std::string& word)
{
    static const char* const kStarts[] = {"/", "./", "../", "~/"};
    if (std::none_of(std::begin(kStarts), std::end(kStarts),
                     [&word](const char* start) { return word.compare(0, std::strlen(start), start) == 0; }))
        return false;
    return isPrintableWord(word) && word.find_first_of(":@?#;=") == std::string::npos;
}

// A URI of one of the kit's transports ("tcp://...").
bool isTransportUri(const std::string& word)
{
    const std::string::size_type schemeEnd = word.find("://");
    return schemeEnd != std::string::npos && isTransportScheme(word.substr(0, schemeEnd));
}

// Shows a program's arguments one after the other, word by word (an argument holding blanks is
// judged word by word, its blanks kept): only what is known to be public is shown, every other word
// as "***". One object for one command line: what a word leaves pending (a value after an option's
// name or a "key:") applies to the next word, in the same argument or the next.
class ArgumentShower
{
public:
    ArgumentShower(const std::string& program, const std::vector<std::string>& filledByGateway)
        : m_kitProgram(isKitProgram(program)), m_filled(filledByGateway)
    {
    }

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

    // The value of one of the programs' own options: shown by its kind, as the option's name tells
    // nothing of what a rule wrote after it ("--config Server=db;Password=...").
    std::string showValue(const std::string& value)
    {
        if (m_kind == ProgramOptionValue::OptionString)
            return maskOptionSecrets(value.c_str());
        if (isPrintableWord(value) && (isFilledByGateway(value) || isTransportUri(value)))
            return Common::Redaction::maskUriCredentials(value);
        if (isNumber(value) || isPath(value) || value.find_first_not_of(kBlanks) == std::string::npos)
            return value;
        return hide(Pending::Nothing);
    }

    // The gateway's own port or address, or a URI of one of the kit's transports made of them
    // ("tcp://127.0.0.1:40123/").
    bool isFilledByGateway(const std::string& word) const
    {
        std::string hostAndPort = word;
        const std::string::size_type schemeEnd = word.find("://");
        if (schemeEnd != std::string::npos)
        {
            if (!isTransportUri(word))
                return false;
            const std::string::size_type start = schemeEnd + 3;
            const std::string::size_type end = word.find_first_of("/?#;", start);
            hostAndPort = word.substr(start, end == std::string::npos ? end : end - start);
            hostAndPort.erase(0, hostAndPort.rfind('@') + 1);
        }
        return std::any_of(m_filled.begin(), m_filled.end(), [&hostAndPort](const std::string& filled) {
            return !filled.empty() && hostAndPort == filled;
        });
    }

    std::string showWord(const std::string& word)
    {
        const Pending pending = m_pending;
        m_pending = Pending::Nothing;
        if (pending == Pending::KnownValue)
            return showValue(word);
        if (isFilledByGateway(word))
        {
            // Shown as the value it stands for, whose rest may follow it.
            m_restHidden = m_restHidden || pending != Pending::Nothing;
            return Common::Redaction::maskUriCredentials(word);
        }
        if (pending == Pending::SecretValue)
            return hide(Pending::Nothing);
        if (word.size() > 1 && word[0] == '-' && (word[1] == '-' || isAsciiLetter(word[1])))
            return showOptionWord(word, pending == Pending::MaybeValue);
        // A value may start with "-" as well ("-1", "-"): the one after an option that is none of the
        // programs' own may be its value. It may as well be a "key:" whose value comes next.
        if (pending == Pending::MaybeValue)
            return hide(word.back() == ':' && isKey(word, 0, word.size() - 1) ? Pending::SecretValue
                                                                              : Pending::Nothing);
        const std::string::size_type separator = word.find_first_of("=:");
        if (separator != std::string::npos && isKey(word, 0, separator))
            return showKeyAndValue(word, separator);
        if (!m_restHidden && (isNumber(word) || isPath(word) || word == "-"))
            return word;
        return hide(Pending::Nothing);
    }

    std::string hide(Pending next)
    {
        m_pending = next;
        m_restHidden = true;
        return Common::Redaction::kMask;
    }

    // A word that starts as an option's name does: "--name", "--name=value", "-x", "-x=value" or
    // "-xvalue". afterOption: it follows an option that is none of the programs' own, whose value
    // it may be (and the next word then too, as it may be this one's).
    std::string showOptionWord(const std::string& word, bool afterOption)
    {
        const bool isLong = word[1] == '-';
        const std::string::size_type equals = word.find('=');
        const std::string name = word.substr(0, equals);
        ProgramOptionValue kind = ProgramOptionValue::None;
        const bool known = isLong && m_kitProgram && isProgramOption(name, kind);
        if (afterOption && !known)
            return hide(Pending::MaybeValue);
        // The end of the options.
        if (word == "--")
            return word;
        if (isLong && !isKey(name, 2, name.size()))
        {
            // No name, but perhaps a key and its value ("--pass:value").
            const std::string::size_type separator = word.find_first_of("=:");
            return separator != std::string::npos && isKey(word, 0, separator) ? showKeyAndValue(word, separator)
                                                                               : hide(Pending::Nothing);
        }
        m_kind = kind;
        if (!isLong && name.size() > 2)
        {
            // A value glued to a one-letter option ("-pVALUE", "-pVA=LUE"): only the option is
            // known to be public.
            m_restHidden = true;
            return word.substr(0, 2) + Common::Redaction::kMask;
        }
        if (equals != std::string::npos)
            return known && kind != ProgramOptionValue::None ? name + "=" + showValue(word.substr(equals + 1))
                                                             : showHiddenValue(word, equals);
        m_pending = !known                             ? Pending::MaybeValue
                    : kind == ProgramOptionValue::None ? Pending::Nothing
                                                       : Pending::KnownValue;
        return word;
    }

    // "key=value", "key:value" or "key:" (whose value is the next word): the key and its separator
    // are shown, the value never. A word that ends in "=" with nothing else after its key is no key:
    // a base64 value ends so.
    std::string showKeyAndValue(const std::string& word, std::string::size_type separator)
    {
        if (word[separator] == ':' && separator + 1 == word.size())
        {
            m_pending = Pending::SecretValue;
            return word;
        }
        if (word.find_first_not_of('=', separator) == std::string::npos)
            return hide(Pending::Nothing);
        return showHiddenValue(word, separator);
    }

    // What stands before word's separator and the separator, then its value hidden, unless the value
    // is one the gateway filled in.
    std::string showHiddenValue(const std::string& word, std::string::size_type separator)
    {
        const std::string value = word.substr(separator + 1);
        if (isFilledByGateway(value))
            return word.substr(0, separator + 1) + Common::Redaction::maskUriCredentials(value);
        m_restHidden = true;
        return word.substr(0, separator + 1) + Common::Redaction::kMask;
    }

    // Only on the kit's own programs' command lines are their options known.
    const bool m_kitProgram;
    const std::vector<std::string>& m_filled;
    Pending m_pending = Pending::Nothing;
    // The kind of value of the last of the programs' own options named.
    ProgramOptionValue m_kind = ProgramOptionValue::None;
    // A value was hidden in this argument: a later number or path in it may be that value's rest.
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

std::vector<std::string> maskArguments(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& filledByGateway)
{
    ArgumentShower shower(program, filledByGateway);
    std::vector<std::string> shown;
    shown.reserve(arguments.size());
    for (const std::string& argument : arguments)
        shown.push_back(shower.show(argument));
    return shown;
}

std::string maskArgumentSecrets(const std::string& program, const std::string& argument)
{
    return maskArguments(program, {argument}).front();
}

} // namespace net
