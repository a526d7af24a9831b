#include "JsonBenchJsoncpp.h"

#include <json/json.h>

#include <memory>

namespace JsonBenchJsoncpp {

struct Document
{
    Json::Value root;
};

namespace {

std::unique_ptr<Json::CharReader> makeReader()
{
    Json::CharReaderBuilder builder;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool parseInto(const std::string& text, Json::Value& root)
{
    static const std::unique_ptr<Json::CharReader> reader = makeReader();
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

} // namespace

Document* load(const std::string& text)
{
    std::unique_ptr<Document> document(new Document());
    if (!parseInto(text, document->root))
        return nullptr;
    return document.release();
}

void release(Document* document)
{
    delete document;
}

bool parse(const std::string& text)
{
    Json::Value root;
    return parseInto(text, root);
}

std::string write(const Document& document)
{
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder compact;
        compact["indentation"] = "";
        compact["precision"] = 17;
        return compact;
    }();
    return Json::writeString(builder, document.root);
}

} // namespace JsonBenchJsoncpp
