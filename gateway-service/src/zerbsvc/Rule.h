// One rule of the gateway: an expression the whole resource must match, and what to do then.
#pragma once

#include "zerbsvc/IAction.h"
#include "zerbsvc/PatternCost.h"
#include "zerbsvc/StartTiming.h"

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"

#include <boost/regex.hpp>

#include <string>
#include <utility>
#include <vector>

namespace net {
class IChannel;
}
namespace ZERB {
class ICore;
class IResolveResult;
} // namespace ZERB

namespace zerbsvc {

class IVariableMap;
class RegexMatchesVariableMap;

// Never changes after construction, so its matches and decisions may run on several threads at
// once.
class Rule : public virtual Common::IRefCnt
{
public:
    // Reads one rule file (a JSON object with "Name", "Match"/"Resource" and "Action" with its
    // "Type" and "Options"; a UTF-8 byte-order mark before it is passed over, one of UTF-16 or
    // UTF-32 refuses it (Common::ByteOrderMark), and nothing but blanks and comments may follow
    // it). Returns a new rule with count 0; throws
    // std::runtime_error on every failure, each text naming the file: "no such file: '<path>': "
    // and why for a file that cannot be read or is empty, else "while loading '<path>': " and the
    // rule-file format's text ("json parse error at line L, column C: " and the JSON reader's
    // message for a file that is no JSON), the options' or the regular-expression library's.
    // Only a regular file of at most 1 MiB is read; anything else is refused without waiting for
    // it. variables may be null. Each key of the file that the gateway does not read is one WARN
    // naming the file and the key, with the key it is a slip of (Common::Spelling). A create-process
    // action is made with timing; its program, its environment's names and its variables are
    // checked (warnOfUnstartableProgram, warnOfUnpassedEnvironment, warnOfUndefinedVariables).
    static Rule* loadFromFile(const char* path, IVariableMap* variables, const StartTiming& timing = StartTiming());

    // What a create-process rule in the file at path starts and requires before any request:
    // (argument 0, "Requires") as CreateProcessAction::startedFiles gives them; empty for another
    // rule. Logs nothing and throws nothing: a file that cannot be read or holds no such rule gives
    // nothing (its load says why).
    static std::pair<std::string, std::string> startedFiles(const char* path, IVariableMap* variables);

    // Compiles expression (Perl syntax; an invalid one throws the regular-expression library's
    // error) and holds counted references to action and, when not null, variables.
    Rule(const char* name, const char* expression, IAction* action, IVariableMap* variables);
    ~Rule() override;

    // Whether the expression's match costs at most about the resource's length times its own
    // (PatternCost::bounded), known since construction: such a rule may decide a request on a
    // thread that others wait for.
    bool bounded() const { return m_cost.bounded; }
    // False when the resource lacks what every resource the expression matches holds
    // (PatternCost::required): the expression cannot match, and need not run.
    bool mayMatch(const char* resource) const;
    // The expression's match of the whole resource, its named groups as variables; null when it
    // does not match. Throws what the regular-expression library throws (a match beyond its
    // limits).
    Common::SmartPtr<RegexMatchesVariableMap> match(const char* resource) const;

    // Decides a request that captures (this rule's match) has matched: notes "rule '<name>'" on
    // result (describe, for the access log) and records one answer: 400 "invalid resource" when a
    // named group whose value the action would insert (ICaptureCheckedTexts) holds a control
    // character, starts with "-", or holds "/" or ".." (the action does not run; one WARN line,
    // throttled by its kind, names the group); else the action's, run with this match's variables
    // (named groups, then the rule's variables, then the environment). Never throws: an error of
    // the action is logged and answered with 400 "internal error while resolving resource".
    void decide(ZERB::ICore* core, net::IChannel* channel, RegexMatchesVariableMap* captures,
                const std::vector<std::string>& encodings, ZERB::IResolveResult* result) noexcept;
    // As decide for a request decided at once (IAction::executeAtOnce): Decided for the refusal
    // of a named group's value, for what the action answers at once and for an error (answered as
    // decide answers it); else what the action says, with nothing recorded.
    ZERB::IResourceResolver::AtOnce decideAtOnce(ZERB::ICore* core, net::IChannel* channel,
                                                 RegexMatchesVariableMap* captures,
                                                 const std::vector<std::string>& encodings,
                                                 ZERB::IResolveResult* result) noexcept;
    // match, then decide when it matched: false when it does not match (nothing recorded). A match
    // beyond the library's limits is answered as decide answers an error.
    bool matchAndExecute(ZERB::ICore* core, net::IChannel* channel, const char* resource,
                         const std::vector<std::string>& encodings, ZERB::IResolveResult* result) noexcept;

    // Owned by the rule.
    const char* getName() const { return m_name.c_str(); }
    ActionType getActionType() const;

    // Throws std::runtime_error naming the text and the group when a text that the action keeps
    // free of request values (ICaptureFreeTexts) refers to a named group of the expression.
    // Nothing for other actions. loadFromFile runs it.
    void checkCaptureFreeTexts() const;

private:
    // Notes the rule on result and, when a named group's value may not be inserted, refuses it
    // (true).
    bool refused(net::IChannel* channel, const RegexMatchesVariableMap& captures, ZERB::IResolveResult* result) const;

    const std::string m_name;
    // How a request's record names the rule that decided it, made once: every request it matches
    // carries it.
    const std::string m_description;
    const boost::regex m_expression;
    const PatternCost m_cost;
    const Common::SmartPtr<IAction> m_action;
    const Common::SmartPtr<IVariableMap> m_variables;
};

} // namespace zerbsvc
