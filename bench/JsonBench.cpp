// Parses and writes two ~1 MB documents with the JSON value library of libzerb, RapidJSON (parsing
// at full precision, so every double reads back exactly as ours do) and jsoncpp, and prints the
// time ratios ours / peer per round as the median with the lowest and highest.
//
//   bench_json [--rounds=<n>] [--ms=<time of one measurement>] [--profile=<operation>] [--layout]
//
// --profile runs only our library's side of one operation ("parse geometry", "write recycled
// catalog", ...) for the rounds' time, for a profiler to watch, and prints its mean time.
//
// --layout prints, instead of timing, how each tree lies in memory as a writer meets it: the heap
// blocks it visits (texts, and the entries of each container), the 4 KiB pages they lie on and the
// share of steps from one block to the next that stay within 4 KiB. A tree parsed from recycled
// blocks that needs more pages and fewer short steps than the fresh one waits for memory more
// often, whatever the load of the machine.
//
// The documents are generated from fixed seeds, so every run reads and writes the same bytes:
// - mixed: an array of records of objects, arrays, strings (some with escapes and UTF-8), flags,
//   nulls, integers of every width, floats and doubles;
// - doubles: an array of full-precision doubles from 1e-10 to 1e10 in magnitude;
// - catalog: one object of a few large objects keyed by numeric texts (areas, events, prices),
//   records with many members, arrays of small objects and of integers, as catalogues and feeds
//   are written by other libraries;
// - geometry: polygons as arrays of [x, y] pairs of doubles with few digits, as map data is.
// Each round measures ours, RapidJSON and jsoncpp in turn on every operation, so a change of the
// machine's load hits all three alike; times are the thread's processor time. A parse reads into a fresh tree; making
// the empty tree and freeing the full one lie outside the timing. A write writes a built tree into a fresh writer's
// text; freeing the text lies outside the timing. The "recycled" writes write a tree that was
// parsed after other trees were built and freed, so that its blocks come back from the free lists
// in the order a long-running program hands them out rather than in address order. MB/s counts
// the bytes of the compact document text, the same for all three.
#include "JsonBenchJsoncpp.h"

#include "Json/FastWriter.h"
#include "Json/Reader.h"
#include "Json/Value.h"
#include "Json/ValueConstIterator.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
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

// Objects keyed by numeric texts, records of many members and arrays of small objects.
Json::Value catalogDocument()
{
    std::mt19937_64 random(3);
    Json::Value root(Json::typeObject);
    Json::Value& areas = root["areaNames"];
    for (int i = 0; i < 400; ++i)
        areas[std::to_string(205705993 + i * 7919)] = word(random, 6 + random() % 20);
    Json::Value& topics = root["topicNames"];
    for (int i = 0; i < 300; ++i)
        topics[std::to_string(324846099 + i * 104729)] = word(random, 8 + random() % 30);
    Json::Value& events = root["events"];
    size_t size = Json::FastWriter().write(root).size();
    Json::FastWriter writer;
    for (int id = 0; size < documentSize; ++id)
    {
        Json::Value event(Json::typeObject);
        event["id"] = 138586341 + id;
        event["name"] = word(random, 10 + random() % 30);
        event["description"] = Json::Value();
        event["logo"] = random() % 3 == 0 ? Json::Value("/images/UE0AAAAACEKo6QAAAAZDSVRN") : Json::Value();
        event["subjectCode"] = Json::Value();
        event["subtitle"] = Json::Value();
        Json::Value& subTopicIds = event["subTopicIds"];
        for (unsigned n = 1 + random() % 4; n > 0; --n)
            subTopicIds.append(static_cast<int>(337184200 + random() % 1000));
        Json::Value& topicIds = event["topicIds"];
        for (unsigned n = 1 + random() % 3; n > 0; --n)
            topicIds.append(static_cast<int>(324846099 + random() % 1000));
        Json::Value& performances = event["performances"];
        for (unsigned n = 1 + random() % 3; n > 0; --n)
        {
            Json::Value performance(Json::typeObject);
            performance["eventId"] = 138586341 + id;
            performance["start"] = static_cast<long>(1372701600000L + static_cast<long>(random() % 100000000));
            performance["venueCode"] = "PLEYEL_PLEYEL";
            Json::Value& prices = performance["prices"];
            for (unsigned k = 1 + random() % 4; k > 0; --k)
            {
                Json::Value price(Json::typeObject);
                price["amount"] = static_cast<int>(9000 + random() % 90000);
                price["audienceSubCategoryId"] = 337100890;
                price["seatCategoryId"] = static_cast<int>(338937290 + random() % 100);
                prices.append(std::move(price));
            }
            performances.append(std::move(performance));
        }
        size += writer.write(event).size() + 1;
        events[std::to_string(138586341 + id)] = std::move(event);
    }
    return root;
}

