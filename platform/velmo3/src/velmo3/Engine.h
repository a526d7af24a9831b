// The engine behind the C functions of libvelmo3.
#pragma once

#include "velmo3/EngineFailure.h"
#include "velmo3/VelmoAPI.h"

#include "Common/UCSTransformer.h"
#include "MockVelmo/VelmoInterface.h"
#include "q7ifc/TextCopy.h"

#include <string>
#include <type_traits>
#include <utility>

namespace velmo3 {

// Serves the model of the in-memory engine (MockVelmo::VelmoInterface with its test project) with
// the engine library's conventions: wide text converted to and from the model's UTF-8 at this
// border, no handle 0, the engine options of the project command line, and one last error that
// covers the model's failures and the engine's own (EngineFailure).
//
// One per process (instance); not thread-safe: callers serialise every call (VelmoAPI.h). Each
// operation returns 1 or 0 as the C function does and may throw; run turns a throw into the last
// error and 0.
class Engine
{
public:
    typedef MockVelmo::VelmoInterface Model;

    // The engine of the process, created on the first call; destroyed when the library is
    // unloaded or the process ends, closing a project left open.
    static Engine& instance();

    // Runs operation(instance()) and returns its result; any throw becomes the last error (an
    // EngineFailure its code and text, anything else EngineFailure::Unexpected) and result 0.
    template <class Operation>
    static int run(Operation&& operation);

    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Calls a model operation; after a failure takes the model's last error as its own. An
    // operation the model does not serve fails with EngineFailure::NotSupported.
    template <class Member, class... Arguments>
    int call(Member operation, Arguments&&... arguments);

    // The seven value functions: records hold text for identifiers of strings, else numbers.
    int attributeDefault(int handle, VelmoValueW* value);
    int valueSearch(int handle, int* tuple, VelmoValueW* value);
    int valueNext(int handle, int* tuple, VelmoValueW* value);
    int valueNextMulti(int handle, int* count, int* tuples, VelmoValueW* values);
    int valueRetrieve(int handle, int* tuple, VelmoValueW* value);
    int valueAssignMulti(int handle, int count, int* tuples, VelmoValueW* values);
    int procedureRun(int handle, int* argumentTypes, VelmoValueW* arguments, int* result);

    // Text results by the wide protocol of VelmoAPI.h.
    int attributeName(int handle, VelmoValueW* name);
    int setElementToName(int handle, int element, VelmoValueW* label);

    // Calls operation with the UTF-8 form of text (null stays null) in place of the wide text.
    // Malformed wide text fails with EngineFailure::MalformedText and calls nothing.
    template <class Operation>
    int withText(const wchar_t* text, Operation&& operation);

    // At most VELMO_MAX_PROCEDURE_ARGUMENTS types are written; a procedure with more is refused.
    int procedureHandleCreate(wchar_t* name, int* handle, int* argumentCount, int* argumentTypes);

    // Writes the code and at most VELMO_LAST_ERROR_SIZE - 1 characters of the text with a
    // terminator; afterwards the code reads 202 (the text stays), as the model's engine does.
    int lastError(int* code, wchar_t* text);

    // Opens the test project under any name with the command line's engine options; the project
    // handle is not 0 and neither is any identifier handle handed out while it is open.
    int projectOpen(wchar_t* commandLine, int* projectHandle, bool asServer);
    int projectClose(int projectHandle, int flag);

    // Makes code and text the last error (the test option's code instead when one is set).
    void fail(int code, const std::string& text);

private:
    Engine();

    // Whether the handle's identifier holds strings; false for any handle the model refuses (the
    // numeric form then reports the model's failure).
    bool holdsText(int handle);
    // A text result read from the model into a narrow record of record type Record, then written
    // into the wide record by the wide protocol. read(record) fills the record; when the text did
    // not fit, reread(record) runs with a buffer of the size the model reported.
    template <class Record, class Read, class Reread>
    int readText(VelmoValueW* wide, Read&& read, Reread&& reread);
    // A read of one value at (or from) tuple: numeric with the first operation, text with the
    // second.
    typedef int (Model::*ValueRead)(int handle, int* tuple, q7ifc::Value* value);
    int readValue(int handle, int* tuple, VelmoValueW* value, ValueRead numeric, ValueRead text);
    // Writes text into a wide result record by the wide protocol.
    void putText(const std::string& text, VelmoValueW* wide);
    std::string toNarrow(const wchar_t* text, std::size_t length);

    Model m_Model;
    Common::UCSTransformer m_Text;
    int m_LastErrorCode;
    std::string m_LastErrorText;
    int m_TestErrorCode; // from the open project's command line; 0 when not set
};

namespace detail {

// The class a member function pointer names: the model's own class for an operation the model
// overrides, its do-nothing base for one it leaves failing.
template <class Class, class Result, class... Parameters>
Class* memberClass(Result (Class::*)(Parameters...));

} // namespace detail

template <class Operation>
int Engine::run(Operation&& operation)
{
    Engine* engine = nullptr;
    try
    {
        engine = &instance();
        return operation(*engine);
    }
    catch (const EngineFailure& failure)
    {
        if (engine)
            engine->fail(failure.code(), failure.what());
    }
    catch (const std::exception& failure)
    {
        if (engine)
            engine->fail(EngineFailure::Unexpected, failure.what());
    }
    catch (...)
    {
        if (engine)
            engine->fail(EngineFailure::Unexpected, "unexpected failure");
    }
    return 0;
}

template <class Member, class... Arguments>
int Engine::call(Member operation, Arguments&&... arguments)
{
    typedef std::remove_pointer_t<decltype(detail::memberClass(operation))> Owner;
    if (!std::is_same<Owner, Model>::value)
        throw EngineFailure(EngineFailure::NotSupported, "operation not supported by this engine");
    const int result = (m_Model.*operation)(std::forward<Arguments>(arguments)...);
    if (result == 0)
    {
        int code = 0;
        char text[q7ifc::LastErrorBufferSize];
        m_Model.APILastError(&code, text);
        fail(code != 0 ? code : EngineFailure::WithoutCode, text);
    }
    return result;
}

template <class Operation>
int Engine::withText(const wchar_t* text, Operation&& operation)
{
    if (!text)
        return operation(static_cast<char*>(nullptr));
    std::string narrow = toNarrow(text, std::char_traits<wchar_t>::length(text));
    return operation(&narrow[0]);
}

} // namespace velmo3
