#include "ZERB/connection/HandshakeMessage.h"

#include "Json/FastWriter.h"
#include "Json/Reader.h"
#include "Json/Tokenizer.h"
#include "Json/Value.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace ZERB {

const char* const HandshakeMessage::kVersion = "1.5";
const char* const HandshakeMessage::kInvalidResource = "invalid resource";

namespace {

const char* const kZerb = "zerb";

Json::Value stringArray(const std::vector<std::string>& items)
{
    Json::Value array(Json::typeArray);
    for (const std::string& item : items)
        array.append(Json::Value(item));
    return array;
}

std::string written(const char* verb, Json::Value value)
{
    Json::Value root(Json::typeObject);
    root[verb] = std::move(value);
    root[kZerb] = Json::Value(HandshakeMessage::kVersion);
    Json::FastWriter writer;
    return writer.write(root);
}

// The checks of one verb; the first failing check keeps its text.
class Checker
{
public:
    bool failed() const { return !m_failure.empty(); }
    const std::string& failure() const { return m_failure; }

    // An object, or null standing for an empty one.
    bool object(const Json::Value& value, const char* verb)
    {
        return value.isObject() || fail(std::string("member '") + verb + "' is not an object");
    }

    bool string(const Json::Value& parent, const char* member, std::string& out)
    {
        const Json::Value& value = parent[member];
        if (!value.isString())
            return fail(std::string("member '") + member + "' does not exist or is not a string");
        out = value.asString();
        return true;
    }

    // An array of strings, or null standing for an empty one.
    bool strings(const Json::Value& parent, const char* member, std::vector<std::string>& out)
    {
        const Json::Value& array = parent[member];
        // A member that is missing reads as Json::Value::null itself; one written null does not.
        if (&array == &Json::Value::null || !array.isArray())
            return fail(std::string("member '") + member + "' does not exist or is not an array");
        out.clear();
        out.reserve(array.size());
        for (unsigned long index = 0; index < array.size(); ++index)
        {
            const Json::Value& item = array[index];
            if (!item.isString())
                return fail("array item " + std::to_string(index) + " is not a string");
            out.push_back(item.asString());
        }
        return true;
    }

    // A JSON integer or a boolean that fits 32 bits.
    bool integer(const Json::Value& parent, const char* member, int32_t& out)
    {
        const Json::Value& value = parent[member];
        try
        {
            if (value.isIntegral())
            {
                out = value.asInt();
                return true;
            }
        }
        catch (const std::exception&)
        {
            // a long beyond 32 bits
        }
        return fail(std::string("member '") + member + "' does not exist or is not an integer");
    }

private:
    // The first failure is the one told. Always false.
    bool fail(std::string failure)
    {
        if (m_failure.empty())
            m_failure = std::move(failure);
        return false;
    }

    std::string m_failure;
};

// Whether a string of the JSON text holds a NUL character, written raw or as the escape
// \u0000. A JSON value keeps its strings as C text, so it would hold such a string cut at the NUL,
// and the request would name another resource than its peer sent.
bool holdsNul(const std::string& text)
{
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '\0')
            return true;
        if (c == '"')
            inString = !inString;
        else if (c == '\\' && inString)
        {
            if (text.compare(i + 1, 5, "u0000") == 0)
                return true;
            ++i; // the escaped character, a quote or a backslash included
        }
    }
    return false;
}

// The resource of a request whose strings hold a NUL, decoded whole from the text: the JSON value
// holds it cut at the NUL. The value of the first member named "resource"; empty when none is a
// string.
std::string resourceAsSent(const std::string& text)
{
    // The end of the string token whose text begins at begin: its closing quote, or text.size().
    const auto stringEnd = [&text](size_t begin) {
        size_t end = begin;
        while (end < text.size() && text[end] != '"')
            end += text[end] == '\\' ? 2 : 1;
        return std::min(end, text.size());
    };
    const char* const blanks = " \t\r\n";
    for (size_t at = 0; at < text.size();)
    {
        if (text[at] != '"')
        {
            ++at;
            continue;
        }
        const size_t begin = at + 1;
        const size_t end = stringEnd(begin);
        at = end + 1;
        if (end >= text.size() || text.compare(begin, end - begin, "resource") != 0)
            continue;
        size_t next = text.find_first_not_of(blanks, at);
        if (next == std::string::npos || text[next] != ':')
            continue;
        next = text.find_first_not_of(blanks, next + 1);
        if (next == std::string::npos || text[next] != '"')
            continue;
        const size_t valueEnd = stringEnd(next + 1);
        std::string decoded;
        Json::Tokenizer::Location errorAt = nullptr;
        Json::Tokenizer::decodeString(text.data() + next + 1, text.data() + valueEnd, &decoded, errorAt);
        return decoded;
    }
    return std::string();
}

// The member name of value, or null when it has none (a missing member reads as Json::Value::null itself, one
// written null does not): one look-up for both questions.
const Json::Value* memberOf(const Json::Value& value, const char* name)
{
    const Json::Value& member = value[name];
    return &member == &Json::Value::null ? nullptr : &member;
}

