// The jsoncpp side of the JSON benchmark, behind plain functions: jsoncpp
// also defines namespace Json, so it lives in a library of its own whose
// symbols stay hidden from the benchmark program.
#pragma once

#include <cstddef>
#include <string>

#define JSON_BENCH_JSONCPP_EXPORT __attribute__((visibility("default")))

namespace JsonBenchJsoncpp {

struct Document;

// An empty tree; release frees it and all it holds.
JSON_BENCH_JSONCPP_EXPORT Document* create();
JSON_BENCH_JSONCPP_EXPORT void release(Document* document);

// Parses the text into the (fresh) tree; false when jsoncpp refuses it.
JSON_BENCH_JSONCPP_EXPORT bool parse(const std::string& text, Document& document);

// Writes the tree compactly with 17 significant digits; returns the text.
JSON_BENCH_JSONCPP_EXPORT std::string write(const Document& document);

} // namespace JsonBenchJsoncpp
