#include "zerbsvc/ResourceResolver.h"

#include "zerbsvc/CreateProcessAction.h"
#include "zerbsvc/ResolveFailure.h"
#include "zerbsvc/Rule.h"
#include "zerbsvc/RuleWalk.h"

#include "ZERB/IResolveResult.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

namespace zerbsvc {

namespace fs = boost::filesystem;

namespace {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.ResourceResolver")

// "'<folder>'", and for a relative folder what it is relative to: the gateway's working folder,
// which is not the configuration file's.
std::string shownFolder(const fs::path& folder)
{
    std::string shown = "'" + folder.string() + "'";
    if (folder.is_relative())
    {
        boost::system::error_code failure;
        const fs::path working = fs::current_path(failure);
        shown += " (relative to the working folder '" + (failure ? std::string("?") : working.string()) + "')";
    }
    return shown;
}

// Whether the name is a rule's, or an editor's file of a rule (".#model.rule"). Taken from the last
// dot by hand: the file-system library's idea of an extension has changed between its versions for
// names that start with a dot.
bool endsInRule(const std::string& fileName)
{
    const std::string::size_type dot = fileName.rfind('.');
    return dot != std::string::npos && fileName.compare(dot, std::string::npos, ".rule") == 0;
}

} // namespace

bool ResourceResolver::isRuleFileName(const std::string& fileName)
{
    return endsInRule(fileName) && fileName[0] != '.';
}

ResourceResolver::ResourceResolver() : m_rules(new RuleWalk::Rules())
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
            LOG4CXX_WARN(logger(),
                         "the rule folder " << shownFolder(path) << " does not exist: no request can be served");
        return;
    }
    if (!fs::is_directory(status))
        throw std::runtime_error("the rule folder " + shownFolder(path) + " is no folder");

    // Sorted, so that the first matching rule is the same on every machine and at every start.
    std::vector<std::pair<std::string, fs::path>> files;
    std::vector<std::string> passedOver;
    for (fs::directory_iterator entry(path), end; entry != end; ++entry)
    {
        std::string fileName = entry->path().filename().string();
        if (!isRuleFileName(fileName))
        {
            // An editor's lock file (".#model.rule", a link to nothing) or backup copy of a rule: the
            // rule itself is the file without the dot.
            if (endsInRule(fileName))
                passedOver.push_back("'" + Common::Redaction::escapeForLog(fileName) + "'");
            continue;
        }
        const fs::file_status entryStatus = fs::status(entry->path());
        // Rules are not looked for below the folder; a FIFO would stop the start until someone writes
        // to it, a device would never end.
        if (fs::is_directory(entryStatus))
        {
            LOG4CXX_WARN(logger(), "skipping '" << entry->path().string()
                                                << "': it is a folder (rule files are read from the rule folder "
                                                   "itself, not from folders within it)");
            continue;
        }
        if (fs::exists(entryStatus) && !fs::is_regular_file(entryStatus))
        {
            LOG4CXX_WARN(logger(), "skipping '" << entry->path().string() << "': not a regular file");
            continue;
        }
        files.emplace_back(std::move(fileName), entry->path());
    }
    std::sort(files.begin(), files.end());
    if (!passedOver.empty())
    {
        std::sort(passedOver.begin(), passedOver.end());
        std::string names;
        for (const std::string& name : passedOver)
            names += (names.empty() ? "" : ", ") + name;
        LOG4CXX_INFO(logger(), "skipping " << names << " in the rule folder '" << folder
                                           << "': a name that starts with '.' is an editor's lock or backup file");
    }
    if (files.empty())
        LOG4CXX_WARN(logger(), "the rule folder " << shownFolder(path)
                                                  << " holds no rule file (*.rule): no request can be served");

    // Requests walk the list published: the rules loaded join it at the end, also those before a
    // file that fails.
    RuleWalk::Rules loaded = *rules();
    const auto publish = [&] {
        const std::shared_ptr<const RuleWalk::Rules> published(new RuleWalk::Rules(std::move(loaded)));
        Common::AutoLock hold(m_lock);
        m_rules = published;
    };
    try
    {
        load(files, variables, timing, loaded);
    }
    catch (...)
    {
        publish();
        throw;
    }
    publish();
}

