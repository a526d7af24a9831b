// The jsoncpp side of the JSON benchmark, behind plain functions: jsoncpp
// also defines namespace Json, so it lives in a library of its own whose
// symbols stay hidden from the benchmark program.
#pragma once

#include <cstddef>
#include <string>

#define JSON_BENCH_JSONCPP_EXPORT __attribute__((visibility("default")))

namespace JsonBenchJsoncpp {

struct Document;

// Parses the text; returns null when jsoncpp refuses it.
JSON_BENCH_JSONCPP_EXPORT Document* load(const std::string& text);
JSON_BENCH_JSONCPP_EXPORT void release(Document* document);

// Parses the text and throws the tree away; false when jsoncpp refuses it.
JSON_BENCH_JSONCPP_EXPORT bool parse(const std::string& text);

// Writes the tree compactly with 17 significant digits; returns the text.
JSON_BENCH_JSONCPP_EXPORT std::string write(const Document& document);

} // namespace JsonBenchJsoncpp
