#include "Common/Redaction.h"

#include <algorithm>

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
    const std::string::size_type schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos)
        return text;
    std::string::size_type hostStart = schemeEnd + 3;
    std::string shown = text.substr(0, hostStart);
    const std::string::size_type at = text.rfind('@');
    if (at != std::string::npos && at >= hostStart)
    {
        shown += kMask;
        hostStart = at;
    }
    const std::string::size_type queryStart = text.find_first_of("?#", hostStart);
    shown += text.substr(hostStart, queryStart == std::string::npos ? queryStart : queryStart - hostStart);
    // Each item, between one of these and the next, is "key=value" or a bare value.
    static const char kItemEnds[] = "?#&;";
    for (std::string::size_type start = queryStart; start != std::string::npos;)
    {
        shown += text[start];
        const std::string::size_type end = text.find_first_of(kItemEnds, start + 1);
        const std::string item = text.substr(start + 1, end == std::string::npos ? end : end - start - 1);
        const std::string::size_type equals = item.find('=');
        if (equals != std::string::npos)
            shown += item.substr(0, equals + 1) + kMask;
        else if (!item.empty())
            shown += kMask;
        start = end;
    }
    return shown;
}

} // namespace Common
