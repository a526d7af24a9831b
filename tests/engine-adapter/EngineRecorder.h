// What the recording engine library keeps of each call, and how a test steers its answers.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace enginetest {

// One argument as a word, so calls compare exactly: numbers by value (doubles by their bits),
// pointers by address.
template <class Argument>
std::uint64_t word(Argument argument)
{
    if constexpr (std::is_pointer_v<Argument>)
        return reinterpret_cast<std::uintptr_t>(argument);
    else if constexpr (std::is_same_v<Argument, double>)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &argument, sizeof bits);
        return bits;
    }
    else
        return static_cast<std::uint32_t>(argument);
}

// One call of an engine function.
struct RecordedCall
{
    std::string function; // the C name without "Velmo"
    // Each argument as a word.
    std::vector<std::uint64_t> words;
    // Each argument that is a wide text: its text (empty for a null pointer and other arguments),
    // and whether it was one and non-null.
    std::vector<std::wstring> texts;
    std::vector<bool> isText;
};

// The recording library's one recorder. Every function records its call, then runs behaviour (when
// set) with its name and the addresses of its arguments, then answers result (int functions) or
// errorText (the six error-text functions). Used by the test's thread only.
struct EngineRecorder
{
    std::vector<RecordedCall> calls;
    int result = 1;
    std::wstring errorText;
    std::function<void(const std::string& function, void* const* arguments)> behaviour;

    void reset()
    {
        calls.clear();
        result = 1;
        errorText.clear();
        behaviour = nullptr;
    }
};

} // namespace enginetest

// Exported by the recording library only; the stand-in has no such function.
#define ENGINE_RECORDER_FUNCTION "velmoTestRecorder"
typedef enginetest::EngineRecorder* (*EngineRecorderFunction)();
