#include "zerbsvc/Rule.h"

#include "zerbsvc/ChainedVariableMap.h"
#include "zerbsvc/CreateProcessAction.h"
#include "zerbsvc/EnvVariableMap.h"
#include "zerbsvc/IAction.h"
#include "zerbsvc/ICaptureCheckedTexts.h"
#include "zerbsvc/ICaptureFreeTexts.h"
#include "zerbsvc/RegexMatchesVariableMap.h"
#include "zerbsvc/RejectAction.h"
#include "zerbsvc/ResolveFailure.h"
#include "zerbsvc/VariableReplacer.h"

#include "ZERB/IResolveResult.h"

#include "Json/Features.h"
#include "Json/Reader.h"
#include "Json/Value.h"

#include "Common/ByteOrderMark.h"
#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "Common/Spelling.h"

#include "net/LogThrottle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace zerbsvc {

namespace {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.Rule")

// The failures of one rule file, each behind the same prefix.
class FileError
{
public:
    explicit FileError(const char* path) : m_prefix(std::string("while loading '") + path + "': ") {}

    std::runtime_error operator()(const std::string& reason) const { return std::runtime_error(m_prefix + reason); }

    std::runtime_error field(const char* memberPath, const char* suffix) const
    {
        return (*this)(std::string("Field '") + memberPath + suffix);
    }

    void requireString(const Json::Value& parent, const char* member, const char* memberPath) const
    {
        if (!parent.isMember(member))
            throw field(memberPath, "' is required");
        if (!parent[member].isString())
            throw field(memberPath, "' should be a string");
    }

    void requireObject(const Json::Value& parent, const char* member, const char* memberPath) const
    {
        if (!parent.isMember(member))
            throw field(memberPath, "' is required");
        if (!parent[member].isObject())
            throw field(memberPath, "' should be an object");
    }

private:
    const std::string m_prefix;
};

// The largest rule file read: rules are a few hundred bytes, and a start must not read without end.
const size_t kMaxRuleFileBytes = 1024 * 1024;

// The whole text of a rule file. A file that cannot be opened or read, or an empty one, is the
// rule format's "no such file", with the reason behind it. Only a regular file is read: the open
// does not wait for a FIFO's writer, and the text is bounded whatever the file does while it is
// read.
std::string readRuleFile(const char* path, const FileError& error)
{
    const std::string noSuchFile = std::string("no such file: '") + path + "': ";
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(noSuchFile + std::strerror(errno));
    const std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
    if (!file)
    {
        const int failure = errno;
        ::close(fd);
        throw std::runtime_error(noSuchFile + std::strerror(failure));
    }
    struct stat status;
    if (::fstat(fd, &status) != 0)
        throw std::runtime_error(noSuchFile + std::strerror(errno));
    if (S_ISDIR(status.st_mode))
        throw std::runtime_error(noSuchFile + "it is a folder");
    if (!S_ISREG(status.st_mode))
        throw error("not a regular file");
    const std::string tooLarge = "larger than " + std::to_string(kMaxRuleFileBytes) + " bytes";
    if (static_cast<uint64_t>(status.st_size) > kMaxRuleFileBytes)
        throw error(tooLarge);
    std::string text;
    char buffer[16 * 1024];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0)
    {
        if (text.size() + got > kMaxRuleFileBytes)
            throw error(tooLarge);
        text.append(buffer, got);
    }
    if (std::ferror(file.get()))
        throw std::runtime_error(noSuchFile + std::strerror(errno));
    if (text.empty())
        throw std::runtime_error(noSuchFile + "the file is empty");
    return text;
}

// An action a rule file's "Type" may name: the keys of its "Options" that the action reads, and
// the action with its defaults.
struct ActionKind
{
    const char* type;
    std::vector<std::string> optionKeys;
    Common::SmartPtr<IAction> (*create)(const StartTiming& timing);
};

// The kind that type names; null for a type no rule may name.
const ActionKind* actionKind(const std::string& type)
{
    static const ActionKind kinds[] = {
        {"Reject",
         {"ErrorCode", "ErrorDesc"},
         [](const StartTiming&) -> Common::SmartPtr<IAction> { return new RejectAction(403, "access denied"); }},
        {"CreateProcess",
         {"Arguments", "Environment", "Requires"},
         [](const StartTiming& timing) -> Common::SmartPtr<IAction> { return new CreateProcessAction(timing); }},
    };
    for (const ActionKind& kind : kinds)
    {
        if (type == kind.type)
            return &kind;
    }
    return nullptr;
}

