// Parses and writes two ~1 MB documents with the JSON value library of libzerb, RapidJSON (parsing
// at full precision, so every double reads back exactly as ours do) and jsoncpp, and prints the
// time ratios ours / peer per round as the median with the lowest and highest.
//
//   bench_json [--rounds=<n>] [--ms=<time of one measurement>]
//
// The documents are generated from fixed seeds, so every run reads and writes the same bytes:
// - mixed: an array of records of objects, arrays, strings (some with escapes and UTF-8), flags,
//   nulls, integers of every width, floats and doubles;
// - doubles: an array of full-precision doubles from 1e-10 to 1e10 in magnitude.
// Each round measures ours, RapidJSON and jsoncpp in turn on every operation, so a change of the
// machine's load hits all three alike. A parse reads into a fresh tree; making the empty tree and
// freeing the full one lie outside the timing. A write writes a built tree into a fresh writer's
// text; freeing the text lies outside the timing. MB/s counts the bytes of the compact document
// text, the same for all three.
#include "JsonBenchJsoncpp.h"

#include "Json/FastWriter.h"
#include "Json/Reader.h"
#include "Json/Value.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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
        record["note"] = "line one\nline \"two\"\t\xC3\xA9t\xC3\xA9 \\ \x01 " + word(random, 20);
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

const unsigned rapidjsonParseFlags = rapidjson::kParseFullPrecisionFlag;

// One document as every library holds it.
struct Subject
{
    std::string name;
    std::string description;
    std::string text; // the compact text all three read
    Json::Value tree;
    std::unique_ptr<JsonBenchJsoncpp::Document, void (*)(JsonBenchJsoncpp::Document*)> jsoncppTree{
        nullptr, JsonBenchJsoncpp::release};
    rapidjson::Document rapidjsonTree;
};

void prepare(Subject& subject, const std::string& name, const std::string& description, const Json::Value& document)
{
    subject.name = name;
    subject.text = Json::FastWriter().write(document);
    subject.description = description + ", " + std::to_string(subject.text.size()) + " bytes";
    Json::Reader reader;
    if (!reader.parse(subject.text, subject.tree) || Json::FastWriter().write(subject.tree) != subject.text)
        throw std::runtime_error(name + ": the document does not survive a write and read");
    subject.jsoncppTree.reset(JsonBenchJsoncpp::create());
    if (!JsonBenchJsoncpp::parse(subject.text, *subject.jsoncppTree))
        throw std::runtime_error(name + ": jsoncpp refuses the document");
    if (subject.rapidjsonTree.Parse<rapidjsonParseFlags>(subject.text.data(), subject.text.size()).HasParseError())
        throw std::runtime_error(name + ": RapidJSON refuses the document");
}

// Seconds spent in the timed part of one run of an operation.
using Run = std::function<double()>;

template <class Setup, class Timed, class Teardown>
double timed(Setup setup, Timed work, Teardown teardown)
{
    auto state = setup();
    const Clock::time_point start = Clock::now();
    work(*state);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    teardown(state);
    return seconds;
}

enum Library
{
    ours,
    rapidjsonLibrary,
    jsoncppLibrary,
    libraryCount
};

const char* const libraryNames[libraryCount] = {"zerb", "RapidJSON", "jsoncpp"};

struct Case
{
    std::string name;
    size_t bytes;
    Run runs[libraryCount];
    unsigned iterations[libraryCount] = {};
    std::vector<double> seconds[libraryCount]; // per round: the time of one operation
};

void checkParsed(bool ok)
{
    if (!ok)
        throw std::runtime_error("a parse failed");
}

Case parseCase(const Subject& subject)
{
    Case c;
    c.name = "parse " + subject.name;
    c.bytes = subject.text.size();
    const std::string* text = &subject.text;
    c.runs[ours] = [text] {
        Json::Reader reader;
        return timed([] { return std::make_unique<Json::Value>(); },
                     [&](Json::Value& root) {
                         checkParsed(reader.parse(text->data(), text->data() + text->size(), root, true));
                     },
                     [](std::unique_ptr<Json::Value>& root) { root.reset(); });
    };
    c.runs[rapidjsonLibrary] = [text] {
        return timed([] { return std::make_unique<rapidjson::Document>(); },
                     [&](rapidjson::Document& root) {
                         checkParsed(!root.Parse<rapidjsonParseFlags>(text->data(), text->size()).HasParseError());
                     },
                     [](std::unique_ptr<rapidjson::Document>& root) { root.reset(); });
    };
    c.runs[jsoncppLibrary] = [text] {
        using Tree = std::unique_ptr<JsonBenchJsoncpp::Document, void (*)(JsonBenchJsoncpp::Document*)>;
        return timed([] { return std::make_unique<Tree>(JsonBenchJsoncpp::create(), JsonBenchJsoncpp::release); },
                     [&](Tree& root) { checkParsed(JsonBenchJsoncpp::parse(*text, *root)); },
                     [](std::unique_ptr<Tree>& root) { root.reset(); });
    };
    return c;
}

