// A received packet's text, checked once and read in place.
#pragma once

#include "JsonEncoding/ByteBlock.h"
#include "Json/Tokenizer.h"
#include "Json/Value.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace JsonEncoding {

// Whether T, an integer type other than bool, holds integer. The sign is looked at first, so that no
// negative value passes for an unsigned T and no bound of T wraps on its way to 64 bits.
template <class T>
constexpr bool integerFits(std::int64_t integer)
{
    static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value, "an integer type other than bool");
    if (integer < 0)
        return std::is_signed<T>::value && integer >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
    return static_cast<std::uint64_t>(integer) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}

// parse accepts exactly the texts that Json::Reader (comments allowed) accepts, and the values read
// from it are the values of the tree that reader would build: integers typed by magnitude, the same
// doubles, strings decoded and cut at a NUL byte, the last of equal member names, whatever follows
// the root ignored. It builds no tree: it notes where each object and array ends and where each
// object's members are, so that fields are read straight from the text, and sequences element by
// element into their destination. Its memory is a small record per object, array and member, never
// more than a few times the text's own size.
//
// The text is borrowed and must stay unchanged while the document is read. Used by one thread at a
// time; parse may be called again for another text.
class TextDocument
{
public:
    enum class Kind : unsigned char
    {
        Null, // also what an absent member reads as
        Number,
        String,
        True,
        False,
        Array,
        Object,
    };

    // One value of the text: its kind and its bytes (the token, or a container from its opening to
    // just after its closing byte).
    struct Item
    {
        Kind kind;
        std::uint32_t begin;
        std::uint32_t end;
    };

    // Where the next element of an array is read from: see element.
    struct Cursor
    {
        std::uint32_t at;
    };

    TextDocument();
    TextDocument(const TextDocument&) = delete;
    TextDocument& operator=(const TextDocument&) = delete;

    // False when Json::Reader would refuse the text; the document is then empty. Texts of 4 GiB
    // and more are refused too (a packet never comes near that).
    bool parse(const char* begin, const char* end);
    // The root value. REQUIRES: parse returned true.
    Item root() const { return m_root; }

    // The last member of object whose name, cut at a NUL byte as the tree keys it, equals name;
    // false (and found is null) when there is none or object is not an object.
    bool member(const Item& object, const char* name, Item& found);
    // Elements of an array. size is 0 for anything else.
    std::uint32_t size(const Item& array) const;
    Cursor elements(const Item& array) const { return Cursor{array.begin + 1}; }
    // The element at the cursor, which moves to the next one. REQUIRES: fewer calls than size.
    Item element(Cursor& cursor) const;
    // read(element) for each element of an array in order, in one pass over its text; nothing
    // for anything else.
    template <class Read>
    void forEachElement(const Item& array, Read&& read) const
    {
        const char* at = m_begin + array.begin + 1;
        for (std::uint32_t left = size(array); left > 0; --left)
            read(nextElement(at));
    }
    // The elements of an array into values, which holds size(array) of them: an integer literal
    // that T holds, written compactly (a ',' or ']' right after its digits), straight from its
    // digits; any other element through other(element, value), which reads it as the tree would.
    // Nothing for anything else. T is an integer type other than bool.
    template <class T, class Other>
    void readIntegers(const Item& array, T* values, Other&& other) const
    {
        const char* at = m_begin + array.begin + 1;
        T* const end = values + size(array);
        while (values != end)
        {
            readCompactRun(at, values, end);
            if (values == end)
                break;
            if (!readCompactInteger(at, *values))
                other(nextElement(at), *values);
            ++values;
        }
    }

    // The value as the tree would hold it. Containers are built as trees (only misplaced values
    // need them, and Any values, which are trees by nature).
    Json::Value value(const Item& item) const;
    // The text of a string item, decoded and cut at its first NUL byte, into out.
    void text(const Item& item, std::string& out) const;
    // The same, in place: false when the string holds escapes, which only text decodes.
    bool plainText(const Item& item, const char*& begin, const char*& end) const;
    // The value of a number item as the tree would hold it, without the tree.
    void number(const Item& item, Json::Tokenizer::Number& out) const;

private:
    struct Container
    {
        std::uint32_t begin;
        std::uint32_t end;
        std::uint32_t count;   // members or elements
        std::uint32_t members; // an object's first member in m_members
    };

    struct Member
    {
        std::uint32_t nameBegin; // after the opening quote
        std::uint32_t nameEnd;   // before the closing quote, or at the first NUL byte if sooner
        bool escaped;            // the name holds a backslash: compare it decoded
        Item value;
    };

    // The reader's grammar, step for step, on the tokens of the tokenizer the reader reads with.
    bool readValue(int depth, Item& item);
    bool readObject(const char* start, int depth, Item& item);
    bool readArray(const char* start, int depth, Item& item);

