// libFuzzer target for the gateway's configuration file: scripts/fuzz.sh config_file_fuzzer [seconds].
// Whatever the text, the check the gateway makes before the options library reads it names a line
// by a key written as one, or by its number, and shows nothing else of it; and a text the check
// passes, the library reads without refusing a line or a key, so that it never quotes one.
#include "FuzzSupport.h"

#include "velmosdk/ConfigFileText.h"

#include <boost/program_options.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

// Keys as the gateway's file takes them, a repeated one, a switch and a section's among them.
const po::options_description& fileOptions()
{
    static const po::options_description options = [] {
        po::options_description described;
        described.add_options()("listen-uri", po::value<std::vector<std::string>>()->composing(), "")(
            "listen-options", po::value<std::string>(), "")("rule-folder", po::value<std::string>(), "")("verbose", "")(
            "logfile", po::value<std::string>(), "")("gateway.logconfig", po::value<std::string>(), "");
        return described;
    }();
    return options;
}

bool startsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

bool isKeyText(const std::string& text)
{
    return !text.empty() &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
               std::string::npos;
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    return {"listen-uri=tcp://127.0.0.1:7321/\nrule-folder=${ConfigFolder}/rules\nlogfile=\n",
            "listen-options=CertificateFile=/etc/gw.crt;PrivatePassword=ab#cd\r\n  verbose = on # says all\n",
            "db.example:5432:model:velmo:PgS3cretPW\n",
            "# the tokens\napi_token: ghp_S3cretT0ken\n",
            "[gateway]\nlogconfig=/etc/gw.xml\n[]\n[db]\npassword=S3cret\n",
            "url: https://git.example/?token=S3cret&x=y\n=value\n[\nlisten-uri\n",
            "bogus=1\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::set<std::string> keys;
    for (const auto& option : fileOptions().options())
        keys.insert(option->long_name());

    const std::string refusal = velmosdk::ConfigFileText::unreadLine(text, keys);
    const std::string unknown = "unrecognised option '";
    if (startsWith(refusal, unknown))
    {
        const std::string key = refusal.substr(unknown.size(), refusal.size() - unknown.size() - 1);
        if (refusal.back() != '\'' || !isKeyText(key) || keys.count(key) != 0)
            fuzz::fail("the check named a line by more than a key it does not know: " + refusal);
        return 0;
    }
    if (!refusal.empty())
    {
        const std::string line = "line ";
        const std::string rest = " is no 'key=value' line (the line is not shown: a file of another kind may hold a "
                                 "secret)";
        const std::string::size_type digits = refusal.find_first_not_of("0123456789", line.size());
        if (!startsWith(refusal, line) || digits == line.size() || digits == std::string::npos ||
            refusal.compare(digits, std::string::npos, rest) != 0)
            fuzz::fail("the check named a line by more than its number: " + refusal);
        return 0;
    }

    std::istringstream file(text);
    po::variables_map values;
    try
    {
        po::store(po::parse_config_file(file, fileOptions()), values);
    }
    catch (const po::unknown_option& failure)
    {
        fuzz::fail(std::string("the check passed a key the options library does not know: ") + failure.what());
    }
    catch (const po::invalid_config_file_syntax& failure)
    {
        fuzz::fail(std::string("the check passed a line the options library cannot read: ") + failure.what());
    }
    catch (const po::error&)
    {
        // A single-valued key given twice: the library names the key alone.
    }
    return 0;
}
