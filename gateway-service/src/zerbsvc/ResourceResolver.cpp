#include "zerbsvc/ResourceResolver.h"

#include "zerbsvc/CreateProcessAction.h"
#include "zerbsvc/ResolveFailure.h"
#include "zerbsvc/Rule.h"

#include "ZERB/IResolveResult.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace zerbsvc {

namespace fs = boost::filesystem;

namespace {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.ResourceResolver")

// Taken from the last dot by hand: the file-system library's idea of an extension has changed
// between its versions for names that start with a dot.
bool isRuleFile(const std::string& fileName)
{
    const std::string::size_type dot = fileName.rfind('.');
    return dot != std::string::npos && fileName.compare(dot, std::string::npos, ".rule") == 0;
}

} // namespace

ResourceResolver::ResourceResolver()
{
    LOG4CXX_TRACE(logger(), "ctor");
}

ResourceResolver::~ResourceResolver()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

void ResourceResolver::startMonitoring(const char* folder, IVariableMap* variables, const StartTiming& timing)
{
    LOG4CXX_TRACE(logger(), "startMonitoring('" << folder << "')");
    const fs::path path(folder);
    const fs::file_status status = fs::status(path);
    if (!fs::exists(status))
    {
        // Without a folder named there is nothing to serve, and the operator knows it.
        if (!path.empty())
            LOG4CXX_WARN(logger(), "the rule folder '" << folder << "' does not exist: no request can be served");
        return;
    }
    if (!fs::is_directory(status))
    {
        std::ostringstream text;
        text << "'" << path << "' is not a directory";
        throw std::runtime_error(text.str());
    }

    // Sorted, so that the first matching rule is the same on every machine and at every start.
    std::vector<std::pair<std::string, fs::path>> files;
    for (fs::directory_iterator entry(path), end; entry != end; ++entry)
    {
        const fs::file_status entryStatus = fs::status(entry->path());
        if (fs::is_directory(entryStatus))
            continue;
        std::string fileName = entry->path().filename().string();
        if (!isRuleFile(fileName))
            continue;
        // A FIFO would stop the start until someone writes to it, a device would never end.
        if (fs::exists(entryStatus) && !fs::is_regular_file(entryStatus))
        {
            LOG4CXX_WARN(logger(), "skipping '" << entry->path().string() << "': not a regular file");
            continue;
        }
        files.emplace_back(std::move(fileName), entry->path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty())
        LOG4CXX_WARN(logger(),
                     "the rule folder '" << folder << "' holds no rule file (*.rule): no request can be served");

    bool startsPrepared = false;
    for (const auto& file : files)
    {
        const Common::SmartPtr<Rule> rule(Rule::loadFromFile(file.second.string().c_str(), variables, timing));
        if (!startsPrepared && rule->getActionType() == ActionTypeCreateProcess)
        {
            CreateProcessAction::prepareStarts("rule '" + std::string(rule->getName()) + "' in '" +
                                               file.second.string() + "'");
            startsPrepared = true;
        }
        Common::AutoLock hold(m_lock);
        m_rules.push_back(rule);
    }
}

void ResourceResolver::stopMonitoring()
{
    LOG4CXX_TRACE(logger(), "stopMonitoring");
    std::vector<Common::SmartPtr<Rule>> dropped;
    {
        Common::AutoLock hold(m_lock);
        dropped.swap(m_rules);
    }
    // The rules go here, outside the lock.
}

std::vector<Common::SmartPtr<Rule>> ResourceResolver::rules() const
{
    Common::AutoLock hold(m_lock);
    return m_rules;
}

void ResourceResolver::onResolve(ZERB::ICore* core, net::IChannel* channel, const char* resource,
                                 const std::vector<std::string>& encodings, ZERB::IResolveResult* result)
{
    try
    {
        LOG4CXX_TRACE(logger(), "onResolve");
        // The resource is the client's text: it must not be able to write a line of its own.
        const std::string shown = Common::Redaction::escapeForLog(resource ? resource : "");
        LOG4CXX_INFO(logger(), "request for '" << shown << "'");
        for (const Common::SmartPtr<Rule>& rule : rules())
        {
            if (rule->matchAndExecute(core, channel, resource, encodings, result))
                return;
        }
        LOG4CXX_INFO(logger(), "no match found for '" << shown << "'");
        result->reject(channel, 404, "resource not found");
    }
    catch (...)
    {
        answerResolveFailure(logger(), "onResolve", nullptr, channel, result);
    }
}

} // namespace zerbsvc
