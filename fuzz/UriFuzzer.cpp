// URIs as channels are opened with them: any text is parsed or refused with the channel library's
// exception; what parses is written back to the same text, and neither its masked form nor the
// masked input text shows a password.
#include "FuzzSupport.h"

#include "net/Exception.h"
#include "net/Redaction.h"
#include "net/URI.h"

#include <string>

namespace {

// A password that the fuzzer may move anywhere; where the parser takes it for the password of the
// user information, masking must hide it.
const char kSecret[] = "S3cr3t";

bool holdsPassword(const std::string& userInfo)
{
    const std::string::size_type colon = userInfo.find(':');
    return colon != std::string::npos && userInfo.find(kSecret, colon + 1) != std::string::npos;
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    std::vector<std::string> texts;
    const struct
    {
        const char* scheme;
        const char* userInfo;
        const char* host;
        uint16_t port;
        const char* path;
        const char* query;
    } parts[] = {
        {"tcp", "", "127.0.0.1", 4242, "", ""},
        {"ssl", "user:S3cr3t", "example.org", 443, "/service", "a=1&b=2"},
        {"ws", "", "::1", 80, "/socket", ""},
        {"wss", "user", "host.example", 0, "/", "x"},
        {"https", "u:S3cr3t@x", "h", 8443, "/p@q", "k=v"},
    };
    for (const auto& p : parts)
    {
        net::URI uri;
        uri.setScheme(p.scheme);
        uri.setUserInfo(p.userInfo);
        uri.setHost(p.host);
        uri.setPort(p.port);
        uri.setPath(p.path);
        uri.setQuery(p.query);
        texts.push_back(uri.ToString());
    }
    texts.push_back("tcp://*:0");
    texts.push_back("tcp://[fe80::1%25eth0]:99/x?y#z");
    return texts;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string maskedText = net::maskUriSecrets(text);
    net::URI uri;
    try
    {
        uri = net::URI::FromString(text);
    }
    catch (const net::Exception&)
    {
        return 0;
    }
    const std::string written = uri.ToString();
    const std::string masked = uri.ToMaskedString();
    uri.getAuthority();
    const bool maskedHides = fuzz::occurrences(masked, kSecret) < fuzz::occurrences(written, kSecret);
    const bool maskedTextHides = fuzz::occurrences(maskedText, kSecret) < fuzz::occurrences(text, kSecret);
    if (holdsPassword(uri.getUserInfo()) && !(maskedHides && maskedTextHides))
        fuzz::fail("password shown: '" + masked + "' / '" + maskedText + "'");

    net::URI back;
    try
    {
        back = net::URI::FromString(written);
    }
    catch (const net::Exception& e)
    {
        fuzz::fail("'" + written + "' written but refused: " + e.what());
    }
    // A host that holds "@" (the user info ends at the first one) cannot be told from user info
    // once written; any other URI reads back as written.
    if (uri.getHost().find('@') == std::string::npos && back.ToString() != written)
        fuzz::fail("'" + written + "' read back as '" + back.ToString() + "'");
    return 0;
}
