// Transport option strings: any text parses; the entries written back as "name=value;..." parse
// to the same entries; masking keeps every name and hides the value of every "...Password" item.
#include "FuzzSupport.h"

#include "net/Redaction.h"
#include "tools/ParsedOptions.h"

#include <map>
#include <string>

namespace {

bool endsWithPassword(const std::string& name)
{
    static const std::string suffix = "Password";
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::map<std::string, std::string> parse(const std::string& text)
{
    tools::ParsedOptions options;
    options.parse(text.c_str());
    return options.entries();
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    return {"EnableProxy=true", "NoCertify=true;", "PrivatePassword=S3cr3t;CertificateFile=/a=b;;EnableProxy",
            " EnableProxy= true;EnableProxy=True", ""};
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

    const std::map<std::string, std::string> masked = parse(net::maskOptionSecrets(text.c_str()));
    if (masked.size() != entries.size())
        fuzz::fail("masking '" + text + "' changed the names");
    for (const auto& entry : entries)
    {
        const auto found = masked.find(entry.first);
        if (found == masked.end())
            fuzz::fail("masking '" + text + "' lost '" + entry.first + "'");
        const bool hidden = found->second == "***" || (found->second.empty() && entry.second.empty());
        if (endsWithPassword(entry.first) ? !hidden : found->second != entry.second)
            fuzz::fail("masking '" + text + "' gave '" + found->second + "' for '" + entry.first + "'");
    }
    return 0;
}
