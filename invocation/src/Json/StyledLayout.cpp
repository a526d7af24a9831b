/*
 * Renders a Value tree as indented text together with its comments, building the result in
 * document_. writeValue recurses through objects and arrays, putting each object member on its own
 * line. An array is first measured by isMultilineArray, which may render the elements into
 * childValues_. writeArrayValue then either joins those texts on one line or writes one element
 * per line. While addChildValues_ is set, scalar and empty-container texts go to childValues_
 * instead of the document.
 */
#include "Json/StyledLayout.h"

#include "Json/Value.h"
#include "Json/ValueConstIterator.h"
#include "Json/ValueToString.h"

namespace Json {

StyledLayout::StyledLayout(int rightMargin, const std::string& indentUnit, bool indentBreaksLineAlways)
    : rightMargin_(rightMargin),
      indentUnit_(indentUnit),
      addChildValues_(false),
      indentBreaksLineAlways_(indentBreaksLineAlways)
{
}

// The returned reference is to the internal buffer, which the next call overwrites.
const std::string& StyledLayout::write(const Value& root)
{
    document_.clear();
    indentString_.clear();
    // An exception during an earlier write could have left this flag set, which would send text to
    // childValues_ instead of the document.
    addChildValues_ = false;
    writeCommentBeforeValue(root);
    writeValue(root);
    writeCommentAfterValueOnSameLine(root);
    document_ += '\n';
    return document_;
}

void StyledLayout::writeValue(const Value& value)
{
    switch (value.type())
    {
    case typeArray:
        writeArrayValue(value);
        break;
    case typeObject:
    {
        if (value.size() == 0)
        {
            pushValue("{}");
            break;
        }
        writeWithIndent("{");
        indent();
        // The end test sits in the middle of the loop so that the last member gets no comma. The
        // empty object was handled above, so the first dereference is valid.
        for (ValueConstIterator it = value.begin(), end = value.end();;)
        {
            const Value& child = *it;
            writeCommentBeforeValue(child);
            writeIndent();
            appendQuotedString(document_, it.memberName());
            document_ += " : ";
            writeValue(child);
            if (++it == end)
            {
                writeCommentAfterValueOnSameLine(child);
                break;
            }
            // The comma must precede the same-line comment, because a // comment would swallow it.
            document_ += ',';
            writeCommentAfterValueOnSameLine(child);
        }
        unindent();
        writeWithIndent("}");
        break;
    }
    default:
        pushScalar(value);
        break;
    }
}

void StyledLayout::writeArrayValue(const Value& value)
{
    unsigned long size = value.size();
    if (size == 0)
    {
        pushValue("[]");
        return;
    }
    if (!isMultilineArray(value))
    {
        document_ += "[ ";
        for (unsigned long index = 0; index < size; ++index)
        {
            if (index > 0)
                document_ += ", ";
            document_ += childValues_[index];
        }
        document_ += " ]";
        return;
    }

    writeWithIndent("[");
    indent();
    // Decided once before the loop, because writing a nested array below refills childValues_. If
    // the texts exist, no element is a non-empty container, so nothing in the loop disturbs them.
    bool hasChildValue = !childValues_.empty();
    for (unsigned long index = 0;;)
    {
        const Value& child = value[index]; // null for a missing element
        writeCommentBeforeValue(child);
        if (hasChildValue)
            writeWithIndent(childValues_[index]);
        else
        {
            writeIndent();
            writeValue(child);
        }
        if (++index == size)
        {
            writeCommentAfterValueOnSameLine(child);
            break;
        }
        document_ += ',';
        writeCommentAfterValueOnSameLine(child);
    }
    unindent();
    writeWithIndent("]");
}

// Decides the layout and, as a side effect, leaves one text per element in childValues_ if it got
// as far as measuring. Otherwise childValues_ is empty, which writeArrayValue relies on.
bool StyledLayout::isMultilineArray(const Value& value)
{
    unsigned long size = value.size();
    // An element takes at least one character plus ", ", so three columns each is a cheap lower
    // estimate. With a margin of 74, 25 elements give 75 and skip the measuring, while 24 give 72
    // and go on.
    bool isMultiLine = size * 3 >= static_cast<unsigned long>(rightMargin_);
    childValues_.clear();
    for (unsigned long index = 0; index < size && !isMultiLine; ++index)
    {
        const Value& child = value[index];
        isMultiLine = (child.type() == typeArray || child.type() == typeObject) && child.size() > 0;
    }
    if (!isMultiLine)
    {
        // Measure the one-line form: "[ ", the texts joined by ", ", " ]".
        childValues_.reserve(size);
        addChildValues_ = true;
        // The brackets with their spaces take 4 and the separators 2 * (size - 1), together 2 *
        // size + 2. For [ 1, 2, 3 ] that is 8, plus 3 for the digits, making 11.
        unsigned long lineLength = 2 * size + 2;
        for (unsigned long index = 0; index < size; ++index)
        {
            // Only scalars and empty containers get here, and each adds exactly one text, so
            // childValues_[index] exists right afterwards.
            writeValue(value[index]);
            lineLength += childValues_[index].length();
        }
        addChildValues_ = false;
        isMultiLine = lineLength >= static_cast<unsigned long>(rightMargin_);
    }
    return isMultiLine;
}

void StyledLayout::pushValue(const std::string& text)
{
    if (addChildValues_)
        childValues_.push_back(text);
    else
        document_ += text;
}

void StyledLayout::pushScalar(const Value& value)
{
    if (addChildValues_)
    {
        childValues_.emplace_back();
        appendScalarText(childValues_.back(), value);
    }
    else
        appendScalarText(document_, value);
}

// Starts a new indented line unless the text ends in a space. After "name : " an opening bracket
// thus stays on the member's line, whereas with indentBreaksLineAlways_ it moves to the next.
void StyledLayout::writeIndent()
{
    if (indentBreaksLineAlways_)
        document_ += '\n';
    else if (!document_.empty())
    {
        char last = document_.back();
        if (last == ' ')
            return; // the line is already indented
        if (last != '\n')
            document_ += '\n'; // a comment may have ended the line
    }
    document_ += indentString_;
}

void StyledLayout::writeWithIndent(const std::string& text)
{
    writeIndent();
    document_ += text;
}

void StyledLayout::indent()
{
    indentString_ += indentUnit_;
}

void StyledLayout::unindent()
{
    // Needs a matching indent() before it, or the subtraction would wrap.
    indentString_.resize(indentString_.size() - indentUnit_.size());
}

void StyledLayout::writeCommentBeforeValue(const Value& value)
{
    if (!value.hasComment(placeBefore))
        return;
    appendComment(value.getComment(placeBefore));
    // Ends the line so that a // comment cannot swallow the value after it.
    document_ += '\n';
}

void StyledLayout::writeCommentAfterValueOnSameLine(const Value& value)
{
    if (value.hasComment(placeSameLine))
    {
        document_ += ' ';
        appendComment(value.getComment(placeSameLine));
    }
    if (value.hasComment(placeAfter))
    {
        document_ += '\n';
        appendComment(value.getComment(placeAfter));
        document_ += '\n';
    }
}

void StyledLayout::appendComment(const std::string& comment)
{
    // "\r\n" and a lone "\r" both become "\n".
    for (size_t index = 0; index < comment.size(); ++index)
    {
        char c = comment[index];
        if (c == '\r')
        {
            if (index + 1 < comment.size() && comment[index + 1] == '\n')
                ++index;
            c = '\n';
        }
        document_ += c;
    }
}

} // namespace Json
