// The labels of a root set's elements.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace MockVelmo {

// A list of labels: the label at list position k (from 0) names element number k + 2.
class ElementSpace
{
public:
    ElementSpace();
    explicit ElementSpace(const std::vector<std::string>& labels);
    virtual ~ElementSpace();

    // The label of the element, with its length + 1 in length; fails with 134 "element not in set"
    // for a number the space does not have.
    virtual std::string getlabel(int element, int& error, int& length);
    // Appends the label and returns its new element number (0 when the space cannot add labels).
    virtual int addLabel(const char* label);
    virtual bool existsElnr(int element);
    // The number of an existing label (exact comparison, first match), else addLabel.
    virtual int obtainLabel(const char* label);

private:
    std::vector<std::string> m_Labels;
    // Each label's first element number: a client adding a hundred thousand labels would
    // otherwise cost a scan of the whole list per label.
    std::unordered_map<std::string, int> m_Numbers;
};

} // namespace MockVelmo
