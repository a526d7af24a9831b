// libFuzzer target for rule files: scripts/fuzz.sh rule_file_fuzzer [seconds].
// Any file either loads or is refused with std::runtime_error, and what it starts is read without a
// throw; a loaded rule answers every request exactly once when it matches, and not at all when it
// does not. Create-process rules are only loaded.
#include "FuzzSupport.h"

#include "zerbsvc/Rule.h"

#include "ZERB/IResolveResult.h"

#include "Common/SmartPtr.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

std::string rulePath;

class CountingResult : public ZERB::IResolveResult
{
public:
    void accept(net::IChannel*, const std::vector<std::string>&) override { ++answers; }
    void acceptSpawned(net::IChannel*, const std::vector<std::string>&, ZERB::ISpawnedProcess*) override { ++answers; }
    void acceptRedirect(net::IChannel*, const std::vector<std::string>&, const char*, const char*) override
    {
        ++answers;
    }
    void reject(net::IChannel*, const int&, const char*) override { ++answers; }
    void rejectRedirect(net::IChannel*, const char*) override { ++answers; }
    bool isAccepted() const override { return false; }

    int answers = 0;
};

} // namespace

std::vector<std::string> fuzz::seeds()
{
    return {
        R"json({"Name": "deny", "Match": {"Resource": "/(?<model>[a-z]+)/.*"},
            "Action": {"Type": "Reject", "Options": {"ErrorCode": 451, "ErrorDesc": "no ${model}"}}})json",
        R"json({"Name": "host", "Match": {"Resource": "/model/(?<project>\\w+)"},
            "Action": {"Type": "CreateProcess", "Options": {
              "Arguments": ["/opt/velmo/bin/host", "--listenuri", "tcp://127.0.0.1:${ListenPort}", "${project}"],
              "Environment": [["VELMO_HOME", "${ImageFolder}"], ["VELMO_HOME", "${env?HOME}"]],
              "Requires": "${ImageFolder}/${project}.vlm"}}})json",
        "// commented\n{\"Name\": \"n\", \"Match\": null, \"Action\": {\"Type\": \"CreateProcess\", \"Options\": "
        "null}}",
        // A byte-order mark before the object, comments after it.
        "\xEF\xBB\xBF{\"Name\": \"r\", \"Match\": {}, \"Action\": {\"Type\": \"Reject\", \"Options\": "
        "{\"ErrorCode\": true, \"ErrorDesc\": null}}} // end\n/* really */",
        "{\"Name\": \"r\", \"Match\": {}, \"Action\": {\"Type\": \"Reject\"}}\n{\"Name\": \"s\"}",
    };
}

// The rule file every input is written to, made at the first input (the fuzz support's
// initialisation already silences the logs).
static void makeRuleFile()
{
    char pattern[] = "/tmp/rule-fuzz-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        std::abort();
    close(fd);
    rulePath = pattern;
    std::atexit([] { unlink(rulePath.c_str()); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (rulePath.empty())
        makeRuleFile();
    {
        std::ofstream file(rulePath, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // What the log's check reads of a rule file before the start: never throws, whatever the file.
    zerbsvc::Rule::startedFiles(rulePath.c_str(), nullptr);
    Common::SmartPtr<zerbsvc::Rule> rule;
    try
    {
        rule = zerbsvc::Rule::loadFromFile(rulePath.c_str(), nullptr);
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }
    // Running a create-process rule would start whatever program the input names.
    if (rule->getActionType() == zerbsvc::ActionTypeCreateProcess)
        return 0;
    const std::vector<std::string> encodings = {"binary"};
    // A few requests, the last one taken from the input itself.
    const std::string resources[] = {"", "/model", "/a/b?c=${d}",
                                     std::string(reinterpret_cast<const char*>(data), size < 64 ? size : 64)};
    for (const std::string& resource : resources)
    {
        const Common::SmartPtr<CountingResult> result(new CountingResult());
        const bool matched = rule->matchAndExecute(nullptr, nullptr, resource.c_str(), encodings, result.get());
        if (result->answers != (matched ? 1 : 0))
            std::abort();
    }
    return 0;
}
