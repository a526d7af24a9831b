/*
 * Wraps jsoncpp's tree in an opaque Document that the caller creates, fills with parse, turns back
 * into text with write and hands to release.
 */
#include "JsonBenchJsoncpp.h"

#include <json/json.h>

#include <memory>

namespace JsonBenchJsoncpp {

struct Document
{
    Json::Value root;
};

Document* create()
{
    return new Document();
}

void release(Document* document)
{
    delete document;
}

bool parse(const std::string& text, Document& document)
{
    // Built on the first call and kept, so later parses don't pay for setting up a reader.
    static const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &document.root, &errors);
}

std::string write(const Document& document)
{
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder compact;
        compact["indentation"] = "";
        // Enough digits for a finite double to read back unchanged: 0.1 becomes
        // 0.10000000000000001.
        compact["precision"] = 17;
        return compact;
    }();
    return Json::writeString(builder, document.root);
}

} // namespace JsonBenchJsoncpp
