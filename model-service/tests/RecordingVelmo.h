// Test doubles expanded from the engine operation list: an engine that records every call, and a
// source of distinct arguments to call any operation with.
#pragma once

#include "q7ifc/IVelmo.h"

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <vector>

namespace q7ifc {
namespace testing {

// One argument as a 64-bit word, so calls compare exactly (pointers by address, doubles by bits).
inline std::uint64_t toWord(int value)
{
    return static_cast<std::uint32_t>(value);
}

inline std::uint64_t toWord(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

template <class Pointee>
std::uint64_t toWord(Pointee* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

template <class... Arguments>
std::vector<std::uint64_t> toWords(Arguments... arguments)
{
    return std::vector<std::uint64_t>{toWord(arguments)...};
}

// Records the operation number and arguments of each call and answers 1000 + the number.
class RecordingVelmo : public IVelmo
{
public:
    struct Call
    {
        int operation;
        std::vector<std::uint64_t> arguments;
    };

#define RECORDING_VELMO_OPERATION(number, name, parameters, arguments)                                                 \
    int name parameters override                                                                                       \
    {                                                                                                                  \
        calls.push_back(Call{number, toWords arguments});                                                              \
        return 1000 + number;                                                                                          \
    }
    Q7IFC_VELMO_OPERATIONS(RECORDING_VELMO_OPERATION)
#undef RECORDING_VELMO_OPERATION

    std::vector<Call> calls;
};

inline int interruptCallbackForTests(int)
{
    return 0;
}

// Makes a distinct value for each argument it is asked for: numbers count up, pointers point at
// separate 64-byte cells of a buffer filled with 0xA5 (so a callee that writes through one is seen).
class ArgumentSource
{
public:
    ArgumentSource() : m_Next(0) { std::memset(m_Buffer, fill, sizeof m_Buffer); }

    template <class Argument>
    Argument make()
    {
        const int k = m_Next++;
        if constexpr (std::is_same_v<Argument, int>)
            return 7000 + k;
        else if constexpr (std::is_same_v<Argument, double>)
            return 0.25 + k;
        else if constexpr (std::is_function_v<std::remove_pointer_t<Argument>>)
            return &interruptCallbackForTests;
        else
            return reinterpret_cast<Argument>(m_Buffer + 64 * (k % cells));
    }

    bool untouched() const
    {
        for (unsigned char byte : m_Buffer)
            if (byte != fill)
                return false;
        return true;
    }

private:
    static const unsigned char fill = 0xA5;
    static const int cells = 8;

    int m_Next;
    alignas(16) unsigned char m_Buffer[64 * cells];
};

// Calls operation on target with fresh arguments from source; the arguments passed go to passed.
template <class... Arguments>
int callWithDistinctArguments(IVelmo& target, int (IVelmo::*operation)(Arguments...), ArgumentSource& source,
                              std::vector<std::uint64_t>& passed)
{
    // Braced initialisation evaluates left to right, so argument k is the k-th made.
    std::tuple<Arguments...> arguments{source.make<Arguments>()...};
    passed = std::apply([](auto... each) { return toWords(each...); }, arguments);
    return std::apply([&](auto... each) { return (target.*operation)(each...); }, arguments);
}

} // namespace testing
} // namespace q7ifc
