#include "net/OptionKeys.h"

#include "tools/SSLContext.h"

#include "Common/Spelling.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace net {

namespace {

// The keys the client transports read besides those of their TLS context.
const char* const kClientKeys[] = {"EnableProxy", "ValidateServerName"};

// The schemes whose servers hand their options to a TLS context, and the others (ChannelFactory
// registers a transport for each).
const char* const kTLSSchemes[] = {"ssl", "https", "wss"};
const char* const kPlainSchemes[] = {"tcp", "ws"};

// The file names of the kit's programs, the gateway's first.
const char* const kKitPrograms[] = {kGatewayProgram, "q7rapihost"};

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

} // namespace

const char kGatewayProgram[] = "velmosdksrv";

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

bool isTransportScheme(const std::string& scheme)
{
    const auto named = [&scheme](const char* one) { return scheme == one; };
    return std::any_of(std::begin(kTLSSchemes), std::end(kTLSSchemes), named) ||
           std::any_of(std::begin(kPlainSchemes), std::end(kPlainSchemes), named);
}

std::string misspeltOptionKey(const std::string& key)
{
    if (isOptionKey(key))
        return std::string();
    std::vector<std::string> known = tools::SSLContext::keys();
    known.insert(known.end(), std::begin(kClientKeys), std::end(kClientKeys));
    return Common::Spelling::slipOf(key, known);
}

bool isKitProgram(const std::string& program)
{
    const std::string name = program.substr(program.rfind('/') + 1);
    return std::any_of(std::begin(kKitPrograms), std::end(kKitPrograms),
                       [&name](const char* kit) { return name == kit; });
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