Case writeCase(const Subject& subject)
{
    Case c;
    c.name = "write " + subject.name;
    c.bytes = subject.text.size();
    const Subject* s = &subject;
    struct OurWrite
    {
        Json::FastWriter writer;
        std::string text;
    };
    c.runs[ours] = [s] {
        return timed([] { return std::make_unique<OurWrite>(); },
                     [&](OurWrite& state) { state.text = state.writer.write(s->tree); },
                     [](std::unique_ptr<OurWrite>& state) { state.reset(); });
    };
    c.runs[rapidjsonLibrary] = [s] {
        return timed([] { return std::make_unique<rapidjson::StringBuffer>(); },
                     [&](rapidjson::StringBuffer& text) {
                         rapidjson::Writer<rapidjson::StringBuffer> writer(text);
                         s->rapidjsonTree.Accept(writer);
                     },
                     [](std::unique_ptr<rapidjson::StringBuffer>& text) { text.reset(); });
    };
    c.runs[jsoncppLibrary] = [s] {
        return timed([] { return std::make_unique<std::string>(); },
                     [&](std::string& text) { text = JsonBenchJsoncpp::write(*s->jsoncppTree); },
                     [](std::unique_ptr<std::string>& text) { text.reset(); });
    };
    return c;
}

struct Spread
{
    double median, low, high;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return Spread{values[values.size() / 2], values.front(), values.back()};
}

unsigned long option(int argc, char** argv, const char* name, unsigned long fallback)
{
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return std::strtoul(argv[i] + prefix.size(), nullptr, 10);
    return fallback;
}

void printLoad(const char* when)
{
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) != 0 && std::strncmp(argv[i], "--ms=", 5) != 0)
        {
            std::fprintf(stderr, "usage: %s [--rounds=<n>] [--ms=<time of one measurement>]\n", argv[0]);
            return 1;
        }
    const unsigned long rounds = std::max(1ul, option(argc, argv, "rounds", 10));
    const double measureSeconds = static_cast<double>(std::max(1ul, option(argc, argv, "ms", 100))) / 1000.0;

    Subject mixed;
    prepare(mixed, "mixed", "an array of records: objects, arrays, strings with escapes, integers, floats, doubles",
            mixedDocument());
    Subject doubles;
    prepare(doubles, "doubles", "an array of full-precision doubles", doublesDocument());
    std::printf("documents (compact text, generated from fixed seeds):\n  mixed: %s\n  doubles: %s (%lu values)\n",
                mixed.description.c_str(), doubles.description.c_str(), doubles.tree.size());
    printLoad("before");

    std::vector<Case> cases;
    cases.push_back(parseCase(mixed));
    cases.push_back(parseCase(doubles));
    cases.push_back(writeCase(mixed));
    cases.push_back(writeCase(doubles));

    // Each measurement repeats its operation for about measureSeconds, judged by a first run.
    for (Case& c : cases)
        for (int library = 0; library < libraryCount; ++library)
        {
            const double once = c.runs[library]();
            c.iterations[library] = static_cast<unsigned>(std::clamp(std::ceil(measureSeconds / once), 1.0, 10000.0));
        }

    for (unsigned long round = 0; round < rounds; ++round)
        for (Case& c : cases)
            for (int library = 0; library < libraryCount; ++library)
            {
                double total = 0;
                for (unsigned i = 0; i < c.iterations[library]; ++i)
                    total += c.runs[library]();
                c.seconds[library].push_back(total / c.iterations[library]);
            }
    printLoad("after");

    std::printf(
        "\n%lu interleaved rounds; MB/s median of the rounds; ratios of time per round, median [lowest - highest]\n",
        rounds);
    std::printf("%-15s %9s %9s %9s   %-28s %-28s\n", "", "zerb", "RapidJSON", "jsoncpp", "zerb / RapidJSON (time)",
                "jsoncpp / zerb (time)");
    for (const Case& c : cases)
    {
        std::vector<double> versusRapidjson;
        std::vector<double> jsoncppVersus;
        for (unsigned long round = 0; round < rounds; ++round)
        {
            versusRapidjson.push_back(c.seconds[ours][round] / c.seconds[rapidjsonLibrary][round]);
            jsoncppVersus.push_back(c.seconds[jsoncppLibrary][round] / c.seconds[ours][round]);
        }
        double rate[libraryCount];
        for (int library = 0; library < libraryCount; ++library)
            rate[library] = static_cast<double>(c.bytes) / spreadOf(c.seconds[library]).median / 1e6;
        const Spread a = spreadOf(versusRapidjson);
        const Spread b = spreadOf(jsoncppVersus);
        char first[64];
        char second[64];
        std::snprintf(first, sizeof(first), "%.2f [%.2f - %.2f]", a.median, a.low, a.high);
        std::snprintf(second, sizeof(second), "%.2f [%.2f - %.2f]", b.median, b.low, b.high);
        std::printf("%-15s %9.1f %9.1f %9.1f   %-28s %-28s\n", c.name.c_str(), rate[ours], rate[rapidjsonLibrary],
                    rate[jsoncppLibrary], first, second);
    }
    return 0;
}
