// Helpers for the suites that drive the in-memory engine directly.
#pragma once

#include "MockVelmo/VelmoInterface.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>
#include <utility>
#include <vector>

namespace mocktest {

// Owns a mock engine with the test project open; every helper asserts the call it makes.
class OpenEngine
{
public:
    explicit OpenEngine(const MockVelmo::TestProj::HandleSpaces& spaces = MockVelmo::TestProj::HandleSpaces())
    {
        engine.useHandleSpaces(spaces);
        char commandLine[] = "--as-server";
        int project = 0;
        CPPUNIT_ASSERT_EQUAL(1, engine.ServerProjectOpen(commandLine, &project));
        CPPUNIT_ASSERT_EQUAL(42, project);
    }

    ~OpenEngine() { engine.ProjectClose(42, q7ifc::False); }

    int handle(const std::string& name, int flags = 0)
    {
        int created = -1;
        CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 1,
                                     engine.IdentifierHandleCreate(writable(name), nullptr, nullptr, flags, &created));
        return created;
    }

    int procedure(const std::string& name)
    {
        int created = -1;
        int count = -1;
        int types[256];
        CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 1, engine.ProcedureHandleCreate(writable(name), &created, &count, types));
        return created;
    }

    int card(int handle)
    {
        int value = -1;
        CPPUNIT_ASSERT_EQUAL(1, engine.ValueCard(handle, &value));
        return value;
    }

    int version(int handle)
    {
        int value = -1;
        CPPUNIT_ASSERT_EQUAL(1, engine.IdentifierDataVersion(handle, &value));
        return value;
    }

    // The label of an element, read with a buffer large enough.
    std::string label(int handle, int element)
    {
        char buffer[256];
        q7ifc::StringRecord record = {sizeof buffer, buffer};
        CPPUNIT_ASSERT_EQUAL(1, engine.SetElementToName(handle, element, &record));
        return std::string(buffer, record.Length - 1);
    }

    // The elements or tuples of a handle, read from its start in one block.
    std::vector<int> tuples(int handle, int dimension)
    {
        int count = card(handle);
        std::vector<int> read(count * dimension + 1);
        std::vector<q7ifc::Value> values(count + 1);
        CPPUNIT_ASSERT_EQUAL(1, engine.ValueResetHandle(handle));
        CPPUNIT_ASSERT_EQUAL(1, engine.ValueNextMultiN(handle, &count, read.data(), values.data()));
        read.resize(count * dimension);
        return read;
    }

    // Code and text of the last failure.
    std::pair<int, std::string> lastError()
    {
        int code = -1;
        char text[4096] = "";
        CPPUNIT_ASSERT_EQUAL(1, engine.APILastError(&code, text));
        return {code, text};
    }

    // Runs a procedure whose arguments are the identifiers of the given names; its engine result.
    int run(const std::string& name, const std::vector<std::string>& arguments, int* result = nullptr)
    {
        const int procedureHandle = procedure(name);
        std::vector<int> types(arguments.size(), 0);
        std::vector<q7ifc::Value> values(arguments.size());
        for (std::size_t i = 0; i < arguments.size(); ++i)
            values[i].Int = handle(arguments[i]);
        int returned = -1;
        const int outcome = engine.ProcedureRun(procedureHandle, arguments.empty() ? nullptr : types.data(),
                                                arguments.empty() ? nullptr : values.data(), &returned);
        if (result)
            *result = returned;
        return outcome;
    }

    static char* writable(const std::string& text)
    {
        static std::string copy;
        copy = text;
        return &copy[0];
    }

    MockVelmo::VelmoInterface engine;
};

} // namespace mocktest
