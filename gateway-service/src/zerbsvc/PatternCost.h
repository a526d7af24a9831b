// What matching a rule's expression can cost, read from its text once, when the rule is loaded.
#pragma once

#include <string>

namespace zerbsvc {

// A value. Reads the expression's text as Perl syntax (boost::regex::perl) without compiling it;
// what it does not know for sure it takes for the dearer answer.
struct PatternCost
{
    // Whether a match of the whole of a resource of n bytes takes at most about n times the
    // expression's length in steps, whatever the resource: no repetition of a group that holds a
    // repetition or an alternation (the backtracking of "(a+)+b"), at most one unbounded repetition
    // and at most kMostRepetitions repetitions in all, no back-reference, and nothing the reading
    // does not know (look-arounds, inline flags, atomic groups, recursion, "\Q", numeric escapes).
    bool bounded = false;
    // Bytes that every resource the expression matches holds, in this order: the longest run of
    // plain characters outside every group that no repetition makes optional, when nothing outside a
    // group is an alternative; empty when none is known. A resource without them matches no more,
    // whatever the expression costs.
    std::string required;

    static constexpr int kMostRepetitions = 4;

    static PatternCost of(const std::string& expression);
};

} // namespace zerbsvc
