// The files one run of the gateway reads, and the check that keeps what it writes off them.
#pragma once

#include "velmosdk/GatewayCommandLine.h"

#include "runkel/OtherFile.h"

#include <string>
#include <vector>

namespace zerbsvc {
class IConfig;
}

namespace velmosdk {

// Made on the main thread before the log is set up, from the settings, the configuration (its rule
// variables) and what the rule folder holds then; const afterwards.
class GatewayFiles
{
public:
    GatewayFiles(const GatewaySettings& settings, zerbsvc::IConfig* config);

    // The files the gateway reads, each with its role: the configuration file, the logger
    // configuration file, the TLS files the listen options name (certificate, key, CA, PKCS#12) and
    // every rule file of the rule folder (by its name, as the rule loader takes it).
    const std::vector<runkel::OtherFile>& read() const { return m_read; }
    // The programs the rules start and the files they require, as every request names them
    // (zerbsvc::IMainService::startedFiles): "the program a rule starts", "the file a rule requires".
    const std::vector<runkel::OtherFile>& started() const { return m_started; }

    // Why a file the gateway is to write at path must not be written, as the words after its name
    // ("is the configuration file '<file>': it is left as it is"), or "". It must not when it is one
    // of others (compared as files: any spelling, a hard or symbolic link, a bind mount; where neither
    // exists yet, by folder and name), when it is an executable file (a program, which a log line
    // appended to would break), or when no file is there yet and the file made would be read as a
    // rule (readAsRule). Touches nothing.
    std::string refusal(const std::string& path, const std::vector<runkel::OtherFile>& others) const;

    // Why a file made at path would be read as a rule, as the words after its name, or "": no file is
    // there yet, its folder is the rule folder (by any spelling) and its name one the rule loader reads.
    std::string readAsRule(const std::string& path) const;

private:
    std::string m_ruleFolder;
    std::vector<runkel::OtherFile> m_read;
    std::vector<runkel::OtherFile> m_started;
};

} // namespace velmosdk