// Logs WARN, naming the rule by ruleLabel, for each key of object that the gateway does not read
// (keys lists those it reads), with the key it is a slip of: such a key does nothing at all, and a
// misspelt "Resource" leaves a rule that matches nothing. path names the object ("Match") in the
// key's name ("Match.resource"); empty for the file's own object.
void warnOfUnreadKeys(const std::string& ruleLabel, const Json::Value& object, const std::string& path,
                      const std::vector<std::string>& keys)
{
    if (!object.isObject())
        return;
    const std::string prefix = path.empty() ? path : path + ".";
    for (const std::string& key : object.getMemberNames())
    {
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            continue;
        const std::string meant = Common::Spelling::slipOf(key, keys);
        LOG4CXX_WARN(logger(), ruleLabel << ": the key '" << Common::Redaction::escapeForLog(prefix + key)
                                         << "' is not read by the gateway: it has no effect (keys are written "
                                            "exactly, letter case included"
                                         << (meant.empty() ? std::string() : "; did you mean '" + prefix + meant + "'?")
                                         << ")");
    }
}

// Whether a value a client sent may stand in a program's arguments, environment or a path as a
// plain value: no control character, no leading "-" (an option), no "/" or ".." (a path step).
bool isPlainValue(const std::string& value)
{
    if (!value.empty() && value[0] == '-')
        return false;
    if (value.find('/') != std::string::npos || value.find("..") != std::string::npos)
        return false;
    for (const char c : value)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// The first named group whose value the action would insert but that is no plain value; empty
// when there is none.
std::string refusedCapture(const IAction& action, const IVariableMap& captures)
{
    const auto* checked = dynamic_cast<const ICaptureCheckedTexts*>(&action);
    if (!checked)
        return std::string();
    const VariableReplacer replacer;
    for (const std::string& text : checked->getCaptureCheckedTexts())
    {
        for (const std::string& name : replacer.references(text))
        {
            std::string value;
            if (captures.lookup(name.c_str(), value) && !isPlainValue(value))
                return name;
        }
    }
    return std::string();
}

// The JSON object a rule file holds, read as loadFromFile says; throws its errors.
Json::Value readRuleObject(const char* path, const FileError& error)
{
    std::string text = readRuleFile(path, error);
    const std::string wide = Common::ByteOrderMark::takeOff(text);
    if (!wide.empty())
        throw error(wide);

    Json::Value root;
    Json::Features features;
    features.failIfExtra_ = true;
    Json::Reader reader(features);
    if (!reader.parse(text, root, true))
    {
        long long line = 0, column = 0;
        std::string message;
        reader.getFirstError(line, column, message);
        throw error("json parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                    message);
    }
    // Null passes as an object without members; anything else has no members to read.
    if (!root.isObject())
        throw error("rule file should hold a JSON object");
    return root;
}

} // namespace

Rule* Rule::loadFromFile(const char* path, IVariableMap* variables, const StartTiming& timing)
{
    LOG4CXX_TRACE(logger(), "loadFromFile('" << path << "')");
    LOG4CXX_INFO(logger(), "loading rule from '" << path << "'");
    const FileError error(path);

    const Json::Value root = readRuleObject(path, error);

    error.requireString(root, "Name", "Name");
    error.requireObject(root, "Match", "Match");
    const Json::Value& match = root["Match"];
    if (match.isMember("Resource") && !match["Resource"].isString())
        throw error.field("Match.Resource", "' should be a string");
    error.requireObject(root, "Action", "Action");
    const Json::Value& action = root["Action"];
    error.requireString(action, "Type", "Action.Type");

    const std::string type = action["Type"].asString();
    const ActionKind* kind = actionKind(type);
    if (!kind)
        throw error("unknown action type '" + type + "'");
    const Common::SmartPtr<IAction> created = kind->create(timing);
    // The options' and the expression's own texts name no file: the prefix says which one it is.
    std::unique_ptr<Rule> rule;
    try
    {
        if (action.isMember("Options"))
        {
            const Json::Value& options = action["Options"];
            if (!options.isObject())
                throw std::runtime_error("'Options' : should be an object");
            created->load(options);
        }
        // On a bad expression the action goes with `created`. The rule has no counted owner until
        // the caller takes it, so a refusal below deletes it directly.
        rule.reset(
            new Rule(root["Name"].asString().c_str(), match["Resource"].asString().c_str(), created.get(), variables));
        rule->checkCaptureFreeTexts();
    }
    catch (const std::runtime_error& refused)
    {
        throw error(refused.what());
    }
    const std::string label = "rule '" + root["Name"].asString() + "' in '" + path + "'";
    warnOfUnreadKeys(label, root, "", {"Name", "Match", "Action"});
    warnOfUnreadKeys(label, match, "Match", {"Resource"});
    warnOfUnreadKeys(label, action, "Action", {"Type", "Options"});
    warnOfUnreadKeys(label, action["Options"], "Action.Options", kind->optionKeys);
    if (const auto* process = dynamic_cast<const CreateProcessAction*>(created.get()))
    {
        process->warnOfUnstartableProgram(label, variables);
        process->warnOfUnpassedEnvironment(label, variables);
        const auto groups = rule->m_expression.get_named_subs();
        process->warnOfUndefinedVariables(label, variables, [&groups](const std::string& name) {
            return groups && groups->get_id(name.data(), name.data() + name.size()) >= 0;
        });
    }
    return rule.release();
}

std::pair<std::string, std::string> Rule::startedFiles(const char* path, IVariableMap* variables)
{
    try
    {
        const Json::Value root = readRuleObject(path, FileError(path));
        const Json::Value& action = root["Action"];
        if (!action.isObject() || !action["Type"].isString() || action["Type"].asString() != "CreateProcess" ||
            !action["Options"].isObject())
            return {};
        const Common::SmartPtr<CreateProcessAction> process(new CreateProcessAction());
        process->load(action["Options"]);
        return process->startedFiles(variables);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

Rule::Rule(const char* name, const char* expression, IAction* action, IVariableMap* variables)
    : m_name(name),
      m_description("rule '" + Common::Redaction::escapeForLog(m_name) + "'"),
      m_expression(expression, boost::regex::perl),
      m_cost(PatternCost::of(expression)),
      m_action(action),
      m_variables(variables)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

Rule::~Rule()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

ActionType Rule::getActionType() const
{
    return m_action->getType();
}

void Rule::checkCaptureFreeTexts() const
{
    const auto* guarded = dynamic_cast<const ICaptureFreeTexts*>(m_action.get());
    if (!guarded)
        return;
    const auto groups = m_expression.get_named_subs();
    const VariableReplacer replacer;
    for (const auto& text : guarded->getCaptureFreeTexts())
    {
        for (const std::string& name : replacer.references(text.second))
        {
            if (groups && groups->get_id(name.data(), name.data() + name.size()) >= 0)
                throw std::runtime_error(text.first + " refers to the named group '" + name + "'");
        }
    }
}

bool Rule::mayMatch(const char* resource) const
{
    return m_cost.required.empty() || std::strstr(resource, m_cost.required.c_str()) != nullptr;
}

Common::SmartPtr<RegexMatchesVariableMap> Rule::match(const char* resource) const
{
    LOG4CXX_TRACE(logger(), "match[" << m_name << "]");
    const Common::SmartPtr<RegexMatchesVariableMap> captures(new RegexMatchesVariableMap(resource));
    return captures->match(m_expression) ? captures : nullptr;
}

bool Rule::refused(net::IChannel* channel, const RegexMatchesVariableMap& captures, ZERB::IResolveResult* result) const
{
    result->describe(m_description.c_str());
    const std::string group = refusedCapture(*m_action, captures);
    if (group.empty())
        return false;
    // Any client can ask for such a value as often as it likes. The value itself is the client's and
    // may hold anything; the group's name is ours.
    TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                          "rule '" << m_name << "' refuses the value of the named group '" << group << "'");
    result->reject(channel, 400, "invalid resource");
    return true;
}

void Rule::decide(ZERB::ICore* core, net::IChannel* channel, RegexMatchesVariableMap* captures,
                  const std::vector<std::string>& encodings, ZERB::IResolveResult* result) noexcept
{
    try
    {
        if (refused(channel, *captures, result))
            return;
        Common::SmartPtr<IVariableMap> known(captures);
        if (m_variables)
            known = new ChainedVariableMap(captures, m_variables.get());
        const Common::SmartPtr<IVariableMap> environment(new EnvVariableMap());
        const Common::SmartPtr<IVariableMap> chain(new ChainedVariableMap(known.get(), environment.get()));
        m_action->execute(core, channel, encodings, result, chain.get());
    }
    catch (...)
    {
        answerResolveFailure(logger(), "decide", &m_name, channel, result);
    }
}

ZERB::IResourceResolver::AtOnce Rule::decideAtOnce(ZERB::ICore* core, net::IChannel* channel,
                                                   RegexMatchesVariableMap* captures,
                                                   const std::vector<std::string>& encodings,
                                                   ZERB::IResolveResult* result) noexcept
{
    try
    {
        if (refused(channel, *captures, result))
            return ZERB::IResourceResolver::AtOnce::Decided;
        return m_action->executeAtOnce(core, channel, encodings, result);
    }
    catch (...)
    {
        answerResolveFailure(logger(), "decideAtOnce", &m_name, channel, result);
        return ZERB::IResourceResolver::AtOnce::Decided;
    }
}

bool Rule::matchAndExecute(ZERB::ICore* core, net::IChannel* channel, const char* resource,
                           const std::vector<std::string>& encodings, ZERB::IResolveResult* result) noexcept
{
    Common::SmartPtr<RegexMatchesVariableMap> captures;
    try
    {
        captures = match(resource);
    }
    catch (...)
    {
        answerResolveFailure(logger(), "match", &m_name, channel, result);
        return true;
    }
    if (!captures)
        return false;
    decide(core, channel, captures.get(), encodings, result);
    return true;
}

} // namespace zerbsvc
