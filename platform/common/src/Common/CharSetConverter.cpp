#include "Common/CharSetConverter.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace Common {

namespace {

static_assert(std::is_same<iconv_t, void*>::value, "the header keeps the iconv_t as a void*");
static_assert(sizeof(wchar_t) == 4, "wide strings must be UTF-32");

const iconv_t kNotOpen = reinterpret_cast<iconv_t>(-1);

const char* systemName(const char* name)
{
    if (std::strcmp(name, "UTF8") == 0)
        return "UTF-8";
    if (std::strcmp(name, "UTF32LE") == 0)
        return "UTF-32LE";
    return name;
}

// The first buffer: the estimate from factor, with a little room so short texts need no regrowth.
size_t firstBufferSize(size_t inBytes, double factor)
{
    const double estimate = static_cast<double>(inBytes) * (factor > 0 ? factor : 1.0);
    return static_cast<size_t>(estimate) + 16;
}

// Idle descriptors kept per pair of sets; more than this are closed, so a burst of converters
// leaves no lasting cost behind.
const size_t kMaxIdlePerPair = 16;

} // namespace

// Idle descriptors, reset to the initial state, for one pair of system set names.
struct ConverterStock
{
    std::string to;
    std::string from;
    std::vector<iconv_t> idle;
};

namespace {

// Every pair ever opened has a stock for the life of the process (pairs are few: the locale's set,
// UTF-8 and UTF-32LE). Never destroyed, so converters closed during exit still find it.
struct Stocks
{
    std::mutex lock;
    std::deque<ConverterStock> pairs;
};

Stocks& stocks()
{
    static Stocks* all = new Stocks;
    return *all;
}

// REQUIRES: all.lock held.
ConverterStock* stockFor(Stocks& all, const char* to, const char* from)
{
    for (ConverterStock& stock : all.pairs)
        if (stock.to == to && stock.from == from)
            return &stock;
    all.pairs.push_back(ConverterStock{to, from, {}});
    return &all.pairs.back();
}

} // namespace

CharSetConverter::CharSetConverter() : m_handle(nullptr), m_stock(nullptr) {}

CharSetConverter::~CharSetConverter()
{
    close();
}

bool CharSetConverter::open(const char* from, const char* to)
{
    close();
    if (!from || !to)
        return false;
    const char* toName = systemName(to);
    const char* fromName = systemName(from);

    Stocks& all = stocks();
    ConverterStock* stock;
    iconv_t handle = kNotOpen;
    {
        std::lock_guard<std::mutex> guard(all.lock);
        stock = stockFor(all, toName, fromName);
        if (!stock->idle.empty())
        {
            handle = stock->idle.back();
            stock->idle.pop_back();
        }
    }
    if (handle == kNotOpen)
        handle = iconv_open(toName, fromName);
    if (handle == kNotOpen)
        return false;
    m_handle = handle;
    m_stock = stock;
    return true;
}

void CharSetConverter::close()
{
    if (!m_handle)
        return;
    iconv_t handle = static_cast<iconv_t>(m_handle);
    ConverterStock* stock = m_stock;
    m_handle = nullptr;
    m_stock = nullptr;
    // Back to the initial shift state, so the next owner starts clean.
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    {
        Stocks& all = stocks();
        std::lock_guard<std::mutex> guard(all.lock);
        if (stock->idle.size() < kMaxIdlePerPair)
        {
            stock->idle.push_back(handle);
            return;
        }
    }
    iconv_close(handle);
}

int CharSetConverter::step(char** in, size_t* inLeft, char** out, size_t* outLeft)
{
    if (!m_handle)
        return -1;
    if (iconv(static_cast<iconv_t>(m_handle), in, inLeft, out, outLeft) != static_cast<size_t>(-1))
        return 0;
    switch (errno)
    {
    case EILSEQ:
    case EINVAL: // incomplete sequence at the end of the input
        return 1;
    case E2BIG:
        return 2;
    default:
        return -1;
    }
}

bool CharSetConverter::convertBytes(const char* in, size_t inBytes, std::string& out, double factor)
{
    out.clear();
    if (!m_handle)
        return false;
    // Back to the initial shift state, whatever the incremental form left behind.
    iconv(static_cast<iconv_t>(m_handle), nullptr, nullptr, nullptr, nullptr);

    std::string buffer(firstBufferSize(inBytes, factor), '\0');
    size_t produced = 0;
    char* inPos = const_cast<char*>(in); // iconv takes char** but never writes the input
    size_t inLeft = inBytes;
    bool flushing = false;
    int result;
    for (;;)
    {
        char* outPos = &buffer[produced];
        size_t outLeft = buffer.size() - produced;
        result = flushing ? step(nullptr, nullptr, &outPos, &outLeft) : step(&inPos, &inLeft, &outPos, &outLeft);
        produced = buffer.size() - outLeft;
        if (result == 2)
            buffer.resize(buffer.size() * 2);
        else if (result == 0 && !flushing)
            flushing = true;
        else
            break;
    }
    buffer.resize(produced);
    out.swap(buffer);
    if (result != 0)
        iconv(static_cast<iconv_t>(m_handle), nullptr, nullptr, nullptr, nullptr);
    return result == 0;
}

bool CharSetConverter::convert(std::string_view in, std::string& out, double factor)
{
    return convertBytes(in.data(), in.size(), out, factor);
}

bool CharSetConverter::convert(const std::wstring& in, std::string& out, double factor)
{
    return convertBytes(reinterpret_cast<const char*>(in.data()), in.size() * sizeof(wchar_t), out, factor);
}

bool CharSetConverter::convert(const std::string& in, std::wstring& out, double factor)
{
    std::string bytes;
    const bool converted = convertBytes(in.data(), in.size(), bytes, factor);
    // Whole units only: a converter not opened to a 4-byte set cannot fill a wide string exactly.
    out.assign(bytes.size() / sizeof(wchar_t), L'\0');
    if (!out.empty())
        std::memcpy(&out[0], bytes.data(), out.size() * sizeof(wchar_t));
    return converted && bytes.size() % sizeof(wchar_t) == 0;
}

int CharSetConverter::convert(const char*& in, size_t& inLeft, char*& out, size_t& outLeft)
{
    char* inPos = const_cast<char*>(in);
    const int result = step(&inPos, &inLeft, &out, &outLeft);
    in = inPos;
    return result;
}

int CharSetConverter::flush(char*& out, size_t& outLeft)
{
    return step(nullptr, nullptr, &out, &outLeft);
}

bool CharSetConverter::getCurrentLocaleCharSet(std::string& out)
{
    const char* name = nl_langinfo(CODESET);
    if (!name || !*name)
        return false;
    out = name;
    return true;
}

} // namespace Common
