/*
 * Stores texts in a pool and lets each parameter entry carry only the position of its text there.
 * Pool slots are appended and not reused until the whole parameter is emptied, so positions in the
 * entries stay right.
 */
#include "MockVelmo/StringParameter.h"

#include "MockVelmo/TextValue.h"
#include "q7ifc/TextCopy.h"

namespace MockVelmo {

StringParameter::StringParameter(const std::string& name, int dimension) : BaseParameter(name, dimension, StringType, 4)
{
}

void StringParameter::getDefault(q7ifc::Value* value)
{
    q7ifc::copyText(std::string(), value->Length, value->String);
}

void StringParameter::empty(int& error)
{
    // The base goes first: if it throws, the pool that the entries point into is still whole.
    BaseParameter::empty(error);
    m_Pool.clear();
}

bool StringParameter::isDefault(q7ifc::Value* value)
{
    return textOf(*value).empty();
}

void StringParameter::cpyValue(q7ifc::Value* target, q7ifc::Value& source)
{
    q7ifc::copyText(m_Pool[source.Int], target->Length, target->String);
}

q7ifc::Value StringParameter::storedForm(q7ifc::Value& value, bool, int*)
{
    m_Pool.push_back(textOf(value));
    q7ifc::Value stored = {};
    // The new text is the last one: as the fourth text in the pool it gets index 3.
    stored.Int = static_cast<int>(m_Pool.size()) - 1;
    return stored;
}

void StringParameter::deleteValue(int index)
{
    // The pool slot stays (later values refer to it by position); only its text goes.
    std::string().swap(m_Pool[m_Entries[index].value.Int]);
}

q7ifc::Value StringParameter::exportValue(int index)
{
    std::string& text = m_Pool[m_Entries[index].value.Int];
    q7ifc::Value value = {};
    value.Length = static_cast<int>(text.size()) + 1;
    // Points into the pool without copying, so the value must be used before the pool or this text
    // changes.
    value.String = &text[0];
    return value;
}

} // namespace MockVelmo
