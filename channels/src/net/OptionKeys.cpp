#include "net/OptionKeys.h"

#include "tools/SSLContext.h"

namespace net {

namespace {

// The keys the client transports read besides those of their TLS context.
const char* const kClientKeys[] = {"EnableProxy", "ValidateServerName"};

// The schemes whose servers hand their options to a TLS context.
const char* const kTLSSchemes[] = {"ssl", "https", "wss"};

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

} // namespace net