// Of a request object (request, the value of its verb), whatever else is wrong with it, the resource it names, for
// the access log.
void takeRequestedResource(const Json::Value& request, HandshakeMessage& message)
{
    const Json::Value& resource = request["resource"];
    if (resource.isString())
    {
        message.name = resource.asString();
        message.namesResource = true;
    }
}

} // namespace

std::string HandshakeMessage::request(const std::string& resource, const std::vector<std::string>& encodings)
{
    Json::Value value(Json::typeObject);
    value["resource"] = Json::Value(resource);
    value["encoding"] = stringArray(encodings);
    return written("request", std::move(value));
}

std::string HandshakeMessage::provide(const std::string& cookie, const std::vector<std::string>& encodings,
                                      const std::vector<std::string>& redirects)
{
    Json::Value value(Json::typeObject);
    value["service"] = Json::Value(cookie);
    value["encoding"] = stringArray(encodings);
    value["redirect"] = stringArray(redirects);
    return written("provide", std::move(value));
}

std::string HandshakeMessage::answer(const ResourceResult& result)
{
    if (result.code == ResourceResult::Accepted)
    {
        Json::Value value(Json::typeObject);
        value["encoding"] = Json::Value(result.text);
        return written("result", std::move(value));
    }
    if (result.code == ResourceResult::Redirect)
        return written("redirect", Json::Value(result.text));
    Json::Value value(Json::typeObject);
    value["code"] = Json::Value(static_cast<int>(result.userCode != 0 ? result.userCode : result.code));
    value["message"] = Json::Value(result.text);
    return written("error", std::move(value));
}

HandshakeMessage HandshakeMessage::read(const std::string& text)
{
    HandshakeMessage message;
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(text, root, false))
    {
        message.outcome = ResourceResult(ResourceResult::ParseError, "json parse error", 0);
        return message;
    }
    // An array (or any value but an object) counts as an object without members.
    const Json::Value* error = memberOf(root, "error");
    const Json::Value* request = memberOf(root, "request");
    if (!error && request)
        takeRequestedResource(*request, message);
    const Json::Value* version = memberOf(root, kZerb);
    if (!version || !version->isString())
    {
        message.outcome = ResourceResult(ResourceResult::ProtocolError,
                                         std::string("member '") + kZerb + "' does not exist or is not a string", 0);
        return message;
    }
    if (version->asString() != kVersion)
    {
        message.outcome = ResourceResult(ResourceResult::VersionMismatch, "Versions do not match", 0);
        return message;
    }

    Checker checker;
    if (error)
    {
        const Json::Value& value = *error;
        int32_t code = 0;
        std::string text;
        if (checker.object(value, "error") && checker.integer(value, "code", code) &&
            checker.string(value, "message", text))
        {
            message.kind = Kind::Answer;
            message.outcome = ResourceResult(ResourceResult::Rejected, text, code);
        }
    }
    else if (request)
    {
        const Json::Value& value = *request;
        if (checker.object(value, "request") && checker.string(value, "resource", message.name) &&
            checker.strings(value, "encoding", message.encodings))
            message.kind = Kind::Request;
    }
    else if (root.isMember("redirect"))
    {
        const Json::Value& value = root["redirect"];
        if (value.isString())
        {
            message.kind = Kind::Answer;
            message.outcome = ResourceResult(ResourceResult::Redirect, value.asString(), 0);
        }
        else
        {
            message.outcome = ResourceResult(ResourceResult::ProtocolError, "member 'redirect' is not a string", 0);
            return message;
        }
    }
    else if (root.isMember("result"))
    {
        const Json::Value& value = root["result"];
        std::string encoding;
        if (checker.object(value, "result") && checker.string(value, "encoding", encoding))
        {
            message.kind = Kind::Answer;
            message.outcome = ResourceResult(ResourceResult::Accepted, encoding, 0);
        }
    }
    else if (root.isMember("provide"))
    {
        const Json::Value& value = root["provide"];
        if (checker.object(value, "provide") && checker.string(value, "service", message.name) &&
            checker.strings(value, "encoding", message.encodings) &&
            checker.strings(value, "redirect", message.redirects))
            message.kind = Kind::Provide;
    }
    else
    {
        message.outcome =
            ResourceResult(ResourceResult::ProtocolError, "received message does not contain a valid verb", 0);
        return message;
    }
    if (checker.failed())
    {
        message.kind = Kind::Failure;
        message.outcome = ResourceResult(ResourceResult::ProtocolError, checker.failure(), 0);
    }
    else if (message.kind == Kind::Request && holdsNul(text))
    {
        message.kind = Kind::Failure;
        message.name = resourceAsSent(text);
        message.outcome = ResourceResult(ResourceResult::ProtocolError, kInvalidResource, 400);
    }
    return message;
}

} // namespace ZERB