    std::uint32_t offset(const char* at) const { return static_cast<std::uint32_t>(at - m_begin); }
    // The element of checked text at at, which moves past the ',' or ']' that ends it.
    Item nextElement(const char*& at) const
    {
        Json::Tokenizer tokens(at, m_end);
        Json::Tokenizer::Token token;
        if (!tokens.scanStringOrNumberToken(token))
            tokens.readTokenSkippingComments(token);
        const Item item = itemAt(token);
        tokens.reset(m_begin + item.end, m_end);
        if (tokens.nextCharacterIs(','))
            tokens.skipCharacter();
        else
            tokens.readTokenSkippingComments(token);
        at = tokens.current();
        return item;
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    // Elements of checked text from at on, up to end, that are integers of at most 16 digits
    // without a sign, each right before a ',', and within T's range, while they come in blocks of
    // nothing but digits and commas: into values, which moves past them, as at does. Commas are
    // found a block at a time and the elements between them converted from the words that end at
    // them, so no element's start waits for the one before it to be read. Stops at the element
    // it cannot read so, which the caller reads; the last element, before the ']', is always one.
    template <class T>
    void readCompactRun(const char*& at, T*& values, T* const end) const
    {
        const char* start = at; // the element being cut
        if (start - m_begin < 16)
            return;
        for (const char* block = start; m_end - block >= 16; block += 16)
        {
            const ByteBlock bytes = loadByteBlock(block);
            std::uint32_t commas = matchBits(bytes == ',');
            if ((commas | digitBits(bytes)) != 0xFFFF)
                break;
            for (; commas != 0; commas &= commas - 1)
            {
                const char* const comma = block + __builtin_ctz(commas);
                const unsigned count = static_cast<unsigned>(comma - start);
                if (count == 0 || count > 16 || values == end)
                {
                    at = start;
                    return;
                }
                std::uint64_t magnitude = trailingDigitsValue(digitValues(comma - 8), count < 8 ? count : 8);
                if (count > 8)
                    magnitude += trailingDigitsValue(digitValues(comma - 16), count - 8) * powerOfTen(8);
                if (!integerFits<T>(static_cast<std::int64_t>(magnitude)))
                {
                    at = start;
                    return;
                }
                *values++ = static_cast<T>(magnitude);
                start = comma + 1;
            }
        }
        at = start;
    }
    // Elements of text not yet checked from at on that are integer literals written compactly,
    // counted while they come in blocks of nothing but digits and commas: at moves to the first
    // element not counted so, which the caller reads, and the count is returned. An empty element
    // (a comma at an element's start) ends the count before it.
    std::uint32_t countCompactIntegers(const char*& at) const
    {
        std::uint32_t count = 0;
        const char* start = at; // the element being cut
        for (const char* block = start; m_end - block >= 16; block += 16)
        {
            const ByteBlock bytes = loadByteBlock(block);
            const std::uint32_t commas = matchBits(bytes == ',');
            // A comma right after a comma, or at an element's start.
            const std::uint32_t empty = commas & ((commas << 1) | (block == start ? 1 : 0));
            if ((commas | digitBits(bytes)) != 0xFFFF || empty != 0)
                break;
            if (commas != 0)
            {
                count += countBits(commas);
                start = block + 32 - __builtin_clz(commas);
            }
        }
        at = start;
        return count;
    }
    // An element of checked text at at that is an integer literal of at most 18 digits right
    // before a ',' or ']', and within T's range: value gets it and at moves past the ','. False,
    // with nothing moved, for anything else.
    template <class T>
    bool readCompactInteger(const char*& at, T& value) const
    {
        const char* p = at;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        const char* const digits = p;
        std::uint64_t magnitude = 0;
        // Eight bytes at a time, the digits counted and converted without a branch per digit, so
        // that the next element's start waits on no loop. The text ends with the array's ']' and
        // whatever holds it, so only the last elements of a text may lack the bytes to load.
        if (m_end - digits >= 16)
        {
            const std::uint64_t first = digitValues(digits);
            const unsigned count = leadingDigitCount(first);
            if (count == 0)
                return false;
            if (count < 8)
            {
                magnitude = leadingDigitsValue(first, count);
                p = digits + count;
            }
            else
            {
                const std::uint64_t second = digitValues(digits + 8);
                const unsigned more = leadingDigitCount(second);
                magnitude = leadingDigitsValue(first, 8);
                if (more > 0 && more < 8)
                    magnitude = magnitude * powerOfTen(more) + leadingDigitsValue(second, more);
                p = digits + 8 + more;
            }
        }
        // Beyond 16 digits, and at the text's end, digit by digit.
        if (p == digits || p - digits == 16)
        {
            p = digits;
            magnitude = 0;
            while (p - digits <= 18 && isDigit(*p))
                magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p++ - '0');
        }
        // A literal of more digits, which may not fit a long, is left to the tokenizer.
        if (p == digits || p - digits > 18 || (*p != ',' && *p != ']'))
            return false;
        const std::int64_t integer =
            negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
        if (!integerFits<T>(integer))
            return false;
        value = static_cast<T>(integer);
        at = *p == ',' ? p + 1 : p;
        return true;
    }
    // The eight bytes at p with '0' taken from each, the first in the lowest byte: a digit becomes
    // its value, 0 to 9, and any other byte a value above 9.
    static std::uint64_t digitValues(const char* p)
    {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        return word ^ 0x3030303030303030ULL;
    }
    // How many of the bytes of word (from digitValues), first to last, are digits before the
    // first that is none: 0 to 8. Adding 0x76 sets the top bit of each value from 10 on, and a
    // value with its top bit set is no digit either; a carry out of a byte can only come from one
    // that is no digit, so it disturbs no byte before the first of those.
    static unsigned leadingDigitCount(std::uint64_t word)
    {
        const std::uint64_t others = ((word + 0x7676767676767676ULL) | word) & 0x8080808080808080ULL;
        return others == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(others)) / 8;
    }
    // The value of the first count (1 to 8) digits of word (from digitValues): they move to the top
    // bytes, the bytes below them are zero, i.e. leading zeros, and the eight are combined in pairs,
    // fours and the whole.
    static std::uint64_t leadingDigitsValue(std::uint64_t word, unsigned count)
    {
        return digitsValue(word << 8 * (8 - count));
    }
    // The same for the last count (1 to 8) digits of word, whose other bytes are dropped.
    static std::uint64_t trailingDigitsValue(std::uint64_t word, unsigned count)
    {
        return digitsValue(word & ~std::uint64_t(0) << 8 * (8 - count));
    }
    // The value of the eight digits of word, the first in the lowest byte.
    static std::uint64_t digitsValue(std::uint64_t word)
    {
        word = word * 10 + (word >> 8);
        return (((word & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
                (((word >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
               32;
    }
    static std::uint64_t powerOfTen(unsigned exponent)
    {
        static constexpr std::uint64_t powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
        return powers[exponent];
    }
    // The end of a compactly written integer literal at p in text not yet checked: the ',' or ']'
    // right after its digits (none after a lone '-', which the tokenizer reads as a number too);
    // null when p holds anything else, which the tokenizer then reads.
    const char* compactIntegerEnd(const char* p) const
    {
        if (p == m_end)
            return nullptr;
        const char* const start = p;
        if (*p == '-')
            ++p;
        // Eight digits at a time while the text holds them.
        for (unsigned count = 8; count == 8 && m_end - p >= 8; p += count)
            count = leadingDigitCount(digitValues(p));
        while (p != m_end && isDigit(*p))
            ++p;
        return p != start && p != m_end && (*p == ',' || *p == ']') ? p : nullptr;
    }

    const Container& container(const Item& item) const;
    // The value of checked text whose first token is token. Inline: it runs for every value of a
    // text and every element read, and a call would pass the item through memory.
    Item itemAt(const Json::Tokenizer::Token& token) const
    {
        const std::uint32_t begin = offset(token.start_);
        switch (token.type_)
        {
        case Json::Tokenizer::tokenNumber:
            return Item{Kind::Number, begin, offset(token.end_)};
        case Json::Tokenizer::tokenString:
            return Item{Kind::String, begin, offset(token.end_)};
        case Json::Tokenizer::tokenObjectBegin:
            return Item{Kind::Object, begin, container(Item{Kind::Object, begin, 0}).end};
        case Json::Tokenizer::tokenArrayBegin:
            return Item{Kind::Array, begin, container(Item{Kind::Array, begin, 0}).end};
        case Json::Tokenizer::tokenTrue:
            return Item{Kind::True, begin, offset(token.end_)};
        case Json::Tokenizer::tokenFalse:
            return Item{Kind::False, begin, offset(token.end_)};
        default:
            return Item{Kind::Null, begin, offset(token.end_)};
        }
    }

    const char* m_begin;
    const char* m_end;
    Json::Tokenizer m_tokens; // of the text being parsed
    Item m_root;
    std::vector<Container> m_containers; // by their opening byte
    std::vector<Member> m_members;       // each object's together, in text order
    std::vector<Member> m_open;          // members of the objects being read, innermost last
    std::string m_name;                  // an escaped member name, decoded
    mutable std::size_t m_lastContainer; // where container found the last one
};

} // namespace JsonEncoding
