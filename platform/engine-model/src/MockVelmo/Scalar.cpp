/*
 * Holds a single value whose presence is told by the cardinality alone: while it is 0, reads give
 * the default and whatever is still stored is ignored. Writes through the data interface check
 * that the scalar is writable and raise the version, while the fill setters only store. Iterating
 * and searching have no meaning here and fail.
 */
#include "MockVelmo/Scalar.h"

#include "MockVelmo/Failure.h"
#include "MockVelmo/Set.h"
#include "MockVelmo/TextValue.h"
#include "q7ifc/TextCopy.h"

namespace MockVelmo {

Scalar::Scalar(const std::string& name, int type, int storage, Data* range)
    : Data(name, 0, type, storage), m_Value(), m_Card(0), m_Range(range)
{
}

int Scalar::getCard(bool)
{
    return m_Card;
}

void Scalar::getDefault(q7ifc::Value* value)
{
    if (m_Type == StringType)
        q7ifc::copyText(std::string(), value->Length, value->String);
    else
        value->Double = 0.0;
}

void Scalar::retrieve(int*, q7ifc::Value* value, bool, int&)
{
    if (m_Card == 0)
        getDefault(value);
    else if (m_Type == StringType)
        q7ifc::copyText(m_Text, value->Length, value->String);
    else
        value->Double = m_Value.Double; // the whole number, whatever its form
}

void Scalar::valuesAssign(int count, int*, q7ifc::Value* values, bool, int& error)
{
    checkWritable(error);
    if (count >= 1)
    {
        const q7ifc::Value& value = values[0];
        if (m_Type == StringType)
        {
            m_Text = textOf(value);
            m_Card = m_Text.empty() ? 0 : 1;
        }
        else if (isDouble())
        {
            m_Value.Double = value.Double;
            m_Card = value.Double != 0.0 ? 1 : 0;
        }
        else
        {
            // Clears the bytes that Int does not cover, because retrieve copies the whole Double
            // even for an integer.
            m_Value.Double = 0.0;
            m_Value.Int = value.Int;
            m_Card = value.Int != 0 ? 1 : 0;
        }
    }
    raiseVersion();
}

void Scalar::next(int& position, int*, int*, q7ifc::Value*, bool, int& error)
{
    checkPosition(position, error);
    fail(error, 182, "Do not call next on a scalar!");
}

void Scalar::search(int&, int*, q7ifc::Value*, bool, int& error)
{
    fail(error, 121, "Do not call search on a scalar!");
}

void Scalar::empty(int& error)
{
    checkWritable(error);
    // Dropping the cardinality is enough, as the getters and retrieve look at it before the stored
    // value or text.
    m_Card = 0;
    raiseVersion();
}

int Scalar::copyData(Data* source)
{
    auto* other = dynamic_cast<Scalar*>(source);
    if (!other)
        return 1;
    // The value is converted to this scalar's form first: a double 2.7 copied into an integer
    // scalar is cut to 2. A source that is not a scalar is refused with 1.
    q7ifc::Value value = {};
    std::string text;
    if (m_Type == StringType)
    {
        text = other->getText();
        // Length counts the closing zero, so "abc" gives 4. The local text must outlive the
        // assignment, since the value only points into it.
        value.Length = static_cast<int>(text.size()) + 1;
        value.String = &text[0];
    }
    else if (isDouble())
        value.Double = other->isDouble() ? other->getDouble() : other->getInt();
    else
        value.Int = other->isDouble() ? static_cast<int>(other->getDouble()) : other->getInt();
    int error = 0;
    valuesAssign(1, nullptr, &value, false, error);
    return 0;
}

Data* Scalar::getRange()
{
    return m_Type == ElementType ? m_Range : nullptr;
}

void Scalar::fillDouble(double value)
{
    m_Value.Double = value;
    m_Card = value != 0.0 ? 1 : 0;
}

void Scalar::fillInt(int value)
{
    m_Value.Double = 0.0;
    m_Value.Int = value;
    m_Card = value != 0 ? 1 : 0;
}

} // namespace MockVelmo
