// Parses and writes a ~1 MB document of mixed content and a ~1 MB array of
// random doubles with the JSON value library of libzerb, with jsoncpp and
// with RapidJSON (parsing at full precision, so every double reads back
// exactly as ours do), in the same run, and prints MB/s and the ratios. MB/s
// counts the bytes of the compact document text, the same for all three.
//
//   bench_json [--benchmark_repetitions=<n>] [other Google Benchmark flags]
//
// With repetitions the summary takes the medians.
#include "JsonBenchJsoncpp.h"
#include "RatioReporter.h"

#include "Json/FastWriter.h"
#include "Json/Reader.h"
#include "Json/Value.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const size_t documentSize = 1 << 20;

std::string word(std::mt19937_64& random, size_t length)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_ ";
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += letters[random() % (sizeof(letters) - 1)];
    return text;
}

// Records as a service exchanges them: names, flags, counters of every width,
// measured values, short lists, a nested object and texts with escapes.
Json::Value mixedRecord(std::mt19937_64& random, int id)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Json::Value record(Json::typeObject);
    record["id"] = id;
    record["name"] = "user-" + word(random, 3 + random() % 10);
    record["email"] = word(random, 8) + "@example.org";
    record["active"] = random() % 2 == 0;
    record["score"] = unit(random) * 100.0;
    record["balance"] = std::round(unit(random) * 1e6) / 100.0;
    record["ratio"] = static_cast<float>(unit(random));
    record["parent"] = Json::Value();
    Json::Value& tags = record["tags"];
    for (unsigned n = 1 + random() % 4; n > 0; --n)
        tags.append(word(random, 2 + random() % 8));
    Json::Value& counts = record["counts"];
    counts.append(static_cast<unsigned char>(random() % 256));
    counts.append(static_cast<short>(random() % 30000));
    counts.append(static_cast<int>(random() % 2000000000));
    counts.append(static_cast<long>(random() % 4000000000000000000));
    Json::Value& position = record["position"];
    position["lat"] = unit(random) * 180.0 - 90.0;
    position["lon"] = unit(random) * 360.0 - 180.0;
    if (random() % 4 == 0)
        record["note"] = "line one\nline \"two\"\t\xC3\xA9t\xC3\xA9 \\ " + word(random, 20);
    return record;
}

Json::Value mixedDocument()
{
    std::mt19937_64 random(1);
    Json::Value root(Json::typeArray);
    size_t size = 2;
    Json::FastWriter writer;
    for (int id = 0; size < documentSize; ++id)
    {
        Json::Value& record = root.append(mixedRecord(random, id));
        size += writer.write(record).size() + 1;
    }
    return root;
}

Json::Value doublesDocument()
{
    std::mt19937_64 random(2);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Json::Value root(Json::typeArray);
    size_t size = 2;
    Json::FastWriter writer;
    while (size < documentSize)
    {
        double value = unit(random) * std::pow(10.0, static_cast<int>(random() % 21) - 10);
        size += writer.write(root.append(value)).size() + 1;
    }
    return root;
}

struct Subject
{
    std::string name;
    std::string text;       // the compact text both libraries read
    Json::Value tree;       // our tree, read from text
    JsonBenchJsoncpp::Document* jsoncppTree = nullptr;
    rapidjson::Document rapidjsonTree;
};

const unsigned rapidjsonParseFlags = rapidjson::kParseFullPrecisionFlag;

void prepare(Subject& subject, const std::string& name, const Json::Value& document)
{
    subject.name = name;
    subject.text = Json::FastWriter().write(document);
    Json::Reader reader;
    if (!reader.parse(subject.text, subject.tree) || Json::FastWriter().write(subject.tree) != subject.text)
        throw std::runtime_error(name + ": the document does not survive a write and read");
    subject.jsoncppTree = JsonBenchJsoncpp::load(subject.text);
    if (!subject.jsoncppTree)
        throw std::runtime_error(name + ": jsoncpp refuses the document");
    if (subject.rapidjsonTree.Parse<rapidjsonParseFlags>(subject.text.data(), subject.text.size()).HasParseError())
        throw std::runtime_error(name + ": RapidJSON refuses the document");
}

