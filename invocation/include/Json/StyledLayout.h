#pragma once

#include <string>
#include <vector>

namespace Json {

class Value;

// The indented layout of StyledWriter and StyledStreamWriter: objects one
// member per line, arrays on one line when short and flat, comments kept.
// Used by one thread at a time.
class StyledLayout
{
public:
    // The column both styled writers wrap at.
    static constexpr int standardRightMargin = 74;

    // indentBreaksLineAlways: an indent always starts a new line (for a stream,
    // which cannot be looked at), instead of only when the line is not yet indented.
    StyledLayout(int rightMargin, const std::string& indentUnit, bool indentBreaksLineAlways);

    // The text of root with its comments, ended by a line feed. The reference
    // stays valid until the next write.
    const std::string& write(const Value& root);

private:
    void writeValue(const Value& value);
    void writeArrayValue(const Value& value);
    bool isMultilineArray(const Value& value);
    void pushValue(const std::string& text);
    void pushScalar(const Value& value);
    void writeIndent();
    void writeWithIndent(const std::string& text);
    void indent();
    void unindent();
    void writeCommentBeforeValue(const Value& value);
    void writeCommentAfterValueOnSameLine(const Value& value);
    void appendComment(const std::string& comment);

    std::vector<std::string> childValues_; // texts of a short array's elements
    std::string document_;
    std::string indentString_;
    int rightMargin_;
    std::string indentUnit_;
    bool addChildValues_; // texts are being collected into childValues_
    bool indentBreaksLineAlways_;
};

} // namespace Json
