// The gateway's resolver: offers every requested resource to the rules of its rule folder.
#pragma once

#include "zerbsvc/StartTiming.h"

#include "ZERB/IResourceResolver.h"

#include "Common/Lock.h"
#include "Common/SmartPtr.h"

#include <string>
#include <vector>

namespace zerbsvc {

class IVariableMap;
class Rule;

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
    // failure is logged and answered 400 "internal error while resolving resource".
    void onResolve(ZERB::ICore* core, net::IChannel* channel, const char* resource,
                   const std::vector<std::string>& encodings, ZERB::IResolveResult* result) override;
    // The same decision where the first matching rule makes it at once (Rule::matchAtOnce): its
    // refusal, or 404 "resource not found" when no rule matches; WouldDefer for a rule that starts
    // a program. An error is left to onResolve.
    AtOnce resolveAtOnce(ZERB::ICore* core, net::IChannel* channel, const char* resource,
                         const std::vector<std::string>& encodings, ZERB::IResolveResult* result) override;

private:
    std::vector<Common::SmartPtr<Rule>> rules() const;

    // Guards m_rules only; no rule runs under it.
    mutable Common::LockImpl m_lock;
    std::vector<Common::SmartPtr<Rule>> m_rules GUARDED_BY(m_lock);
};

} // namespace zerbsvc
