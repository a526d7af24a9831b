// libFuzzer target for the gateway's configuration file: scripts/fuzz.sh config_file_fuzzer [seconds].
// Whatever the text, the check the gateway makes before the options library reads it names a line
// by its number, and by its key only where that is a slip of a known key, and shows nothing else of
// it; and a text the check passes, the library reads without refusing a line or a key, so that it
// never quotes one.
#include "FuzzSupport.h"

#include "velmosdk/ConfigFileText.h"

#include "Common/Spelling.h"

#include <boost/program_options.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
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
            "bogus=1\n",
            "5DdrQsRbeX2gA3St2PbwHzqX4IcEftVqGHhiaYAZVto=\n",
            "[S3cretSection]\nlisten-uri=tcp://127.0.0.1:0/\n",
            "Rule-Foldr = /etc/rules\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::set<std::string> keys;
    for (const auto& option : fileOptions().options())
        keys.insert(option->long_name());

    const std::string refusal = velmosdk::ConfigFileText::unreadLine(text, keys);
    if (!refusal.empty())
    {
        const std::string line = "line ";
        const std::string::size_type digits = refusal.find_first_not_of("0123456789", line.size());
        if (!startsWith(refusal, line) || digits == line.size() || digits == std::string::npos)
            fuzz::fail("the check named no line by its number: " + refusal);
        const std::string rest = refusal.substr(digits);
        const std::string notShown = " (the line is not shown: a file of another kind may hold a secret)";
        if (rest == " is no 'key=value' line" + notShown || rest == " holds an unrecognised option" + notShown ||
            rest == " is a '[section]' line: a configuration file of this gateway has no sections" + notShown)
            return 0;
        // Else the key, where it is a slip of a known one, and that one.
        const std::string slip = " holds the unrecognised option '";
        const std::string::size_type keyEnd = rest.find("' (did you mean '");
        if (!startsWith(rest, slip) || keyEnd == std::string::npos || rest.compare(rest.size() - 3, 3, "'?)") != 0)
            fuzz::fail("the check named a line by more than its number and a slip of a key: " + refusal);
        const std::string key = rest.substr(slip.size(), keyEnd - slip.size());
        const std::string::size_type meantStart = keyEnd + std::strlen("' (did you mean '");
        const std::string meant = rest.substr(meantStart, rest.size() - 3 - meantStart);
        if (!isKeyText(key) || keys.count(key) != 0 ||
            Common::Spelling::slipOf(key, std::vector<std::string>(keys.begin(), keys.end())) != meant)
            fuzz::fail("the check named a key that is no slip of a known one: " + refusal);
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