// Polygons of [x, y] pairs: doubles of up to six decimals, in arrays of two.
Json::Value geometryDocument()
{
    std::mt19937_64 random(4);
    std::uniform_real_distribution<double> step(-0.01, 0.01);
    Json::Value root(Json::typeObject);
    root["type"] = "FeatureCollection";
    Json::Value& features = root["features"];
    Json::FastWriter writer;
    size_t size = 64;
    while (size < documentSize)
    {
        Json::Value feature(Json::typeObject);
        feature["type"] = "Feature";
        feature["properties"]["name"] = word(random, 12);
        Json::Value& geometry = feature["geometry"];
        geometry["type"] = "Polygon";
        Json::Value& ring = geometry["coordinates"][0u];
        double x = -141.0 + static_cast<double>(random() % 80);
        double y = 42.0 + static_cast<double>(random() % 30);
        for (int point = 0; point < 200; ++point)
        {
            x += step(random);
            y += step(random);
            Json::Value pair(Json::typeArray);
            pair.append(std::round(x * 1e6) / 1e6);
            pair.append(std::round(y * 1e6) / 1e6);
            ring.append(std::move(pair));
        }
        size += writer.write(feature).size() + 1;
        features.append(std::move(feature));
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
    Json::Value recycledTree; // the same, parsed in blocks that other trees had held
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

// Builds and frees trees of every document, freeing each in another order than it was built, then
// parses each subject's recycled tree from what the free lists hold.
void recycle(std::vector<Subject*>& subjects)
{
    for (int turn = 0; turn < 3; ++turn)
    {
        std::vector<std::unique_ptr<Json::Value>> trees;
        for (Subject* subject : subjects)
            for (int copy = 0; copy < 2; ++copy)
            {
                trees.push_back(std::make_unique<Json::Value>());
                Json::Reader().parse(subject->text, *trees.back());
            }
        for (size_t i = 0; i < trees.size(); i += 2) // every other tree first, then the rest
            trees[i].reset();
        trees.clear();
    }
    for (Subject* subject : subjects)
        if (!Json::Reader().parse(subject->text, subject->recycledTree))
            throw std::runtime_error(subject->name + ": the recycled parse failed");
}

// Seconds spent in the timed part of one run of an operation.
using Run = std::function<double()>;

// The calling thread's processor time: on a machine that runs other work too, the time the thread
// waits for a core stays out of the figures.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class Setup, class Timed, class Teardown>
double timed(Setup setup, Timed work, Teardown teardown)
{
    auto state = setup();
    const double start = threadSeconds();
    work(*state);
    const double seconds = threadSeconds() - start;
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

Case writeCase(const Subject& subject, bool recycled = false)
{
    Case c;
    c.name = (recycled ? "write recycled " : "write ") + subject.name;
    c.bytes = subject.text.size();
    const Subject* s = &subject;
    struct OurWrite
    {
        Json::FastWriter writer;
        std::string text;
    };
    const Json::Value* tree = recycled ? &subject.recycledTree : &subject.tree;
    c.runs[ours] = [tree] {
        return timed([] { return std::make_unique<OurWrite>(); },
                     [&](OurWrite& state) { state.text = state.writer.write(*tree); },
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

// The heap blocks that a writer visits in value, in the order it visits them.
void collectBlocks(const Json::Value& value, std::vector<std::uintptr_t>& blocks)
{
    if (value.isString())
        blocks.push_back(reinterpret_cast<std::uintptr_t>(value.asCString()));
    else if ((value.isArray() || value.isObject()) && !value.empty())
    {
        blocks.push_back(reinterpret_cast<std::uintptr_t>(&*value.begin()));
        for (Json::ValueConstIterator entry = value.begin(); entry != value.end(); ++entry)
            collectBlocks(*entry, blocks);
    }
}

void printLayout(const std::string& name, const Json::Value& tree)
{
    std::vector<std::uintptr_t> blocks;
    collectBlocks(tree, blocks);
    const std::uintptr_t pageSize = 4096;
    size_t shortSteps = 0;
    for (size_t i = 1; i < blocks.size(); ++i)
        if ((blocks[i] > blocks[i - 1] ? blocks[i] - blocks[i - 1] : blocks[i - 1] - blocks[i]) < pageSize)
            ++shortSteps;
    std::vector<std::uintptr_t> pages;
    pages.reserve(blocks.size());
    for (std::uintptr_t block : blocks)
        pages.push_back(block / pageSize);
    std::sort(pages.begin(), pages.end());
    const size_t pageCount = static_cast<size_t>(std::unique(pages.begin(), pages.end()) - pages.begin());
    std::printf("%-20s %9zu %9zu %12.2f\n", name.c_str(), blocks.size(), pageCount,
                blocks.size() > 1 ? static_cast<double>(shortSteps) / static_cast<double>(blocks.size() - 1) : 1.0);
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
    std::string profiled;
    bool layout = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--profile=", 10) == 0)
            profiled = argv[i] + 10;
        else if (std::strcmp(argv[i], "--layout") == 0)
            layout = true;
        else if (std::strncmp(argv[i], "--rounds=", 9) != 0 && std::strncmp(argv[i], "--ms=", 5) != 0)
        {
            std::fprintf(stderr,
                         "usage: %s [--rounds=<n>] [--ms=<time of one measurement>] [--profile=<operation>] "
                         "[--layout]\n",
                         argv[0]);
            return 1;
        }
    const unsigned long rounds = std::max(1ul, option(argc, argv, "rounds", 10));
    const double measureSeconds = static_cast<double>(std::max(1ul, option(argc, argv, "ms", 100))) / 1000.0;

    Subject mixed;
    prepare(mixed, "mixed", "an array of records: objects, arrays, strings with escapes, integers, floats, doubles",
            mixedDocument());
    Subject doubles;
    prepare(doubles, "doubles", "an array of full-precision doubles", doublesDocument());
    Subject catalog;
    prepare(catalog, "catalog", "objects keyed by numeric texts, records of many members, arrays of small objects",
            catalogDocument());
    Subject geometry;
    prepare(geometry, "geometry", "polygons of [x, y] pairs of short doubles", geometryDocument());
    std::vector<Subject*> subjects{&mixed, &doubles, &catalog, &geometry};
    recycle(subjects);
    std::printf("documents (compact text, generated from fixed seeds):\n");
    for (const Subject* subject : subjects)
        std::printf("  %s: %s\n", subject->name.c_str(), subject->description.c_str());
    if (layout)
    {
        std::printf("\ntree                    blocks     pages  steps < 4 KiB\n");
        for (const Subject* subject : subjects)
        {
            printLayout(subject->name, subject->tree);
            printLayout("recycled " + subject->name, subject->recycledTree);
        }
        return 0;
    }
    printLoad("before");

    std::vector<Case> cases;
    for (const Subject* subject : subjects)
        cases.push_back(parseCase(*subject));
    for (const Subject* subject : subjects)
        cases.push_back(writeCase(*subject));
    for (const Subject* subject : subjects)
        cases.push_back(writeCase(*subject, true));

    if (!profiled.empty())
    {
        for (Case& c : cases)
            if (c.name == profiled)
            {
                double total = 0;
                unsigned long runs = 0;
                for (; runs < 100000 && total < measureSeconds * static_cast<double>(rounds); ++runs)
                    total += c.runs[ours]();
                std::printf("%s: %lu runs, %.1f us each\n", profiled.c_str(), runs,
                            total / static_cast<double>(runs) * 1e6);
                return 0;
            }
        std::fprintf(stderr, "no operation named \"%s\"\n", profiled.c_str());
        return 1;
    }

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
    std::printf("%-24s %9s %9s %9s   %-28s %-28s\n", "", "zerb", "RapidJSON", "jsoncpp", "zerb / RapidJSON (time)",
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
        std::printf("%-24s %9.1f %9.1f %9.1f   %-28s %-28s\n", c.name.c_str(), rate[ours], rate[rapidjsonLibrary],
                    rate[jsoncppLibrary], first, second);
    }
    return 0;
}
