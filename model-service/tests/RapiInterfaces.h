// Every interface of the remote model protocol with its recording servant and its number of
// methods, and the walk over one interface's methods, for the tests that call all of them.
#pragma once

#include "RAPI/rapiRecorder.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>

namespace rapitest {

// Calls every method of Interface, by id from 0 until the samples know no more, directly on one
// recorder and through a stub; asserts equal answers, then runs check(where, id) for what the
// recorders saw. Returns the number of methods.
template <typename Interface, typename Recorder, typename Check>
int callEveryMethod(Recorder& direct, Interface& stub, Check&& check)
{
    // Bounds the walk; the largest interface has 21 methods.
    const int maxMethods = 64;
    int id = 0;
    for (; id < maxMethods; ++id)
    {
        const std::string expected = callSample(static_cast<Interface&>(direct), id);
        if (expected == "?")
            break;
        const std::string where = std::string(direct.getActivateLogName()) + " method " + std::to_string(id);
        CPPUNIT_ASSERT_EQUAL_MESSAGE(where, expected, callSample(stub, id));
        check(where, id);
    }
    return id;
}

// Calls visit.template check<Interface, Recorder>(methods) once per interface, in declaration
// order.
template <typename Visitor>
void forEveryInterface(Visitor&& visit)
{
    visit.template check<RAPI::IServer, RAPI::ServerRecorder>(3);
    visit.template check<RAPI::ISession, RAPI::SessionRecorder>(9);
    visit.template check<RAPI::ISessionCallback, RAPI::SessionCallbackRecorder>(4);
    visit.template check<RAPI::IElementSpace, RAPI::ElementSpaceRecorder>(4);
    visit.template check<RAPI::IElementSpaceCallBack, RAPI::ElementSpaceCallBackRecorder>(4);
    visit.template check<RAPI::IProcedure, RAPI::ProcedureRecorder>(7);
    visit.template check<RAPI::IProcedureCallBack, RAPI::ProcedureCallBackRecorder>(4);
    visit.template check<RAPI::IData, RAPI::DataRecorder>(21);
    visit.template check<RAPI::IDataCallBack, RAPI::DataCallBackRecorder>(4);
    visit.template check<RAPI::IIterator, RAPI::IteratorRecorder>(6);
    visit.template check<RAPI::IIteratorCallBack, RAPI::IteratorCallBackRecorder>(6);
}

} // namespace rapitest
