// The one-byte type code of a value held by a ZERB::BasicAny.
#pragma once

namespace ZERB {

// code = primitive * 4 + container. The two low bits are the container part (0 a single value,
// 1 a vector; 2 and 3 are invalid), the six high bits the primitive part (0 the Any itself, 1 to 8
// the value kinds below, 9 to 63 invalid). So code 0 is the empty Any and code 1 a vector of Anys.
//
// A plain byte: any code can be held, valid or not, because codes arrive from peers; isValid()
// tells the two apart. Codes are compared byte for byte.
class TypeInfo
{
public:
    enum Container : unsigned char
    {
        Single = 0,
        Vector = 1,
    };

    enum Primitive : unsigned char
    {
        AnyValue = 0,
        Bool = 1,
        Byte = 2,
        Short = 3,
        Int = 4,
        Long = 5,
        Float = 6,
        Double = 7,
        String = 8,
    };

    constexpr TypeInfo() noexcept : m_code(0) {}
    // Implicit: a code byte read from a packet is a type code.
    constexpr TypeInfo(unsigned char code) noexcept : m_code(code) {}
    constexpr TypeInfo(Primitive primitive, Container container) noexcept
        : m_code(static_cast<unsigned char>(primitive << 2 | container))
    {
    }
    // A part alone is not a code (TypeInfo(String) would read as the byte code 8).
    TypeInfo(Primitive) = delete;
    TypeInfo(Container) = delete;

    constexpr unsigned char code() const noexcept { return m_code; }
    constexpr unsigned char container() const noexcept { return m_code & 3; }
    constexpr unsigned char primitive() const noexcept { return m_code >> 2; }

    // Each setter keeps the other part; a container above 3 or a primitive above 63 keeps only
    // the bits that fit.
    constexpr void setContainer(unsigned char container) noexcept
    {
        m_code = static_cast<unsigned char>((m_code & ~3u) | (container & 3u));
    }
    constexpr void setPrimitive(unsigned char primitive) noexcept
    {
        m_code = static_cast<unsigned char>((m_code & 3u) | (primitive & 63u) << 2);
    }

    constexpr bool isValidContainer() const noexcept { return container() <= Vector; }
    constexpr bool isValidPrimitive() const noexcept { return primitive() <= String; }
    constexpr bool isValid() const noexcept { return isValidContainer() && isValidPrimitive(); }

    friend constexpr bool operator==(TypeInfo a, TypeInfo b) noexcept { return a.m_code == b.m_code; }
    friend constexpr bool operator!=(TypeInfo a, TypeInfo b) noexcept { return a.m_code != b.m_code; }

private:
    unsigned char m_code;
};

static_assert(sizeof(TypeInfo) == 1, "a type code is one byte on the wire and in every holder");

} // namespace ZERB
