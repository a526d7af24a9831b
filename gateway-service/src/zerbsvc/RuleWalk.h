// One request's walk of the rules in their order, each rule looked at once, wherever the walk goes on.
#pragma once

#include "zerbsvc/RegexMatchesVariableMap.h"
#include "zerbsvc/Rule.h"

#include "ZERB/IResolveTask.h"

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace net {
class IChannel;
}
namespace ZERB {
class ICore;
class IResolveResult;
} // namespace ZERB

namespace zerbsvc {

// Counted. Begun on the reactor thread that read the request (as far as its decision is bounded
// there), and gone on with where it stopped on the thread that decides the rest, never from the
// start again: a rule's expression runs at most once for a request. Used by one thread at a time;
// the hand-over between threads (the handshake thread's queue, a task's submission) orders it.
class RuleWalk final : public virtual Common::IRefCnt
{
public:
    using Rules = std::vector<Common::SmartPtr<Rule>>;

    // REQUIRES: rules not null (it is kept for the walk: a rule folder dropped meanwhile stays alive
    // until the walk ends).
    RuleWalk(std::shared_ptr<const Rules> rules, const char* resource);

    enum class Step
    {
        Matched,     // matchedRule and captures name the match
        NoneMatched, // every rule was looked at
        Stopped      // rules are left; walk again to go on
    };
    // Looks at the rules from the next one on, in order, until one matches: Stopped once limit rules
    // have been looked at, or, with boundedUpTo given, before the first rule that may match
    // (Rule::mayMatch: a rule that cannot match is passed over whatever its expression) whose match
    // is not bounded (Rule::bounded), or whatever its expression when the resource is longer than
    // boundedUpTo bytes. Throws what a match throws (the library past its limits): that rule counts
    // as looked at, and the walk is over (a resolver answers it as a failure).
    Step walk(std::size_t limit, std::size_t boundedUpTo = kAnyCost);
    static constexpr std::size_t kAnyCost = static_cast<std::size_t>(-1);

    // The rule that matched, or the one whose match threw; null before either.
    Rule* matchedRule() const { return m_looking == kNone ? nullptr : (*m_rules)[m_looking].get(); }
    RegexMatchesVariableMap* captures() const { return m_captures.get(); }

    // The answer when no rule matched: 404 "resource not found".
    void answerNoneMatched(net::IChannel* channel, ZERB::IResolveResult* result) const;
    // The answer when a match threw: logged at ERROR, naming the rule, and 400 "internal error while
    // resolving resource" (answerResolveFailure). REQUIRES: called inside the catch block.
    void answerFailedMatch(net::IChannel* channel, ZERB::IResolveResult* result) const noexcept;

    // The rest of the walk as a resolve task, with the request's channel and encodings: its first
    // step walks on to the end and decides as the matching rule does (Rule::decide: a rule that
    // leaves its decision to a task of its own goes on as that task), 404 "resource not found"
    // when none matches, 400 "internal error while resolving resource" (logged) for a match beyond
    // the library's limits. It starts nothing (IResolveTask::startsSomething) until the matching
    // rule leaves its decision to a task of its own. core is passed to the rule's action as it is
    // (it outlives its tasks).
    Common::SmartPtr<ZERB::IResolveTask> rest(ZERB::ICore* core, net::IChannel* channel,
                                              const std::vector<std::string>& encodings);

private:
    const std::shared_ptr<const Rules> m_rules;
    const std::string m_resource;
    std::size_t m_next = 0;
    // The rule whose expression ran last, by its place: a walk writes nothing to the rules it looks
    // at. Once a start guard has been made (a copy of the gateway's process), every page the gateway
    // writes is copied first, and a walk that counted references to a large folder's rules would
    // copy it page by page.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t m_looking = kNone;
    Common::SmartPtr<RegexMatchesVariableMap> m_captures;
};

} // namespace zerbsvc
