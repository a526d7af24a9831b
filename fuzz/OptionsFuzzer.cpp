// Transport option strings: any text parses; the entries written back as "name=value;..." parse
// to the same entries; masking shows every public key's item as written, the value of no other
// key, and no name of an item that may be the rest of a hidden value (one after a ';' it held).
#include "FuzzSupport.h"

#include "net/OptionKeys.h"
#include "net/Redaction.h"
#include "tools/ParsedOptions.h"

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

std::map<std::string, std::string> parse(const std::string& text)
{
    tools::ParsedOptions options;
    options.parse(text.c_str());
    return options.entries();
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    return {"EnableProxy=true",
            "NoCertify=true;",
            "PrivatePassword=S3cr3t;CertificateFile=/a=b;;EnableProxy",
            "PrivatePassword=Top;Secret=Value;CAFile=/c",
            "NoCertfy=true;CertficateFile=x;;",
            " EnableProxy= true;EnableProxy=True",
            ""};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parser takes a C string: the text ends at its first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));

    const std::map<std::string, std::string> entries = parse(text);
    std::string written;
    for (const auto& entry : entries)
        written += (written.empty() ? "" : ";") + entry.first + "=" + entry.second;
    if (parse(written) != entries)
        fuzz::fail("'" + text + "' written as '" + written + "' reads back otherwise");

    const std::string maskedText = net::maskOptionSecrets(text.c_str());
    const std::map<std::string, std::string> masked = parse(maskedText);
    for (const auto& entry : entries)
    {
        if (net::isPublicOptionKey(entry.first) &&
            (masked.count(entry.first) == 0 || masked.at(entry.first) != entry.second))
            fuzz::fail("masking '" + text + "' changed the public '" + entry.first + "'");
    }
    // The names a person may be shown: those of items that do not follow a value that may be
    // secret, and keys and slips of keys wherever they stand.
    std::set<std::string> showable;
    bool afterSecret = false;
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ';');)
    {
        const std::string::size_type equals = item.find('=');
        const std::string name = item.substr(0, equals);
        const std::string meant = net::misspeltOptionKey(name);
        const bool hidden = afterSecret && !net::isOptionKey(name) && meant.empty();
        if (!hidden)
            showable.insert(name);
        const bool slipOfPublic = !meant.empty() && net::isPublicOptionKey(meant);
        afterSecret = hidden || (equals != std::string::npos && !net::isPublicOptionKey(name) && !slipOfPublic);
    }
    for (const auto& entry : masked)
    {
        if (net::isPublicOptionKey(entry.first))
            continue;
        if (entry.first != "***" && showable.count(entry.first) == 0)
            fuzz::fail("masking '" + text + "' showed the name '" + entry.first + "' as '" + maskedText + "'");
        if (!entry.second.empty() && entry.second != "***")
            fuzz::fail("masking '" + text + "' showed the value of '" + entry.first + "' as '" + maskedText + "'");
    }
    return 0;
}
