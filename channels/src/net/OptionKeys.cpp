#include "net/OptionKeys.h"

#include "tools/SSLContext.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace net {

namespace {

// The keys the client transports read besides those of their TLS context.
const char* const kClientKeys[] = {"EnableProxy", "ValidateServerName"};

// The schemes whose servers hand their options to a TLS context.
const char* const kTLSSchemes[] = {"ssl", "https", "wss"};

// The options of the gateway (GatewayCommandLine) and of the model host (HostOptions) as they
// are written in full.
const struct
{
    const char* name;
    ProgramOptionValue value;
} kProgramOptions[] = {
    // The model host's.
    {"--listenuri", ProgramOptionValue::Public},
    {"--listenoptions", ProgramOptionValue::OptionString},
    {"--zerbconfig", ProgramOptionValue::Public},
    {"--closetimeout", ProgramOptionValue::Public},
    {"--logcfg", ProgramOptionValue::Public},
    {"--service", ProgramOptionValue::None},
    {"--help", ProgramOptionValue::None},
    // The gateway's.
    {"--config", ProgramOptionValue::Public},
    {"--listen-uri", ProgramOptionValue::Public},
    {"--listen-options", ProgramOptionValue::OptionString},
    {"--rule-folder", ProgramOptionValue::Public},
    {"--logfile", ProgramOptionValue::Public},
    {"--logconfig", ProgramOptionValue::Public},
    {"--imagefolder", ProgramOptionValue::Public},
    {"--max-starts", ProgramOptionValue::Public},
    {"--max-starts-per-address", ProgramOptionValue::Public},
    {"--ipv6-prefix-length", ProgramOptionValue::Public},
    {"--pidfile", ProgramOptionValue::Public},
    {"--verbose", ProgramOptionValue::None},
    {"--daemon", ProgramOptionValue::None},
    {"--console", ProgramOptionValue::None},
    {"--version", ProgramOptionValue::None},
};

// Whether a transport reads key; secret then says whether its value is one.
bool readsKey(const std::string& key, bool& secret)
{
    secret = false;
    for (const char* client : kClientKeys)
    {
        if (key == client)
            return true;
    }
    return tools::SSLContext::readsKey(key, secret);
}

std::string lowered(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether a becomes b by at most one edit: a letter added, left out or replaced, or two
// neighbours swapped.
bool oneEditApart(const std::string& a, const std::string& b)
{
    if (a.size() > b.size())
        return oneEditApart(b, a);
    if (b.size() - a.size() > 1)
        return false;
    size_t first = 0;
    while (first < a.size() && a[first] == b[first])
        ++first;
    if (first == a.size())
        return true;
    if (a.size() < b.size())
        return a.compare(first, std::string::npos, b, first + 1, std::string::npos) == 0;
    if (a.compare(first + 1, std::string::npos, b, first + 1, std::string::npos) == 0)
        return true;
    return first + 1 < a.size() && a[first] == b[first + 1] && a[first + 1] == b[first] &&
           a.compare(first + 2, std::string::npos, b, first + 2, std::string::npos) == 0;
}

} // namespace

bool isOptionKey(const std::string& key)
{
    bool secret;
    return readsKey(key, secret);
}

bool isPublicOptionKey(const std::string& key)
{
    bool secret;
    return readsKey(key, secret) && !secret;
}

bool isListenOptionKey(const std::string& scheme, const std::string& key)
{
    bool secret = false;
    for (const char* tls : kTLSSchemes)
    {
        if (scheme == tls)
            return tools::SSLContext::readsKey(key, secret);
    }
    return false;
}

std::string misspeltOptionKey(const std::string& key)
{
    if (key.empty() || isOptionKey(key))
        return std::string();
    std::vector<std::string> known = tools::SSLContext::keys();
    known.insert(known.end(), std::begin(kClientKeys), std::end(kClientKeys));
    const std::string slip = lowered(key);
    const auto near = std::find_if(known.begin(), known.end(),
                                   [&slip](const std::string& one) { return oneEditApart(slip, lowered(one)); });
    return near == known.end() ? std::string() : *near;
}

bool isProgramOption(const std::string& name, ProgramOptionValue& value)
{
    for (const auto& option : kProgramOptions)
    {
        if (name == option.name)
        {
            value = option.value;
            return true;
        }
    }
    return false;
}

} // namespace net
