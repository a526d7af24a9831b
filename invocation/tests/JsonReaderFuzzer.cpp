// libFuzzer target for the JSON reader and writers (clang only, run by hand):
//   build-json-fuzz/invocation/json_fuzzer -max_total_time=60
// Any text must be read without a crash, and whatever is read must come back
// unchanged through the compact and the styled forms.
#include "Json/FastWriter.h"
#include "Json/Path.h"
#include "Json/Reader.h"
#include "Json/StyledWriter.h"
#include "Json/Value.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    for (const Json::Features& features : {Json::Features::all(), Json::Features::strictMode()})
    {
        Json::Reader reader(features);
        Json::Value root;
        if (!reader.parse(text, text + size, root, true))
        {
            reader.getFormatedErrorMessages();
            continue;
        }
        const std::string compact = Json::FastWriter().write(root);
        for (const std::string& written : {compact, Json::StyledWriter().write(root)})
        {
            Json::Value back;
            if (!Json::Reader().parse(written, back) || Json::FastWriter().write(back) != compact)
                std::abort();
        }
        Json::Path(std::string(text, size < 64 ? size : 64)).resolve(root);
    }
    return 0;
}
