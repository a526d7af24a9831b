// The gateway's resolver: offers every requested resource to the rules of its rule folder.
#pragma once

#include "zerbsvc/RuleWalk.h"
#include "zerbsvc/StartTiming.h"

#include "ZERB/IResourceResolver.h"

#include "Common/Lock.h"
#include "Common/SmartPtr.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zerbsvc {

class IVariableMap;

class ResourceResolver : public virtual ZERB::IResourceResolver
{
public:
    ResourceResolver();
    ~ResourceResolver() override;

    // Whether a file of the rule folder named fileName is read as a rule file, by its name: it ends
    // in ".rule", letter case as written, and does not start with "." (an editor's lock or backup
    // file of a rule, which is passed over).
    static bool isRuleFileName(const std::string& fileName);

    // Appends the rules of every ".rule" file of folder (not recursive; directories skipped), in
    // ascending byte order of the file names; each rule gets variables (may be null), each
    // create-process action timing. A folder that does not exist (or an empty name) loads
    // nothing. Throws std::runtime_error when the path is no directory, and passes on the
    // file-system library's and the rule loader's errors: the rules loaded before stay, the
    // remaining files are not read. The first rule that starts programs makes the starts ready
    // (CreateProcessAction::prepareStarts), and is not loaded when the system refuses them.
    // Called on the gateway service's thread.
    void startMonitoring(const char* folder, IVariableMap* variables, const StartTiming& timing = StartTiming());
    // Drops every rule. May overlap onResolve: a resolution under way finishes on the list it
    // started with, and the rules it uses live until it is done.
    void stopMonitoring();

    // The first rule whose expression matches the whole resource answers; none: 404 "resource not
    // found". Exactly one answer is recorded in result, and nothing is thrown: an unexpected
    // failure, a match beyond the regular-expression library's limits among them, is logged and
    // answered 400 "internal error while resolving resource". A request that resolveAtOnce began
    // (its walk on result, IResolveResult::progress) goes on from there: the rule that matched
    // then decides without matching again; otherwise the rest of the walk, however many rules and
    // whatever their expressions cost, is a resolve task (RuleWalk::rest), so that the handshake
    // thread never waits for a match.
    void onResolve(ZERB::ICore* core, net::IChannel* channel, const char* resource,
                   const std::vector<std::string>& encodings, ZERB::IResolveResult* result) override;
    // The same decision where its cost is bounded and small: the walk looks at no more than
    // kAtOnceRules rules, runs only expressions whose match is bounded (Rule::bounded), passing
    // over the others that cannot match (Rule::mayMatch), and none for a resource longer than
    // kAtOnceResourceBytes (which rules that cannot match still pass over). Decided: the first matching rule's refusal,
    // 404 "resource not found" when no rule matches, or the answer to a match beyond the library's limits (never run
    // again). WouldDefer for a rule that starts a program. Otherwise NotAtOnce. The walk is left on
    // result (IResolveResult::keepProgress) unless Decided.
    AtOnce resolveAtOnce(ZERB::ICore* core, net::IChannel* channel, const char* resource,
                         const std::vector<std::string>& encodings, ZERB::IResolveResult* result) override;

    // How far the reactor thread walks the rules for one request: a few dozen bounded matches of a
    // resource of at most a kilobyte take microseconds.
    static constexpr std::size_t kAtOnceRules = 64;
    static constexpr std::size_t kAtOnceResourceBytes = 1024;

private:
    // The list requests walk now.
    std::shared_ptr<const RuleWalk::Rules> rules() const;
    // Loads each file's rule onto loaded, in order (startMonitoring).
    void load(const std::vector<std::pair<std::string, boost::filesystem::path>>& files, IVariableMap* variables,
              const StartTiming& timing, RuleWalk::Rules& loaded);

    // Guards m_rules only; no rule runs under it. The list is replaced, never changed: a walk keeps
    // the one it began with.
    mutable Common::LockImpl m_lock;
    std::shared_ptr<const RuleWalk::Rules> m_rules GUARDED_BY(m_lock);
};

} // namespace zerbsvc
