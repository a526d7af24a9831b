// Labels made by arithmetic: prefix, number, suffix.
#pragma once

#include "MockVelmo/ElementSpace.h"

namespace MockVelmo {

// With first value f, last value l and step s: (l - f + 1) / s elements; element n (from 2) is
// labelled prefix + ((n - 2) * s + f) + suffix. It cannot add labels.
class ElementSpaceRange : public ElementSpace
{
public:
    ElementSpaceRange(const std::string& prefix, int first, int last, int step, const std::string& suffix);

    std::string getlabel(int element, int& error, int& length) override;
    int addLabel(const char* label) override;
    bool existsElnr(int element) override;
    int obtainLabel(const char* label) override;

private:
    std::string m_Prefix;
    std::string m_Suffix;
    int m_First;
    int m_Step;
    int m_Count;
};

} // namespace MockVelmo
