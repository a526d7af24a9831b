#include "velmo3/Engine.h"

#include "velmo3/EngineOptions.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

namespace velmo3 {

namespace {

// The model's records have the engine's layout, so numbers and handles pass unchanged.
static_assert(sizeof(VelmoValueW) == sizeof(q7ifc::Value), "the wide record has the model's size");
static_assert(offsetof(VelmoValueW, Length) == offsetof(q7ifc::Value, Length) &&
                  offsetof(VelmoValueW, Int) == offsetof(q7ifc::Value, Int) &&
                  offsetof(VelmoValueW, Double) == offsetof(q7ifc::Value, Double) &&
                  offsetof(VelmoValueW, Buffer) == offsetof(q7ifc::Value, String),
              "the wide record overlays the model's record");

q7ifc::Value* modelValues(VelmoValueW* values)
{
    return reinterpret_cast<q7ifc::Value*>(values);
}

// The first narrow buffer for a wide result of wideLength characters: room for the UTF-8 form of
// the text that fits (4 bytes a character at most), bounded so that a caller's large Length costs
// no memory; a longer text is read again at the size the model reports.
std::size_t firstNarrowSize(int wideLength)
{
    const long long wanted = 4LL * std::max(wideLength, 0);
    return static_cast<std::size_t>(std::min<long long>(std::max<long long>(wanted, 64), 1024));
}

// A narrow text result record with its buffer (the record points into it, so it never moves).
template <class Record>
struct NarrowResult
{
    explicit NarrowResult(std::size_t size) : record() { reset(size); }
    NarrowResult(const NarrowResult&) = delete;
    NarrowResult& operator=(const NarrowResult&) = delete;

    void reset(std::size_t size)
    {
        buffer.assign(size, '\0');
        record.Length = static_cast<int>(size);
        record.String = &buffer[0];
    }
    // The model reported a text longer than the buffer.
    bool cut() const { return record.Length > static_cast<int>(buffer.size()); }
    // The model's text: Length - 1 bytes, ending early at a zero byte.
    std::string text() const
    {
        const std::size_t length = std::min<std::size_t>(std::max(record.Length - 1, 0), buffer.size());
        return std::string(buffer.data(), strnlen(buffer.data(), length));
    }

