// The JSON reader and writers: any text is read without a fault, and whatever is read comes back
// unchanged through the compact and the styled forms, and the compact form appended to other text
// is the same.
#include "FuzzSupport.h"

#include "Json/FastWriter.h"
#include "Json/Path.h"
#include "Json/Reader.h"
#include "Json/StyledWriter.h"
#include "Json/Value.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// The seeds give the fuzzer well-formed texts to mutate, and the entry point takes each input
// through parse, write and parse again. Trees are not compared directly: the compact text of the
// first parse is the yardstick for what follows. A mismatch aborts, which libFuzzer reports as a
// crash, while a text that does not parse is an ordinary result.
std::vector<std::string> fuzz::seeds()
{
    Json::Value document(Json::typeObject);
    document["name"] = "caf\xc3\xa9 \"quoted\"\n";
    document["count"] = 42;
    document["negative"] = -7;
    document["large"] = 4000000000L;
    document["small"] = static_cast<unsigned char>(200);
    document["single"] = 1.25f;
    document["real"] = 0.1;
    document["tiny"] = 5e-324;
    document["flag"] = true;
    document["nothing"] = Json::Value(Json::typeNull);
    Json::Value& list = document["list"];
    list.append(1);
    list.append("two");
    list.append(Json::Value(Json::typeArray));
    list.append(Json::Value(Json::typeObject));
    document["nested"]["deeper"]["deepest"] = 3.5;
    return {Json::FastWriter().write(document), Json::StyledWriter().write(document), "[1, 2] // comment\n",
            "/* c */ {\"a\": inf, \"b\": -nan}"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    for (const Json::Features& features : {Json::Features::all(), Json::Features::strictMode()})
    {
        Json::Reader reader(features);
        Json::Value root;
        if (!reader.parse(text, text + size, root, true))
        {
            // Built only to exercise the message formatting on a failed parse; the result is
            // dropped.
            reader.getFormatedErrorMessages();
            continue;
        }
        const std::string compact = Json::FastWriter().write(root);
        // The buffer starts non-empty so that the appending overload has text to keep; the
        // comparison skips that one character, so a compact "[1]" is matched from index 1 of
        // "[[1]".
        std::string appended = "[";
        Json::FastWriter().write(root, appended);
        if (appended.compare(1, std::string::npos, compact) != 0)
            std::abort();
        for (const std::string& written : {compact, Json::StyledWriter().write(root)})
        {
            Json::Value back;
            // Both forms are read with the default features, whichever set read the input.
            if (!Json::Reader().parse(written, back) || Json::FastWriter().write(back) != compact)
                std::abort();
        }
        // The input doubles as a path expression, cut to 64 bytes: a 200-byte text gives its first
        // 64.
        Json::Path(std::string(text, size < 64 ? size : 64)).resolve(root);
    }
    return 0;
}
