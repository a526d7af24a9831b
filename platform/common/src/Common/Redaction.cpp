#include "Common/Redaction.h"

#include <algorithm>
#include <cstring>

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

// The escape of one character (its code c, of up to 32 bits), written to out: "\\", "\'", "\"",
// "\xNN" and for wide text "\uNNNN" and "\UNNNNNNNN" as Redaction::escapeForLog says.
template <typename Text>
void appendEscaped(Text& out, unsigned long c)
{
    static const char kHex[] = "0123456789abcdef";
    if (c == '\\' || c == '\'' || c == '"')
    {
        out += '\\';
        out += static_cast<typename Text::value_type>(c);
        return;
    }
    if (c >= 0x20 && c < 0x7f)
    {
        out += static_cast<typename Text::value_type>(c);
        return;
    }
    int digits = 2;
    out += '\\';
    if (c > 0xffff)
    {
        out += 'U';
        digits = 8;
    }
    else if (c > 0xff)
    {
        out += 'u';
        digits = 4;
    }
    else
        out += 'x';
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(c >> shift) & 0xf];
}

// 65400 -> "65,400".
std::string withThousands(size_t count)
{
    std::string digits = std::to_string(count);
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

template <typename Text>
Text escapeAndCut(const Text& text)
{
    // A copy: std::min takes references, and naming the member there would export it.
    const size_t maxShown = Redaction::kMaxShownBytes;
    // Most texts need nothing escaped: shown as they are.
    if (text.size() <= maxShown && std::all_of(text.begin(), text.end(), [](const auto c) {
            return c >= 0x20 && c < 0x7f && c != '\\' && c != '\'' && c != '"';
        }))
        return text;
    Text escaped;
    escaped.reserve(std::min(text.size(), maxShown) + 16);
    for (const auto c : text)
    {
        const size_t before = escaped.size();
        // Of a narrow text each byte; of a wide text each character, a negative one as it was stored.
        appendEscaped(escaped,
                      sizeof(c) == 1 ? static_cast<unsigned char>(c) : static_cast<unsigned long>(c) & 0xffffffffUL);
        if (escaped.size() > maxShown)
        {
            escaped.resize(before);
            const std::string said = "... (" + withThousands(text.size()) +
                                     (sizeof(typename Text::value_type) == 1 ? " bytes)" : " characters)");
            escaped.append(said.begin(), said.end());
            return escaped;
        }
    }
    return escaped;
}

// text from its path on (at start): the path up to its first ";", "?" or "#" as written; of each
// parameter (after a ";") and query item (after a "?" or "&") its name and "=" followed by
// Redaction::kMask, an item without "=" as kMask alone; a fragment as "#" and kMask.
std::string maskPathOn(const std::string& text, std::string::size_type start)
{
    const std::string::size_type pathEnd = text.find_first_of(";?#", start);
    std::string shown = text.substr(start, pathEnd == std::string::npos ? pathEnd : pathEnd - start);
    for (std::string::size_type at = pathEnd; at != std::string::npos;)
    {
        shown += text[at];
        if (text[at] == '#')
        {
            if (at + 1 < text.size())
                shown += Redaction::kMask;
            break;
        }
        const std::string::size_type end = text.find_first_of(";?&#", at + 1);
        const std::string item = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        const std::string::size_type equals = item.find('=');
        if (equals != std::string::npos)
            shown += item.substr(0, equals + 1) + Redaction::kMask;
        else if (!item.empty())
            shown += Redaction::kMask;
        at = end;
    }
    return shown;
}

// Where a URI's user info ends: at the last "@" of the text (an operator's URI, whose password is
// often written unescaped), or at the last "@" of its authority (a URI a client gave, in which an
// "@" of the path must not hide the address before it).
enum class UserInfoEnd
{
    LastAt,
    Authority
};

// Where the scheme before text's "://" at schemeEnd begins (a letter, then letters, digits, "+",
// "-" and "."), or npos when none stands there.
std::string::size_type schemeStartOf(const std::string& text, std::string::size_type schemeEnd)
{
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::string::size_type start = schemeEnd;
    while (start > 0 && (isLetter(text[start - 1]) || (text[start - 1] >= '0' && text[start - 1] <= '9') ||
                         std::strchr("+-.", text[start - 1]) != nullptr))
        --start;
    while (start < schemeEnd && !isLetter(text[start]))
        ++start;
    return start == schemeEnd ? std::string::npos : start;
}

// The one masking of a URI's secrets: its user info whole, the values of its path's parameters
// and of its query, its fragment. Text without "://" is a path and what follows it, and so is a
// client's text that does not begin with a scheme, and any text whose "://" stands in a parameter,
// query or fragment: there it begins no URI but a value ("?next=https://..."). An operator's URI
// may follow a key ("url=tcp://..."), shown as written.
std::string maskUri(const std::string& text, UserInfoEnd userInfoEnd)
{
    const std::string::size_type schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos)
        return maskPathOn(text, 0);
    const std::string::size_type schemeStart = schemeStartOf(text, schemeEnd);
    if (schemeStart != 0)
    {
        if (userInfoEnd == UserInfoEnd::Authority || schemeStart == std::string::npos ||
            text.find_first_of(";?#") < schemeStart)
            return maskPathOn(text, 0);
        return text.substr(0, schemeStart) + maskUri(text.substr(schemeStart), userInfoEnd);
    }
    std::string::size_type hostStart = schemeEnd + 3;
    std::string shown = text.substr(0, hostStart);
    const std::string::size_type authorityEnd =
        userInfoEnd == UserInfoEnd::LastAt ? std::string::npos : text.find_first_of("/?#", hostStart);
    const std::string::size_type at = text.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= hostStart)
    {
        shown += Redaction::kMask;
        hostStart = at;
    }
    const std::string::size_type pathStart = text.find_first_of("/?#;", hostStart);
    shown += text.substr(hostStart, pathStart == std::string::npos ? pathStart : pathStart - hostStart);
    return pathStart == std::string::npos ? shown : shown + maskPathOn(text, pathStart);
}

} // namespace

std::string Redaction::escapeForLog(const std::string& text)
{
    return escapeAndCut(text);
}

std::wstring Redaction::escapeForLog(const std::wstring& text)
{
    return escapeAndCut(text);
}

std::string Redaction::maskPassword(const std::string& text)
{
    return maskUserInfo(text, true);
}

std::string Redaction::maskProxyPassword(const std::string& description)
{
    return maskUserInfo(description, false);
}

std::string Redaction::maskUriCredentials(const std::string& text)
{
    return text.find("://") == std::string::npos ? text : maskUri(text, UserInfoEnd::LastAt);
}

std::string Redaction::maskClientUri(const std::string& text)
{
    return maskUri(text, UserInfoEnd::Authority);
}

std::string Redaction::escapeClientUriForLog(const std::string& text)
{
    return escapeForLog(maskClientUri(text));
}

} // namespace Common
