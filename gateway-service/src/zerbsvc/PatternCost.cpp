#include "zerbsvc/PatternCost.h"

#include <cctype>
#include <cstddef>
#include <vector>

namespace zerbsvc {

namespace {

// What a group holds, somewhere within it: a repetition or an alternation makes repeating the group
// a backtracking search.
struct Group
{
    bool repeats = false;
    bool alternates = false;
};

// The end of the "{n}", "{n,}" or "{n,m}" at begin (on its "{"), or npos when it is none; least
// receives n, exact whether there is no ",".
std::size_t boundsEnd(const std::string& text, std::size_t begin, bool& exact, bool& least)
{
    std::size_t at = begin + 1;
    const std::size_t digits = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
        ++at;
    if (at == digits)
        return std::string::npos;
    least = text.compare(digits, at - digits, std::string(at - digits, '0')) != 0;
    exact = at < text.size() && text[at] == '}';
    if (!exact)
    {
        if (at >= text.size() || text[at] != ',')
            return std::string::npos;
        ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
            ++at;
        if (at >= text.size() || text[at] != '}')
            return std::string::npos;
    }
    return at + 1;
}

// The end of the character class at begin (on its "["), or npos when it does not end.
std::size_t classEnd(const std::string& text, std::size_t begin)
{
    std::size_t at = begin + 1;
    if (at < text.size() && text[at] == '^')
        ++at;
    if (at < text.size() && text[at] == ']')
        ++at; // a "]" first is one of the class
    while (at < text.size() && text[at] != ']')
    {
        if (text[at] == '\\')
            at += 2;
        else if (text.compare(at, 2, "[:") == 0)
        {
            const std::size_t close = text.find(":]", at + 2);
            if (close == std::string::npos)
                return std::string::npos;
            at = close + 2;
        }
        else
            ++at;
    }
    return at < text.size() ? at + 1 : std::string::npos;
}

// The end of the opening of the group at begin (on its "("), for a plain or named group only; npos
// for what may look around, change flags or refer to another group.
std::size_t groupOpeningEnd(const std::string& text, std::size_t begin)
{
    if (text.compare(begin, 2, "(?") != 0)
        return begin + 1;
    if (text.compare(begin, 3, "(?:") == 0)
        return begin + 3;
    std::size_t name = std::string::npos;
    char close = '>';
    if (text.compare(begin, 4, "(?P<") == 0)
        name = begin + 4;
    else if (text.compare(begin, 3, "(?<") == 0 && text.compare(begin, 4, "(?<=") != 0 &&
             text.compare(begin, 4, "(?<!") != 0)
        name = begin + 3;
    else if (text.compare(begin, 3, "(?'") == 0)
    {
        name = begin + 3;
        close = '\'';
    }
    if (name == std::string::npos)
        return std::string::npos;
    const std::size_t end = text.find(close, name);
    return end == std::string::npos ? end : end + 1;
}

} // namespace

PatternCost PatternCost::of(const std::string& text)
{
    PatternCost cost;
    std::vector<Group> groups(1); // the first is the expression's top
    Group closed;                 // the group just closed
    enum class Atom
    {
        None,  // nothing to repeat: the start, an alternation or a repetition
        Plain, // a plain character outside every group, last of the run
        Group, // the group just closed
        Other
    } last = Atom::None;
    std::string run;
    std::string longest;
    const auto endRun = [&] {
        if (run.size() > longest.size())
            longest = run;
        run.clear();
    };
    bool alternativesAtTop = false;
    bool backtracks = false;
    int repetitions = 0;
    int unbounded = 0;
    std::size_t at = 0;
    while (at < text.size())
    {
        const char c = text[at];
        const bool top = groups.size() == 1;
        if (c == '*' || c == '+' || c == '?' || c == '{')
        {
            bool exact = false;
            bool least = c == '+';
            std::size_t end = at + 1;
            if (c == '{' && (end = boundsEnd(text, at, exact, least)) == std::string::npos)
                return PatternCost();
            if (last == Atom::None)
                return PatternCost();
            if (end < text.size() && (text[end] == '?' || text[end] == '+'))
                ++end; // lazy or possessive: the same search, in another order
            ++repetitions;
            if (!exact && c != '?')
                ++unbounded;
            if (last == Atom::Group && (closed.repeats || closed.alternates))
                backtracks = true;
            if (last == Atom::Plain)
            {
                // "b+" still holds one "b"; whatever follows it is no longer next to it.
                if (!least)
                    run.pop_back();
                endRun();
            }
            groups.back().repeats = true;
            last = Atom::None;
            at = end;
            continue;
        }
        if (c == '\\')
        {
            if (at + 1 >= text.size())
                return PatternCost();
            const char escaped = text[at + 1];
            if (std::isalnum(static_cast<unsigned char>(escaped)))
            {
                // A back-reference makes the match a search over what the group took; escapes that
                // run on past two characters ("\x41", "\p{L}", "\Q...\E") are not read here.
                if ((escaped >= '1' && escaped <= '9') || escaped == 'k' || escaped == 'g')
                    backtracks = true;
                else if (std::string("xcpPNoQE0").find(escaped) != std::string::npos)
                    return PatternCost();
                if (top)
                    endRun();
                last = Atom::Other;
            }
            else if (top)
            {
                run += escaped;
                last = Atom::Plain;
            }
            else
                last = Atom::Other;
            at += 2;
            continue;
        }
        if (c == '[')
        {
            const std::size_t end = classEnd(text, at);
            if (end == std::string::npos)
                return PatternCost();
            if (top)
                endRun();
            last = Atom::Other;
            at = end;
            continue;
        }
        if (c == '(')
        {
            const std::size_t end = groupOpeningEnd(text, at);
            if (end == std::string::npos)
                return PatternCost();
            if (top)
                endRun();
            groups.emplace_back();
            last = Atom::None;
            at = end;
            continue;
        }
        if (c == ')')
        {
            if (top)
                return PatternCost();
            closed = groups.back();
            groups.pop_back();
            groups.back().repeats = groups.back().repeats || closed.repeats;
            groups.back().alternates = groups.back().alternates || closed.alternates;
            last = Atom::Group;
            ++at;
            continue;
        }
        if (c == '|')
        {
            groups.back().alternates = true;
            if (top)
            {
                alternativesAtTop = true;
                endRun();
            }
            last = Atom::None;
            ++at;
            continue;
        }
        if (c == '.' || c == '^' || c == '$' || !top)
        {
            if (top)
                endRun();
            last = Atom::Other;
            ++at;
            continue;
        }
        run += c;
        last = Atom::Plain;
        ++at;
    }
    if (groups.size() != 1)
        return PatternCost();
    endRun();
    cost.bounded = !backtracks && unbounded <= 1 && repetitions <= kMostRepetitions;
    if (!alternativesAtTop)
        cost.required = longest;
    return cost;
}

} // namespace zerbsvc
