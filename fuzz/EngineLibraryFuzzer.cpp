// The engine library's wide text border: any text, read as UTF-32 units, is refused as malformed
// exactly when it is not UTF-32 (a surrogate, a unit beyond U+10FFFF) and is taken otherwise; as an
// engine option of a project command line it opens the project or is refused as an option; as a
// label or a string value it comes back unchanged, and a result buffer that is too small is never
// overrun and is told the whole size.
#include "FuzzSupport.h"

#include "velmo3/VelmoAPI.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const int malformedText = 192;
const int badOption = 194;

// Bytes left over at the end are dropped: with a four-byte wchar_t, 10 bytes give 2 units. An
// input shorter than one unit gives an empty text.
std::wstring wideText(const uint8_t* data, size_t size)
{
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!text.empty())
        std::memcpy(&text[0], data, text.size() * sizeof(wchar_t));
    // The calls under test take terminated strings and see only what stands before the first zero,
    // so the text compared must end there too. Without a zero, find gives npos and all is kept.
    return text.substr(0, text.find(L'\0'));
}

bool isUtf32(const std::wstring& text)
{
    for (wchar_t unit : text)
    {
        // Where wchar_t is signed, a unit with its top bit set is negative here, so both ends of
        // the range are checked.
        const long value = static_cast<long>(unit);
        if (value < 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
    }
    return true;
}

// Units are shown as decimal numbers, because a malformed text could not be printed: "A" and a
// euro sign give "[65 8364 ]".
std::string describe(const std::wstring& text)
{
    std::string units;
    for (wchar_t unit : text)
        units += std::to_string(static_cast<long>(unit)) + " ";
    return "[" + units + "]";
}

int lastErrorCode()
{
    // The last '#' stands just behind the size the library may fill, so it must survive the call.
    std::vector<wchar_t> message(VELMO_LAST_ERROR_SIZE + 1, L'#');
    int code = 0;
    VelmoAPILastErrorW(&code, message.data());
    if (message[VELMO_LAST_ERROR_SIZE] != L'#')
        fuzz::fail("the last error's text went beyond its buffer");
    return code;
}

// The inverse of wideText: units in the machine's own byte order, so a seed reads back as the text
// written here.
std::string utf32(const std::wstring& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// Reads a text result into a buffer of size characters and checks the wide protocol.
std::wstring readBack(int (*read)(int, int, VelmoValueW*), int handle, int element, const std::wstring& expected,
                      int size)
{
    // Eight guard characters follow the size told to the library; any of them changed means an
    // overrun.
    std::vector<wchar_t> buffer(static_cast<size_t>(size) + 8, L'#');
    VelmoValueW record = {};
    // Length goes in as the buffer's size and comes back as the size the whole text needs,
    // terminator included: 5 characters read into a buffer of 2 still give 6.
    record.Length = size;
    record.Buffer = buffer.data();
    if (read(handle, element, &record) != 1)
        fuzz::fail("reading back " + describe(expected) + " failed");
    if (record.Length != static_cast<int>(expected.size()) + 1)
        fuzz::fail("reading back " + describe(expected) + " told size " + std::to_string(record.Length));
    for (size_t i = static_cast<size_t>(size); i < buffer.size(); ++i)
        if (buffer[i] != L'#')
            fuzz::fail("reading back " + describe(expected) + " wrote beyond the buffer");
    // With size 0 the buffer holds only '#' and no terminator, so making a string from it would
    // read past its end.
    return size > 0 ? std::wstring(buffer.data()) : std::wstring();
}

// Gives the scalar's retrieval the signature readBack takes; the element number has no use here.
int retrieveScalar(int handle, int, VelmoValueW* value)
{
    return VelmoValueRetrieveW(handle, nullptr, value);
}

int handleOf(const wchar_t* name)
{
    int handle = 0;
    if (VelmoIdentifierHandleCreateW(const_cast<wchar_t*>(name), nullptr, nullptr, 0, &handle) != 1 || handle == 0)
        fuzz::fail("no handle on a known identifier");
    return handle;
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    return {utf32(L"--test-error-code=201"), utf32(L"Z\u00fcrich \u20ac \U0001D11E"),
            utf32(L"\"quoted part\" x"),     utf32(std::wstring(1, static_cast<wchar_t>(0xD800))),
            utf32(L"--test-error-code=abc"), ""};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text = wideText(data, size);
    const bool wellFormed = isUtf32(text);

    std::wstring commandLine = L"\"p\" --as-server " + text;
    int project = 0;
    if (VelmoServerProjectOpenW(&commandLine[0], &project) == 1)
    {
        if (!wellFormed || project == 0)
            fuzz::fail("the command line " + describe(text) + " opened a project");
        // Closed at once, since the plain command line below opens its own project into the same
        // variable.
        VelmoProjectClose(project, 0);
    }
    else
    {
        const int code = lastErrorCode();
        // Malformed text must be told by its own code, even though it also stands where an option
        // would.
        if (wellFormed ? code != badOption : code != malformedText)
            fuzz::fail("the command line " + describe(text) + " was refused with code " + std::to_string(code));
    }

    // The handles below need an open project, whatever became of the fuzzed command line.
    std::wstring plain = L"\"p\" --as-server ";
    if (VelmoServerProjectOpenW(&plain[0], &project) != 1)
        fuzz::fail("the plain command line was refused");

    std::wstring label = text;
    const int t = handleOf(L"T");
    int element = 0;
    int created = 0;
    // The message names what the library did: a refused well-formed text was handled as malformed.
    if (VelmoSetElementNumberW(t, &label[0], 1, &element, &created) != (wellFormed ? 1 : 0))
        fuzz::fail("the label " + describe(text) + " was handled as " + (wellFormed ? "malformed" : "text"));
    if (wellFormed)
    {
        if (readBack(VelmoSetElementToNameW, t, element, text, static_cast<int>(text.size()) + 1) != text)
            fuzz::fail("the label " + describe(text) + " came back otherwise");
        // Half the length is always too small. With 9 characters cut is 4, so 3 and the terminator
        // come back; with 0 or 1 it is 0 and nothing may be written.
        const int cut = static_cast<int>(text.size() / 2);
        if (readBack(VelmoSetElementToNameW, t, element, text, cut) != text.substr(0, cut > 0 ? cut - 1 : 0))
            fuzz::fail("the label " + describe(text) + " came back otherwise when cut");
    }
    else if (lastErrorCode() != malformedText)
        fuzz::fail("the label " + describe(text) + " was refused with another code");

    const int scalar = handleOf(L"StrScalar");
    VelmoValueW value = {};
    // The length counts the terminator, as it does when read back.
    value.Length = static_cast<int>(label.size()) + 1;
    value.Buffer = &label[0];
    if (VelmoValueAssignW(scalar, nullptr, &value) != (wellFormed ? 1 : 0))
        fuzz::fail("the value " + describe(text) + " was handled as " + (wellFormed ? "malformed" : "text"));
    if (wellFormed && readBack(retrieveScalar, scalar, 0, text, static_cast<int>(text.size()) + 1) != text)
        fuzz::fail("the value " + describe(text) + " came back otherwise");

    // Inputs share one process, so none may leave its project open for the next.
    VelmoProjectClose(project, 0);
    return 0;
}