void ResourceResolver::load(const std::vector<std::pair<std::string, fs::path>>& files, IVariableMap* variables,
                            const StartTiming& timing, RuleWalk::Rules& loaded)
{
    bool startsPrepared = false;
    // Each name with the file of its first rule: the log names a rule by its name alone.
    std::map<std::string, std::string> named;
    for (const auto& file : files)
    {
        const Common::SmartPtr<Rule> rule(Rule::loadFromFile(file.second.string().c_str(), variables, timing));
        const auto first = named.emplace(rule->getName(), file.second.string());
        if (!first.second)
            LOG4CXX_WARN(logger(), "the rules in '"
                                       << first.first->second << "' and '" << file.second.string()
                                       << "' are both named '" << Common::Redaction::escapeForLog(rule->getName())
                                       << "': a request that both match is served by '" << first.first->second
                                       << "', whose name sorts first; the log names both alike");
        if (!startsPrepared && rule->getActionType() == ActionTypeCreateProcess)
        {
            CreateProcessAction::prepareStarts("rule '" + std::string(rule->getName()) + "' in '" +
                                               file.second.string() + "'");
            startsPrepared = true;
        }
        loaded.push_back(rule);
    }
}

void ResourceResolver::stopMonitoring()
{
    LOG4CXX_TRACE(logger(), "stopMonitoring");
    std::shared_ptr<const RuleWalk::Rules> dropped(new RuleWalk::Rules());
    {
        Common::AutoLock hold(m_lock);
        dropped.swap(m_rules);
    }
    // The rules go here, outside the lock, unless a walk still holds them.
}

std::shared_ptr<const RuleWalk::Rules> ResourceResolver::rules() const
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
        // The resource is the client's text: it must not be able to write a line of its own, nor
        // put its tokens in the log.
        LOG4CXX_DEBUG(logger(),
                      "request for '" << Common::Redaction::escapeClientUriForLog(resource ? resource : "") << "'");
        Common::SmartPtr<RuleWalk> walk(dynamic_cast<RuleWalk*>(result->progress().get()));
        if (!walk)
            walk = new RuleWalk(rules(), resource);
        if (walk->matchedRule())
            walk->matchedRule()->decide(core, channel, walk->captures(), encodings, result);
        else
            result->decideLater(walk->rest(core, channel, encodings).get());
    }
    catch (...)
    {
        answerResolveFailure(logger(), "onResolve", nullptr, channel, result);
    }
}

ZERB::IResourceResolver::AtOnce ResourceResolver::resolveAtOnce(ZERB::ICore* core, net::IChannel* channel,
                                                                const char* resource,
                                                                const std::vector<std::string>& encodings,
                                                                ZERB::IResolveResult* result)
{
    const Common::SmartPtr<RuleWalk> walk(new RuleWalk(rules(), resource));
    RuleWalk::Step step;
    try
    {
        step = walk->walk(kAtOnceRules, kAtOnceResourceBytes);
    }
    catch (...)
    {
        walk->answerFailedMatch(channel, result);
        return AtOnce::Decided;
    }
    AtOnce done = AtOnce::NotAtOnce;
    if (step == RuleWalk::Step::NoneMatched)
    {
        walk->answerNoneMatched(channel, result);
        done = AtOnce::Decided;
    }
    else if (step == RuleWalk::Step::Matched)
        done = walk->matchedRule()->decideAtOnce(core, channel, walk->captures(), encodings, result);
    if (done != AtOnce::Decided)
        result->keepProgress(walk.get());
    return done;
}

} // namespace zerbsvc
