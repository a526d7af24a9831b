#pragma once

#include <string>
#include <vector>

namespace Json {

class Value;

// One argument of a Json::Path: an index, a member name or nothing.
class PathArgument
{
public:
    enum Kind
    {
        argNone,
        argIndex,
        argKey
    };

    PathArgument();
    PathArgument(unsigned long index);
    PathArgument(const char* key);
    PathArgument(const std::string& key);

private:
    friend class Path;

    std::string key_;
    unsigned long index_;
    Kind kind_;
};

// Names a value inside a tree by a text of steps: "[" digits "]" is an index,
// "[%]" an index and "%" a name taken from the extra arguments in their order,
// "." separates, any other run of characters up to the next "[" or "." is a
// member name. A placeholder uses up the next argument; when that argument is
// missing or of the other kind it adds no step. Malformed texts are not
// reported.
class Path
{
public:
    explicit Path(const std::string& path, const PathArgument& a1 = PathArgument(),
                  const PathArgument& a2 = PathArgument(), const PathArgument& a3 = PathArgument(),
                  const PathArgument& a4 = PathArgument(), const PathArgument& a5 = PathArgument());

    // Follows the steps with the read-only accessors: Value::null once a step
    // finds nothing (a step on a value of another type included).
    const Value& resolve(const Value& root) const;
    // A copy of the value reached, or of defaultValue as soon as an index step
    // meets anything but an array longer than the index, or a name step anything
    // but an object holding that member.
    Value resolve(const Value& root, const Value& defaultValue) const;
    // Follows the steps with the creating accessors and returns the value
    // reached. Throws std::runtime_error when a step meets a value of another
    // type than null and the container it names.
    Value& make(Value& root) const;

private:
    // Follows the steps from root with the accessors of Node: the reading ones for a const Value,
    // the creating ones for a Value.
    template <class Node>
    Node& follow(Node& root) const;
    void addPathInArg(const std::vector<const PathArgument*>& in, size_t& next, PathArgument::Kind kind);

    std::vector<PathArgument> args_;
};

} // namespace Json
