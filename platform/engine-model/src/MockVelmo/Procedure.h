// A test procedure of the mock model.
#pragma once

#include "q7ifc/IVelmo.h"

#include <string>

namespace MockVelmo {

class Data;
class TestProj;

// Runs on the thread that calls ProcedureRun, under the caller's engine lock. A failure throws
// std::runtime_error with the engine error code in the error argument.
class Procedure
{
public:
    Procedure(const std::string& name, TestProj* project);
    virtual ~Procedure();
    Procedure(const Procedure&) = delete;
    Procedure& operator=(const Procedure&) = delete;

    // The number of arguments and one type word per argument (types may be null when none).
    virtual void getProcedureArgs(int* count, int* types) = 0;
    // Runs the procedure with the identifiers passed for its arguments (getnArg of them); its
    // return value.
    virtual int Execute(q7ifc::IVelmo::InterruptCallback callback, int& error, Data** arguments) = 0;
    // The declared identifier of an argument, null for a position the procedure does not have.
    virtual Data* getArg(int index) = 0;
    virtual int getnArg() = 0;

    const std::string& getName() const { return m_Name; }

protected:
    std::string m_Name;
    TestProj* m_Project;
};

// A procedure without arguments.
class BaseProcZeroArgs : public Procedure
{
public:
    using Procedure::Procedure;

    void getProcedureArgs(int* count, int* types) override;
    Data* getArg(int index) override;
    int getnArg() override;
};

} // namespace MockVelmo
