/*
 * Turns the map key at the iterator's position into a Value, an index or a string.
 */
#include "Json/ValueIteratorBase.h"

namespace Json {

Value ValueIteratorBase::key() const
{
    const Value::CZString& key = current_->key;
    if (!key.c_str())
        return Value(key.index());
    if (key.isStaticString())
        return Value(StaticString(key.c_str()));
    return Value(key.c_str());
}

} // namespace Json
