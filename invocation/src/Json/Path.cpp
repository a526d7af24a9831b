/*
 * Parses a textual path into a flat list of steps once, at construction, and can then walk any
 * number of Value trees along it. The constructor turns ".a[2]" into the key "a" and the index 2,
 * and fills each '%' from the next of its extra arguments. The resolve and make methods apply
 * those steps in order from the root, and a path without steps yields the root itself.
 */
#include "Json/Path.h"

#include "Json/Value.h"

namespace Json {

PathArgument::PathArgument() : index_(0), kind_(argNone) {}

PathArgument::PathArgument(unsigned long index) : index_(index), kind_(argIndex) {}

PathArgument::PathArgument(const char* key) : key_(key), index_(0), kind_(argKey) {}

PathArgument::PathArgument(const std::string& key) : key_(key), index_(0), kind_(argKey) {}

Path::Path(const std::string& path, const PathArgument& a1, const PathArgument& a2, const PathArgument& a3,
           const PathArgument& a4, const PathArgument& a5)
{
    const std::vector<const PathArgument*> in{&a1, &a2, &a3, &a4, &a5};
    size_t next = 0;
    const char* current = path.data();
    const char* end = current + path.size();
    while (current != end)
    {
        if (*current == '[')
        {
            ++current;
            if (current != end && *current == '%')
            {
                addPathInArg(in, next, PathArgument::argIndex);
                ++current;
            }
            else
            {
                bool hasDigits = false;
                unsigned long index = 0;
                for (; current != end && *current >= '0' && *current <= '9'; ++current)
                {
                    // An index beyond every array saturates rather than wraps.
                    unsigned long digit = static_cast<unsigned long>(*current - '0');
                    // The test comes before the multiplication, so no step can wrap. With a 32-bit
                    // unsigned long, 429496729 followed by 5 gives exactly 4294967295, while
                    // followed by 6 it saturates and stays there for further digits.
                    index = index > (~0ul - digit) / 10 ? ~0ul : index * 10 + digit;
                    hasDigits = true;
                }
                if (hasDigits)
                    args_.push_back(PathArgument(index));
            }
            if (current != end)
                ++current; // the closing bracket, whatever it is
        }
        else if (*current == '%')
        {
            addPathInArg(in, next, PathArgument::argKey);
            ++current;
        }
        else if (*current == '.')
            ++current;
        else
        {
            const char* beginName = current;
            while (current != end && *current != '[' && *current != '.')
                ++current;
            args_.push_back(PathArgument(std::string(beginName, current)));
        }
    }
}

// Consumes one argument per placeholder, even when its kind does not fit and no step is added, so
// later placeholders still match their own arguments. Placeholders beyond the fifth add nothing.
void Path::addPathInArg(const std::vector<const PathArgument*>& in, size_t& next, PathArgument::Kind kind)
{
    if (next == in.size())
        return;
    const PathArgument& argument = *in[next++];
    if (argument.kind_ == kind)
        args_.push_back(argument);
}

// Node is Value or const Value, so the constness of the root selects the operator[] that handles
// missing entries.
template <class Node>
Node& Path::follow(Node& root) const
{
    Node* node = &root;
    for (const PathArgument& arg : args_)
    {
        if (arg.kind_ == PathArgument::argIndex)
            node = &(*node)[arg.index_];
        else if (arg.kind_ == PathArgument::argKey)
            node = &(*node)[arg.key_];
    }
    return *node;
}

const Value& Path::resolve(const Value& root) const
{
    return follow(root);
}

// Checks type and presence before each lookup, so the first step that cannot be taken returns
// defaultValue and operator[] sees only existing entries.
Value Path::resolve(const Value& root, const Value& defaultValue) const
{
    const Value* node = &root;
    for (const PathArgument& arg : args_)
    {
        if (arg.kind_ == PathArgument::argIndex)
        {
            if (node->type() != typeArray || arg.index_ >= node->size())
                return defaultValue;
            node = &(*node)[arg.index_];
        }
        else if (arg.kind_ == PathArgument::argKey)
        {
            if (node->type() != typeObject || !node->isMember(arg.key_))
                return defaultValue;
            node = &(*node)[arg.key_];
        }
    }
    return *node;
}

Value& Path::make(Value& root) const
{
    return follow(root);
}

} // namespace Json