    std::string buffer;
    Record record;
};

const int stringType = 32;

} // namespace

Engine& Engine::instance()
{
    static Engine engine;
    return engine;
}

Engine::Engine() : m_LastErrorCode(0), m_TestErrorCode(0)
{
    m_Text.open("UTF8", 1.0);
}

Engine::~Engine()
{
    // The model refuses to be destroyed with a project open, and nothing may throw out of an
    // unload.
    try
    {
        m_Model.ProjectClose(Model::ProjectHandle, q7ifc::False);
    }
    catch (...)
    {
    }
}

void Engine::fail(int code, const std::string& text)
{
    m_LastErrorCode = m_TestErrorCode != 0 ? m_TestErrorCode : code;
    m_LastErrorText = text;
}

bool Engine::holdsText(int handle)
{
    int type = 0;
    return m_Model.AttributeType(handle, &type) == 1 && type == stringType;
}

std::string Engine::toNarrow(const wchar_t* text, std::size_t length)
{
    std::string narrow;
    try
    {
        m_Text.encodeTo(text, length, narrow);
    }
    catch (const std::runtime_error&)
    {
        throw EngineFailure(EngineFailure::MalformedText, "malformed character");
    }
    return narrow;
}

void Engine::putText(const std::string& text, VelmoValueW* wide)
{
    std::wstring converted;
    try
    {
        m_Text.decodeFrom(text.data(), text.size(), converted);
    }
    catch (const std::runtime_error&)
    {
        throw EngineFailure(EngineFailure::MalformedText, "malformed character");
    }
    if (wide->Buffer && wide->Length > 0)
    {
        const std::size_t copied = std::min(converted.size(), static_cast<std::size_t>(wide->Length) - 1);
        std::char_traits<wchar_t>::copy(wide->Buffer, converted.data(), copied);
        wide->Buffer[copied] = L'\0';
    }
    wide->Length = static_cast<int>(std::min<std::size_t>(converted.size() + 1, INT_MAX));
}

template <class Record, class Read, class Reread>
int Engine::readText(VelmoValueW* wide, Read&& read, Reread&& reread)
{
    NarrowResult<Record> narrow(firstNarrowSize(wide->Length));
    int result = read(narrow.record);
    if (result && narrow.cut())
    {
        narrow.reset(static_cast<std::size_t>(narrow.record.Length));
        result = reread(narrow.record);
    }
    if (result)
        putText(narrow.text(), wide);
    return result;
}

// --- The seven value functions ---

int Engine::attributeDefault(int handle, VelmoValueW* value)
{
    if (!holdsText(handle))
        return call(&Model::AttributeDefaultN, handle, modelValues(value));
    auto read = [&](q7ifc::Value& record) { return call(&Model::AttributeDefaultS, handle, &record); };
    return readText<q7ifc::Value>(value, read, read);
}

int Engine::readValue(int handle, int* tuple, VelmoValueW* value, ValueRead numeric, ValueRead text)
{
    if (!holdsText(handle))
        return call(numeric, handle, tuple, modelValues(value));
    // Searches and nexts move the handle's position and leave the tuple they delivered, so a text
    // that did not fit is read again at that tuple.
    return readText<q7ifc::Value>(
        value, [&](q7ifc::Value& record) { return call(text, handle, tuple, &record); },
        [&](q7ifc::Value& record) { return call(&Model::ValueRetrieveS, handle, tuple, &record); });
}

int Engine::valueSearch(int handle, int* tuple, VelmoValueW* value)
{
    return readValue(handle, tuple, value, &Model::ValueSearchN, &Model::ValueSearchS);
}

int Engine::valueNext(int handle, int* tuple, VelmoValueW* value)
{
    return readValue(handle, tuple, value, &Model::ValueNextN, &Model::ValueNextS);
}

int Engine::valueNextMulti(int handle, int* count, int* tuples, VelmoValueW* values)
{
    if (!holdsText(handle))
        return call(&Model::ValueNextMultiN, handle, count, tuples, modelValues(values));
    const int wanted = count ? std::max(*count, 0) : 0;
    std::deque<NarrowResult<q7ifc::Value>> narrow;
    std::vector<q7ifc::Value> records;
    records.reserve(wanted);
    for (int i = 0; i < wanted; ++i)
    {
        narrow.emplace_back(firstNarrowSize(values[i].Length));
        records.push_back(narrow.back().record);
    }
    if (!call(&Model::ValueNextMultiS, handle, count, tuples, wanted > 0 ? records.data() : nullptr))
        return 0;
    int fullDimension = 0;
    int slicedDimension = 0;
    if (!call(&Model::AttributeDimension, handle, &fullDimension, &slicedDimension))
        return 0;
    const int delivered = std::min(*count, wanted);
    for (int j = 0; j < delivered; ++j)
    {
        NarrowResult<q7ifc::Value>& result = narrow[j];
        result.record.Length = records[j].Length;
        // The position has moved on: a text that did not fit is read at its tuple.
        if (result.cut())
        {
            result.reset(static_cast<std::size_t>(result.record.Length));
            if (!call(&Model::ValueRetrieveS, handle, tuples + j * slicedDimension, &result.record))
                return 0;
        }
        putText(result.text(), &values[j]);
    }
    return 1;
}

int Engine::valueRetrieve(int handle, int* tuple, VelmoValueW* value)
{
    return readValue(handle, tuple, value, &Model::ValueRetrieveN, &Model::ValueRetrieveS);
}

int Engine::valueAssignMulti(int handle, int count, int* tuples, VelmoValueW* values)
{
    if (!holdsText(handle))
        return call(&Model::ValueAssignMultiN, handle, count, tuples, modelValues(values));
    // Every text is converted before the model sees any, so a malformed one changes nothing.
    const int given = values ? std::max(count, 0) : 0;
    std::vector<std::string> texts;
    texts.reserve(given);
    for (int i = 0; i < given; ++i)
    {
        const VelmoValueW& value = values[i];
        if (value.Buffer && value.Length > 1)
            texts.push_back(toNarrow(value.Buffer, wcsnlen(value.Buffer, static_cast<std::size_t>(value.Length) - 1)));
        else
            texts.emplace_back();
    }
    std::vector<q7ifc::Value> records(given);
    for (int i = 0; i < given; ++i)
    {
        records[i].Length = static_cast<int>(texts[i].size()) + 1;
        records[i].String = &texts[i][0];
    }
    return call(&Model::ValueAssignMultiS, handle, count, tuples, given > 0 ? records.data() : nullptr);
}

int Engine::procedureRun(int handle, int* argumentTypes, VelmoValueW* arguments, int* result)
{
    return call(&Model::ProcedureRun, handle, argumentTypes, modelValues(arguments), result);
}

// --- Text ---

int Engine::attributeName(int handle, VelmoValueW* name)
{
    auto read = [&](q7ifc::StringRecord& record) { return call(&Model::AttributeName, handle, &record); };
    return readText<q7ifc::StringRecord>(name, read, read);
}

int Engine::setElementToName(int handle, int element, VelmoValueW* label)
{
    auto read = [&](q7ifc::StringRecord& record) { return call(&Model::SetElementToName, handle, element, &record); };
    return readText<q7ifc::StringRecord>(label, read, read);
}

int Engine::procedureHandleCreate(wchar_t* name, int* handle, int* argumentCount, int* argumentTypes)
{
    return withText(name, [&](char* narrowName) {
        // The model writes one type per argument; its procedures are fixed and few, and a buffer
        // this large holds them all, so no procedure of it can write past the caller's array.
        std::vector<int> types(4 * VELMO_MAX_PROCEDURE_ARGUMENTS);
        int created = 0;
        int count = 0;
        if (!call(&Model::ProcedureHandleCreate, narrowName, &created, &count, types.data()))
            return 0;
        if (count > VELMO_MAX_PROCEDURE_ARGUMENTS)
        {
            m_Model.ProcedureHandleDelete(created);
            throw EngineFailure(EngineFailure::TooManyArguments, "procedure has more than " +
                                                                     std::to_string(VELMO_MAX_PROCEDURE_ARGUMENTS) +
                                                                     " arguments");
        }
        *handle = created;
        *argumentCount = count;
        if (argumentTypes)
            std::copy(types.begin(), types.begin() + std::max(count, 0), argumentTypes);
        return 1;
    });
}

// --- Last error and project ---

int Engine::lastError(int* code, wchar_t* text)
{
    if (code)
        *code = m_LastErrorCode;
    if (text)
    {
        std::wstring wide;
        try
        {
            m_Text.decodeFrom(m_LastErrorText.data(), m_LastErrorText.size(), wide);
        }
        catch (const std::runtime_error&)
        {
            wide = L"malformed character";
        }
        const std::size_t length = std::min<std::size_t>(wide.size(), VELMO_LAST_ERROR_SIZE - 1);
        std::char_traits<wchar_t>::copy(text, wide.data(), length);
        text[length] = L'\0';
    }
    m_LastErrorCode = 202;
    return 1;
}

int Engine::projectOpen(wchar_t* commandLine, int* projectHandle, bool asServer)
{
    return withText(commandLine, [&](char* narrowLine) {
        const EngineOptions options = EngineOptions::parse(narrowLine ? narrowLine : "");
        int opened = 0;
        if (!call(asServer ? &Model::ServerProjectOpen : &Model::ProjectOpen, narrowLine, &opened))
            return 0;
        // The model counts identifier handles from 0, and 0 means "no call domain": the first
        // entry of the new project's handle table is taken here and emptied, so it is never handed
        // out and never valid.
        char firstName[] = "S";
        int first = -1;
        if (m_Model.IdentifierHandleCreate(firstName, nullptr, nullptr, 0, &first) == 1)
            m_Model.IdentifierHandleDelete(first);
        m_TestErrorCode = options.testErrorCode;
        *projectHandle = opened;
        return 1;
    });
}

int Engine::projectClose(int projectHandle, int flag)
{
    const int result = call(&Model::ProjectClose, projectHandle, flag);
    if (result)
        m_TestErrorCode = 0;
    return result;
}

} // namespace velmo3
