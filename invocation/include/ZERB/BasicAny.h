// ZERB::BasicAny: a value whose type is chosen at run time, in a narrow and a wide width.
#pragma once

#include "ZERB/AnyTraits.h"
#include "ZERB/TypeInfo.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ZERB {

template <class T, class S, class Traits>
T any_cast(BasicAny<S, Traits>& any);
template <class T, class S, class Traits>
T any_cast(const BasicAny<S, Traits>& any);

// Holds nothing (code 0) or one value of the kinds of AnyTraits<S>: bool, byte (uint8_t), short
// (int16_t), int (int32_t), long (int64_t), float, double, S, a std::vector of one of these, or a
// std::vector of Anys of the same width (code 1). type() gives the held value's code, any_cast
// the value itself.
//
// A plain value: one owning pointer to a heap holder, never shared, so every copy is deep and
// copies may be used on different threads at once; one Any must not be changed on one thread
// while another reads it. No locks. Misuse is reported with standard exceptions:
// std::runtime_error from init, std::bad_cast from any_cast; whatever allocates may throw
// std::bad_alloc.
template <class S, class Traits>
class BasicAny
{
    // Types that the value constructor and assignment take: anything but a C string of this width
    // (which has its own overloads), this Any itself, and the refused Anys of another width.
    template <class T>
    static constexpr bool isPlainValue =
        !std::is_same<T, BasicAny>::value && !AnyDetail::IsForeignAny<T, BasicAny>::value &&
        !std::is_same<std::decay_t<T>, const typename Traits::CharType*>::value &&
        !std::is_same<std::decay_t<T>, typename Traits::CharType*>::value;

public:
    using StringType = S;
    using CharType = typename Traits::CharType;
    using OStream = typename Traits::OStream;

    // Copying, comparing, printing and destroying recurse once per level of vectors of Anys, so
    // vectors of Anys built from outside data (a peer's packet) may nest at most this deep; the
    // decoders check each level with isNestingDepthAllowed before they build it. A vector of Anys
    // that is inside no other vector of Anys has depth 1. Values built by local code are not
    // limited.
    static constexpr std::size_t maxNestingDepth = 512;
    static constexpr bool isNestingDepthAllowed(std::size_t depth) noexcept { return depth <= maxNestingDepth; }

    BasicAny() noexcept : m_holder(nullptr) {}

    // A value type of the table is held with its code; any other type leaves the Any empty
    // (a std::string given to an AnyW, for instance).
    template <class T, std::enable_if_t<isPlainValue<T>, int> = 0>
    BasicAny(const T& value) : m_holder(makeHolder(value))
    {
    }

    // An Any of the other width, alone or in a vector, does not compile: see AnyDetail::IsForeignAny.
    template <class T, std::enable_if_t<AnyDetail::IsForeignAny<T, BasicAny>::value, int> = 0>
    BasicAny(const T& value) = delete;

    // Holds the text up to its terminator as S, code 32. REQUIRES: text is not null.
    BasicAny(const CharType* text) : m_holder(new Holder<S>(S(text), Traits::template codeOf<S>)) {}

    BasicAny(const BasicAny& other) : m_holder(other.m_holder ? other.m_holder->clone() : nullptr) {}
    // Takes other's value and leaves other empty; a growing vector of Anys moves its elements
    // instead of copying them deeply.
    BasicAny(BasicAny&& other) noexcept : m_holder(std::exchange(other.m_holder, nullptr)) {}

    ~BasicAny() { delete m_holder; }

    // Every assignment builds the new holder before it gives up the old one: a failed assignment
    // leaves the old value, and assigning an Any to itself, or to a part of itself, is safe.
    BasicAny& operator=(const BasicAny& other)
    {
        BasicAny copy(other);
        swap(copy);
        return *this;
    }
    BasicAny& operator=(BasicAny&& other) noexcept
    {
        BasicAny taken(std::move(other));
        swap(taken);
        return *this;
    }
    template <class T, std::enable_if_t<isPlainValue<T>, int> = 0>
    BasicAny& operator=(const T& value)
    {
        BasicAny copy(value);
        swap(copy);
        return *this;
    }
    template <class T, std::enable_if_t<AnyDetail::IsForeignAny<T, BasicAny>::value, int> = 0>
    BasicAny& operator=(const T& value) = delete;
    BasicAny& operator=(const CharType* text)
    {
        BasicAny copy(text);
        swap(copy);
        return *this;
    }

    // The held value's code; 0 when empty.
    TypeInfo type() const noexcept { return m_holder ? m_holder->type() : TypeInfo(); }

    // Replaces the value by a fresh one of that code, to be filled in place through any_cast:
    // a zero scalar, an empty string or an empty vector; code 0 leaves the Any empty. An invalid
    // code throws std::runtime_error, "init with invalid container type" (checked first) or
    // "init with invalid primitive type", and leaves the Any empty: the old value is gone either way.
    void init(const TypeInfo& code)
    {
        const TypeInfo requested = code;
        delete std::exchange(m_holder, nullptr);
        if (!requested.isValidContainer())
            throw std::runtime_error("init with invalid container type");
        if (!requested.isValidPrimitive())
            throw std::runtime_error("init with invalid primitive type");
        m_holder = makeEmptyHolder(requested);
    }

    // Equal when both are empty, or both hold the same code and equal values. Kinds never convert
    // (int 1 differs from long 1); floats compare as IEEE 754 does (a NaN equals nothing).
    bool operator==(const BasicAny& other) const
    {
        return m_holder ? m_holder->equals(other.m_holder) : !other.m_holder;
    }
    bool operator!=(const BasicAny& other) const { return !(*this == other); }

