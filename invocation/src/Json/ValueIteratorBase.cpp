#include "Json/ValueIteratorBase.h"

namespace Json {

ValueIteratorBase::difference_type ValueIteratorBase::operator-(const ValueIteratorBase& other) const
{
    if (isNull_ || other.isNull_)
        return 0;
    difference_type distance = 0;
    for (auto it = other.current_; it != current_; ++it)
        ++distance;
    return distance;
}

Value ValueIteratorBase::key() const
{
    const Value::CZString& key = current_->first;
    if (!key.c_str())
        return Value(key.index());
    if (key.isStaticString())
        return Value(StaticString(key.c_str()));
    return Value(key.c_str());
}

} // namespace Json
