// Proxy descriptions as the proxy lookup gives them ([scheme://][user[:password]@]host[:port][path]):
// any text is taken apart without a fault, and wherever the parse finds a password, the masking
// that log lines and error texts use hides it. The channel library then reads the description as
// a URI, as its proxy connect does.
#include "FuzzSupport.h"

#include "Pathwick/Proxy.h"
#include "net/Exception.h"
#include "net/Redaction.h"
#include "net/URI.h"

#include <string>

namespace {

// A password that the fuzzer may move anywhere.
const char kSecret[] = "S3cr3t";

} // namespace

std::vector<std::string> fuzz::seeds()
{
    return {"127.0.0.1:3128",
            "http://proxy.example:8080",
            "http://user:S3cr3t@proxy.example:8080/",
            "user:S3cr3t@10.0.0.1:80",
            "socks://u:p@ss:S3cr3t@h:1/x",
            "https://user@h",
            "h:70000",
            "[::1]:3128"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string description(reinterpret_cast<const char*>(data), size);
    Pathwick::Proxy proxy;
    proxy.set(description);
    proxy.scheme();
    proxy.username();
    proxy.hostname();
    proxy.port();
    const std::string masked = net::maskProxyDescription(description);
    const char* password = proxy.password();
    if (password && std::string(password).find(kSecret) != std::string::npos &&
        fuzz::occurrences(masked, kSecret) >= fuzz::occurrences(description, kSecret))
        fuzz::fail("password shown: '" + masked + "'");

    try
    {
        const std::string uriText = description.find("://") == std::string::npos ? "tcp://" + description : description;
        net::URI::FromString(uriText).ToMaskedString();
    }
    catch (const net::Exception&)
    {
    }
    return 0;
}