    // Diagnostic text only: numbers as the stream writes them (a byte as its number, a float
    // widened to double), strings unquoted, vectors as "(a, b)"; an empty Any writes nothing.
    friend OStream& operator<<(OStream& os, const BasicAny& any)
    {
        if (any.m_holder)
            any.m_holder->print(os);
        return os;
    }

private:
    template <class T, class S2, class Traits2>
    friend T any_cast(BasicAny<S2, Traits2>& any);
    template <class T, class S2, class Traits2>
    friend T any_cast(const BasicAny<S2, Traits2>& any);

    class PlaceHolder
    {
    public:
        virtual ~PlaceHolder() = default;
        virtual const TypeInfo& type() const = 0;
        virtual PlaceHolder* clone() const = 0;
        virtual void print(OStream& os) const = 0;
        // other may be null (an empty Any).
        virtual bool equals(const PlaceHolder* other) const = 0;
    };

    // Within one width a code names exactly one T, so holders of equal codes hold the same T.
    template <class T>
    class Holder final : public PlaceHolder
    {
    public:
        Holder(const T& value, TypeInfo code) : m_value(value), m_type(code) {}
        explicit Holder(TypeInfo code) : m_value(), m_type(code) {}

        const TypeInfo& type() const override { return m_type; }
        PlaceHolder* clone() const override { return new Holder(m_value, m_type); }
        void print(OStream& os) const override { printValue(os, m_value); }
        bool equals(const PlaceHolder* other) const override
        {
            return other && other->type() == m_type && static_cast<const Holder*>(other)->m_value == m_value;
        }

        T m_value;
        TypeInfo m_type;
    };

    template <class T>
    static PlaceHolder* makeHolder(const T& value)
    {
        if constexpr (Traits::template hasCode<T>)
            return new Holder<T>(value, Traits::template codeOf<T>);
        else
            return nullptr;
    }

    template <class T>
    static PlaceHolder* makeEmptyHolderOf(unsigned char container)
    {
        if (container == TypeInfo::Vector)
            return new Holder<std::vector<T>>(Traits::template codeOf<std::vector<T>>);
        return new Holder<T>(Traits::template codeOf<T>);
    }

    // REQUIRES: code is valid.
    static PlaceHolder* makeEmptyHolder(TypeInfo code)
    {
        switch (code.primitive())
        {
        case TypeInfo::AnyValue:
            if (code.container() == TypeInfo::Vector)
                return new Holder<std::vector<BasicAny>>(Traits::template codeOf<std::vector<BasicAny>>);
            return nullptr;
        case TypeInfo::Bool:
            return makeEmptyHolderOf<bool>(code.container());
        case TypeInfo::Byte:
            return makeEmptyHolderOf<std::uint8_t>(code.container());
        case TypeInfo::Short:
            return makeEmptyHolderOf<std::int16_t>(code.container());
        case TypeInfo::Int:
            return makeEmptyHolderOf<std::int32_t>(code.container());
        case TypeInfo::Long:
            return makeEmptyHolderOf<std::int64_t>(code.container());
        case TypeInfo::Float:
            return makeEmptyHolderOf<float>(code.container());
        case TypeInfo::Double:
            return makeEmptyHolderOf<double>(code.container());
        case TypeInfo::String:
        default:
            return makeEmptyHolderOf<S>(code.container());
        }
    }

    static void printValue(OStream& os, bool value) { os << value; }
    static void printValue(OStream& os, std::uint8_t value) { os << static_cast<int>(value); }
    static void printValue(OStream& os, std::int16_t value) { os << value; }
    static void printValue(OStream& os, std::int32_t value) { os << value; }
    static void printValue(OStream& os, std::int64_t value) { os << value; }
    static void printValue(OStream& os, float value) { os << static_cast<double>(value); }
    static void printValue(OStream& os, double value) { os << value; }
    static void printValue(OStream& os, const S& value) { os << value; }
    static void printValue(OStream& os, const BasicAny& value) { os << value; }
    template <class E>
    static void printValue(OStream& os, const std::vector<E>& values)
    {
        os << "(";
        const char* separator = "";
        for (const auto& value : values)
        {
            os << separator;
            printValue(os, value);
            separator = ", ";
        }
        os << ")";
    }

    // The held V, for any_cast; std::bad_cast when empty or holding another kind.
    template <class V>
    V& heldValue() const
    {
        if constexpr (!Traits::template hasCode<V>)
            throw std::bad_cast();
        else
        {
            if (!m_holder || m_holder->type() != Traits::template codeOf<V>)
                throw std::bad_cast();
            return static_cast<Holder<V>*>(m_holder)->m_value;
        }
    }

    void swap(BasicAny& other) noexcept { std::swap(m_holder, other.m_holder); }

    PlaceHolder* m_holder; // owned; null when empty
};

// T is V, V& or const V& for a value type V of the table. Returns the held value (a reference
// into the Any for the reference forms, valid until the Any changes), or throws std::bad_cast
// when the Any is empty or holds another kind; the Any is then unchanged.
template <class T, class S, class Traits>
T any_cast(BasicAny<S, Traits>& any)
{
    return any.template heldValue<std::remove_cv_t<std::remove_reference_t<T>>>();
}

template <class T, class S, class Traits>
T any_cast(const BasicAny<S, Traits>& any)
{
    static_assert(!std::is_reference<T>::value || std::is_const<std::remove_reference_t<T>>::value,
                  "a const Any gives its value by copy or by const reference");
    return any.template heldValue<std::remove_cv_t<std::remove_reference_t<T>>>();
}

using AnyA = BasicAny<std::string>;
using AnyW = BasicAny<std::wstring>;

} // namespace ZERB
