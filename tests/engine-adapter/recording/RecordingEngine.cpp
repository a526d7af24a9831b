// A double of the engine library: every function of its list records its call and answers what
// the test asks for. Built as libvelmo3.so in a folder of its own, picked by LD_LIBRARY_PATH.
#include "EngineRecorder.h"

#include "velmo3/VelmoAPI.h"

#include <cstring>
#include <type_traits>

namespace {

using enginetest::word;

enginetest::EngineRecorder& recorder()
{
    // Built on first use, so an engine call made during another file's static initialisation still
    // finds a constructed recorder.
    static enginetest::EngineRecorder theRecorder;
    return theRecorder;
}

template <class Argument>
bool isText(Argument argument)
{
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<Argument>>, wchar_t>)
        return argument != nullptr;
    else
        return false;
}

template <class Argument>
std::wstring text(Argument argument)
{
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<Argument>>, wchar_t>)
        return argument ? std::wstring(argument) : std::wstring();
    else
        return std::wstring();
}

template <class Result, class... Arguments>
Result record(const char* function, Arguments... arguments)
{
    enginetest::EngineRecorder& r = recorder();
    // Recorded before behaviour runs, so the entry holds the arguments as the caller passed them;
    // wide texts are copied, so later changes to the caller's buffer do not show.
    r.calls.push_back(
        enginetest::RecordedCall{function, {word(arguments)...}, {text(arguments)...}, {isText(arguments)...}});
    if (r.behaviour)
    {
        // These point at this function's own copies: for an int* argument the entry is an int**,
        // and behaviour dereferences twice to fill the caller's variable. The closing nullptr
        // keeps the array non-empty for functions without arguments.
        void* addresses[] = {static_cast<void*>(&arguments)..., nullptr};
        r.behaviour(function, addresses);
    }
    // Read after behaviour, which can therefore set the answer for this very call. The text
    // pointer lasts only until errorText is changed or reset.
    if constexpr (std::is_same_v<Result, int>)
        return r.result;
    else
        return r.errorText.c_str();
}

} // namespace

// The arguments parameter carries its own parentheses and so becomes the lambda's call, even when
// empty.
#define RECORDING_FUNCTION(result, name, parameters, arguments)                                                        \
    VELMO_API result Velmo##name parameters                                                                            \
    {                                                                                                                  \
        return [](auto... each) { return record<result>(#name, each...); } arguments;                                  \
    }
VELMO3_FUNCTIONS(RECORDING_FUNCTION)
#undef RECORDING_FUNCTION

VELMO_API enginetest::EngineRecorder* velmoTestRecorder()
{
    return &recorder();
}
