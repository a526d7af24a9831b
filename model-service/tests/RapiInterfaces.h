// Every interface of the remote model protocol with its recording servant and its number of
// methods, for the tests that walk all of them.
#pragma once

#include "RAPI/rapiRecorder.h"

namespace rapitest {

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