void registerBenchmarks(const Subject& subject)
{
    const int64_t bytes = static_cast<int64_t>(subject.text.size());
    benchmark::RegisterBenchmark(("parse/" + subject.name + "/zerb").c_str(), [&subject, bytes](benchmark::State& state) {
        Json::Reader reader;
        for (auto _ : state)
        {
            Json::Value root;
            // Collecting comments, as the system reads every message (jsoncpp's default too).
            bool ok = reader.parse(subject.text.data(), subject.text.data() + subject.text.size(), root, true);
            benchmark::DoNotOptimize(ok);
        }
        state.SetBytesProcessed(state.iterations() * bytes);
    });
    benchmark::RegisterBenchmark(("parse/" + subject.name + "/jsoncpp").c_str(), [&subject, bytes](benchmark::State& state) {
        for (auto _ : state)
        {
            bool ok = JsonBenchJsoncpp::parse(subject.text);
            benchmark::DoNotOptimize(ok);
        }
        state.SetBytesProcessed(state.iterations() * bytes);
    });
    benchmark::RegisterBenchmark(("parse/" + subject.name + "/rapidjson").c_str(), [&subject, bytes](benchmark::State& state) {
        for (auto _ : state)
        {
            rapidjson::Document root;
            root.Parse<rapidjsonParseFlags>(subject.text.data(), subject.text.size());
            benchmark::DoNotOptimize(root.HasParseError());
        }
        state.SetBytesProcessed(state.iterations() * bytes);
    });
    benchmark::RegisterBenchmark(("write/" + subject.name + "/zerb").c_str(), [&subject, bytes](benchmark::State& state) {
        Json::FastWriter writer;
        for (auto _ : state)
        {
            std::string text = writer.write(subject.tree);
            benchmark::DoNotOptimize(text.data());
        }
        state.SetBytesProcessed(state.iterations() * bytes);
    });
    benchmark::RegisterBenchmark(("write/" + subject.name + "/jsoncpp").c_str(), [&subject, bytes](benchmark::State& state) {
        for (auto _ : state)
        {
            std::string text = JsonBenchJsoncpp::write(*subject.jsoncppTree);
            benchmark::DoNotOptimize(text.data());
        }
        state.SetBytesProcessed(state.iterations() * bytes);
    });
    benchmark::RegisterBenchmark(("write/" + subject.name + "/rapidjson").c_str(), [&subject, bytes](benchmark::State& state) {
        for (auto _ : state)
        {
            rapidjson::StringBuffer text;
            rapidjson::Writer<rapidjson::StringBuffer> writer(text);
            subject.rapidjsonTree.Accept(writer);
            benchmark::DoNotOptimize(text.GetString());
        }
        state.SetBytesProcessed(state.iterations() * bytes);
    });
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    Subject mixed;
    prepare(mixed, "mixed", mixedDocument());
    Subject doubles;
    prepare(doubles, "doubles", doublesDocument());
    registerBenchmarks(mixed);
    registerBenchmarks(doubles);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\ndocuments: mixed %zu bytes, doubles %zu bytes (compact text)\n", mixed.text.size(),
                doubles.text.size());
    std::printf("%-16s %10s %13s %8s %15s %8s\n", "", "zerb MB/s", "jsoncpp MB/s", "ratio", "RapidJSON MB/s",
                "ratio");
    for (const char* operation : {"parse", "write"})
        for (const Subject* subject : {&mixed, &doubles})
        {
            const std::string base = std::string(operation) + "/" + subject->name;
            const double ours = reporter.counter(base + "/zerb", "bytes_per_second") / 1e6;
            const double jsoncpp = reporter.counter(base + "/jsoncpp", "bytes_per_second") / 1e6;
            const double rapidjson = reporter.counter(base + "/rapidjson", "bytes_per_second") / 1e6;
            if (ours > 0 && jsoncpp > 0 && rapidjson > 0)
                std::printf("%-16s %10.1f %13.1f %7.2fx %15.1f %7.2fx\n", base.c_str(), ours, jsoncpp, ours / jsoncpp,
                            rapidjson, ours / rapidjson);
        }

    JsonBenchJsoncpp::release(mixed.jsoncppTree);
    JsonBenchJsoncpp::release(doubles.jsoncppTree);
    benchmark::Shutdown();
    return 0;
}
