/*
 * Collects, once at construction, the paths the gateway reads and those its rules start or
 * require, then answers whether a path it means to write would collide with them. The constructor
 * fills both lists from the settings and a scan of the rule folder. refusal() compares an existing
 * file by its stat result and one not yet made by folder and name, and ends in readAsRule(), which
 * catches a new file the rule loader would pick up.
 */
#include "velmosdk/GatewayFiles.h"

#include "zerbsvc/IMainService.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>

namespace velmosdk {

namespace fs = boost::filesystem;

namespace {

// The TLS files a listener reads, by the key of the listen options that names each.
const struct
{
    const char* key;
    const char* role;
} kTlsFiles[] = {
    {"CertificateFile", "the TLS certificate file"},
    {"PrivateKeyFile", "the TLS key file"},
    {"CAFile", "the TLS CA file"},
    {"PKCS12File", "the TLS PKCS#12 file"},
};

// Looks at the entry itself, so a dangling symbolic link counts as something there; so does a path
// whose status cannot be read, since only "not found" gives false.
bool anythingAt(const fs::path& path)
{
    boost::system::error_code unused;
    return fs::symlink_status(path, unused).type() != fs::file_not_found;
}

fs::path folderOf(const fs::path& path)
{
    // A bare name such as "gateway.log" has an empty parent path, which could not be compared as a
    // folder; "." stands for the working folder.
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Whether the paths lead to one folder, both existing.
bool sameFolder(const fs::path& one, const fs::path& other)
{
    boost::system::error_code error;
    return fs::equivalent(one, other, error) && !error;
}

} // namespace

GatewayFiles::GatewayFiles(const GatewaySettings& settings, zerbsvc::IConfig* config)
    : m_ruleFolder(settings.ruleFolder)
{
    m_read = {{"the configuration file", settings.configFile}, {"the logger configuration file", settings.logConfig}};
    // A key the options don't name adds an entry with an empty path.
    for (const auto& tls : kTlsFiles)
        m_read.push_back({tls.role, GatewayCommandLine::listenOption(settings.listenOptions, tls.key)});
    boost::system::error_code error;
    // With the error code passed, a missing or unreadable folder ends the loop instead of
    // throwing, leaving the lists with what was found so far.
    for (fs::directory_iterator entry(settings.ruleFolder, error), end; !error && entry != end; entry.increment(error))
    {
        if (!zerbsvc::IMainService::isRuleFileName(entry->path().filename().c_str()))
            continue;
        m_read.push_back({"the rule file", entry->path().string()});
        const auto started = zerbsvc::IMainService::startedFiles(entry->path().c_str(), config);
        m_started.push_back({"the program a rule starts", started.first});
        m_started.push_back({"the file a rule requires", started.second});
    }
}

std::string GatewayFiles::refusal(const std::string& path, const std::vector<runkel::OtherFile>& others) const
{
    struct stat status;
    const runkel::OtherFile* other = nullptr;
    if (::stat(path.c_str(), &status) == 0)
    {
        other = runkel::findOtherFile(status, others);
        // One execute bit is enough: mode 0755 is refused, 0644 is not. Directories and devices
        // pass this test.
        if (other == nullptr && S_ISREG(status.st_mode) && (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
            return "is an executable file: it is left as it is";
    }
    else if (!anythingAt(path))
    {
        // Two files to be made at one place are one file.
        const fs::path made(path);
        for (const runkel::OtherFile& candidate : others)
        {
            const fs::path otherPath(candidate.path);
            // The first match is kept, and empty paths are skipped because they name no file.
            if (other == nullptr && !candidate.path.empty() && !anythingAt(otherPath) &&
                made.filename() == otherPath.filename() && sameFolder(folderOf(made), folderOf(otherPath)))
                other = &candidate;
        }
    }
    if (other != nullptr)
        return "is " + other->role + " '" + other->path + "': it is left as it is";
    return readAsRule(path);
}

std::string GatewayFiles::readAsRule(const std::string& path) const
{
    const fs::path made(path);
    // A file already there gives "": the rule files found at construction are in m_read, for
    // refusal() to compare.
    if (m_ruleFolder.empty() || !zerbsvc::IMainService::isRuleFileName(made.filename().c_str()) || anythingAt(made) ||
        !sameFolder(folderOf(made), m_ruleFolder))
        return std::string();
    return "is in the rule folder '" + m_ruleFolder +
           "' with a rule file's name (ending in '.rule'), so it would be read as a rule: name it otherwise";
}

} // namespace velmosdk
