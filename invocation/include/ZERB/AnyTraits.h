// Compile-time table of the value types a ZERB::BasicAny holds and of their type codes.
#pragma once

#include "ZERB/TypeInfo.h"

#include <cstdint>
#include <ostream>
#include <type_traits>
#include <vector>

namespace ZERB {

template <class S>
struct AnyTraits;
template <class S, class Traits = AnyTraits<S>>
class BasicAny;

namespace AnyDetail {

// The code of T in the width whose string type is S; `known` is false for a type outside the table.
template <class T, class S>
struct TypeCode
{
    static constexpr bool known = false;
    static constexpr unsigned char value = 0;
};

template <TypeInfo::Primitive P>
struct SingleCode
{
    static constexpr bool known = true;
    static constexpr unsigned char value = TypeInfo(P, TypeInfo::Single).code();
};

// clang-format off
template <class S> struct TypeCode<bool, S> : SingleCode<TypeInfo::Bool> {};
template <class S> struct TypeCode<std::uint8_t, S> : SingleCode<TypeInfo::Byte> {};
template <class S> struct TypeCode<std::int16_t, S> : SingleCode<TypeInfo::Short> {};
template <class S> struct TypeCode<std::int32_t, S> : SingleCode<TypeInfo::Int> {};
template <class S> struct TypeCode<std::int64_t, S> : SingleCode<TypeInfo::Long> {};
template <class S> struct TypeCode<float, S> : SingleCode<TypeInfo::Float> {};
template <class S> struct TypeCode<double, S> : SingleCode<TypeInfo::Double> {};
// Each width's string kind is its own S: a std::string has no code in the wide Any, nor a
// std::wstring in the narrow one.
template <class S> struct TypeCode<S, S> : SingleCode<TypeInfo::String> {};
// clang-format on

// A vector of any single kind; vectors of vectors have no code.
template <class T, class S>
struct TypeCode<std::vector<T>, S>
{
    static constexpr bool known =
        TypeCode<T, S>::known && TypeInfo(TypeCode<T, S>::value).container() == TypeInfo::Single;
    static constexpr unsigned char value = known ? TypeCode<T, S>::value | TypeInfo::Vector : 0;
};

// A vector of Anys of the same width only.
template <class S>
struct TypeCode<std::vector<BasicAny<S, AnyTraits<S>>>, S>
{
    static constexpr bool known = true;
    static constexpr unsigned char value = TypeInfo(TypeInfo::AnyValue, TypeInfo::Vector).code();
};

// True for an Any of another instantiation than Any, alone or in vectors. Such a value is refused
// at compile time: filed under code 1, a vector of wide Anys would be read back by every other
// operation (and by the encodings) as a vector of narrow ones.
template <class T, class Any>
struct IsForeignAny : std::false_type
{
};
template <class S, class Traits, class Any>
struct IsForeignAny<BasicAny<S, Traits>, Any> : std::bool_constant<!std::is_same<BasicAny<S, Traits>, Any>::value>
{
};
template <class T, class Any>
struct IsForeignAny<std::vector<T>, Any> : IsForeignAny<T, Any>
{
};

} // namespace AnyDetail

// Traits of the Any over the string type S (std::string for AnyA, std::wstring for AnyW).
template <class S>
struct AnyTraits
{
    using StringType = S;
    using CharType = typename S::value_type;
    // The one stream an instantiation prints to.
    using OStream = std::basic_ostream<CharType>;

    // Whether T is one of the value types of this width (a single kind, a vector of one, or a
    // vector of Anys of this width), and its code; 0 for any other type.
    template <class T>
    static constexpr bool hasCode = AnyDetail::TypeCode<T, S>::known;
    template <class T>
    static constexpr TypeInfo codeOf = TypeInfo(AnyDetail::TypeCode<T, S>::value);
};

} // namespace ZERB
