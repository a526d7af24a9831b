/*
 * Parses JSON text into a Value by recursive descent and keeps comments if asked. parse resets the
 * state and calls readValue, which takes one token and either decodes a scalar or descends into
 * readObject or readArray. Those gather their entries in a scratch list for their depth, and
 * finishContainer then hands the entries to the Value. Failures travel up as false, with the
 * details in errors_, while each enclosing container skips ahead to a closing token. Tokens and
 * error positions are pointers into the text, so it must outlive any query about errors.
 */
#include "Json/Reader.h"

#include "Json/ObjectValues.h"

#include <cstring>
#include <istream>
#include <stdexcept>

namespace Json {

namespace {

const char nestingTooDeep[] = "Syntax error: arrays and objects nest deeper than 512 levels.";

// An empty or reversed range counts as having no line break.
bool containsNewLine(Reader::Location begin, Reader::Location end)
{
    for (; begin < end; ++begin)
        if (*begin == '\n' || *begin == '\r')
            return true;
    return false;
}

} // namespace

Reader::Reader() = default;

Reader::Reader(const Features& features) : features_(features) {}

bool Reader::parse(const std::string& document, Value& root, bool collectComments)
{
    // The copy lets error positions be worked out after parse returns, even if the caller's string
    // is gone by then.
    document_ = document;
    return parse(document_.data(), document_.data() + document_.size(), root, collectComments);
}

bool Reader::parse(std::istream& is, Value& root, bool collectComments)
{
    document_.clear();
    // Reads up to the first 0xFF byte or the end of the stream. That byte cannot occur in UTF-8,
    // so it serves as a delimiter that lets getline take line breaks as ordinary text.
    std::getline(is, document_, static_cast<char>(0xFF));
    return parse(document_.data(), document_.data() + document_.size(), root, collectComments);
}

// Clears what an earlier run left behind, so one Reader can parse several documents. The buffer is
// not copied here and has to stay valid while error positions are still wanted.
bool Reader::parse(const char* beginDoc, const char* endDoc, Value& root, bool collectComments)
{
    begin_ = beginDoc;
    end_ = endDoc;
    tokenizer_.reset(beginDoc, endDoc);
    collectComments_ = collectComments && features_.allowComments_;
    lastValueEnd_ = nullptr;
    lastValue_ = nullptr;
    lastContainer_ = nullptr;
    commentsBefore_.clear();
    errors_.clear();

    bool successful;
    try
    {
        successful = readValue(root, 0);
    }
    catch (...)
    {
        scratch_.clear();
        throw;
    }
    scratch_.clear();
    Token token;
    readTokenSkippingComments(token); // whatever follows the value is ignored, unless the features say
    // Comments still waiting here had no later value to go before, so they go after the root.
    if (collectComments_ && !commentsBefore_.empty())
        root.setComment(commentsBefore_, placeAfter);
    // A NUL ends the tokens, not the text.
    if (successful && features_.failIfExtra_ && (token.type_ != Tokenizer::tokenEndOfStream || token.start_ != endDoc))
        return addError("Syntax error: text after the value.", token);
    if (features_.strictRoot_ && !root.isArray() && !root.isObject())
    {
        token.type_ = Tokenizer::tokenError;
        token.start_ = beginDoc;
        token.end_ = endDoc;
        addError("A valid JSON document must be either an array or an object value.", token);
        return false;
    }
    return successful;
}

// Reads one value into current. depth counts the containers around it: 0 for the root, and one
// more for each object or array entered.
bool Reader::readValue(Value& current, int depth)
{
    Token token;
    // Strings and numbers straight from their first character; readToken decides the rest.
    if (!tokenizer_.readStringOrNumberToken(token))
        readTokenSkippingComments(token);
    if (collectComments_ && !commentsBefore_.empty())
    {
        // Attached and cleared before the value is read, because nested values share
        // commentsBefore_ and the first of them would otherwise take the text.
        current.setComment(commentsBefore_, placeBefore);
        commentsBefore_.clear();
    }

    bool successful = true;
    switch (token.type_)
    {
    case Tokenizer::tokenObjectBegin:
        successful = readObject(current, token, depth);
        break;
    case Tokenizer::tokenArrayBegin:
        successful = readArray(current, token, depth);
        break;
    case Tokenizer::tokenNumber:
        successful = decodeNumber(token, current);
        break;
    case Tokenizer::tokenString:
        successful = decodeString(token, current);
        break;
    case Tokenizer::tokenTrue:
        current.assignScalar(typeBoolean, &Value::ValueHolder::bool_, true);
        break;
    case Tokenizer::tokenFalse:
        current.assignScalar(typeBoolean, &Value::ValueHolder::bool_, false);
        break;
    case Tokenizer::tokenNull:
        current = Value();
        break;
    default:
        // Returns before the tracking below, so a comment met during recovery still goes to the
        // value read before this one.
        return addError("Syntax error: value, object or array expected.", token);
    }

    if (collectComments_)
    {
        // For a container this runs after its children, so a comment behind the closing bracket
        // belongs to the container rather than to its last child. Clearing lastContainer_ makes
        // the plain address count until noteLastValueAt replaces it.
        lastValueEnd_ = tokenizer_.current();
        lastValue_ = &current;
        lastContainer_ = nullptr;
    }
    return successful;
}

// If the features forbid comments, the comment token is returned as it is, and callers reject it
// like any other unexpected token.
void Reader::readTokenSkippingComments(Token& token)
{
    readToken(token);
    if (features_.allowComments_)
        while (token.type_ == Tokenizer::tokenComment)
            readToken(token);
}

bool Reader::expectToken(TokenType type, Token& token, const char* message)
{
    readToken(token);
    if (token.type_ != type)
        return addError(message, token);
    return true;
}

void Reader::readToken(Token& token)
{
    tokenizer_.readToken(token);
    if (token.type_ == Tokenizer::tokenComment && collectComments_)
        collectComment(token);
}

void Reader::collectComment(const Token& comment)
{
    // A comment holding a NUL byte is not kept: stored texts end at the first
    // NUL, and the cut comment would leave the styled text unterminated.
    if (std::memchr(comment.start_, '\0', static_cast<size_t>(comment.end_ - comment.start_)))
        return;
    // A comment belongs to the last value if it starts on the line where that value ended and is
    // either a // comment or a block comment within one line. In "1, // one" it goes to the 1
    // despite the comma, while a block comment spanning two lines waits for the next value. Before
    // the first value lastValueEnd_ is null, so the comment waits too.
    CommentPlacement placement = placeBefore;
    if (lastValueEnd_ && !containsNewLine(lastValueEnd_, comment.start_) &&
        (comment.start_[1] != '*' || !containsNewLine(comment.start_, comment.end_)))
        placement = placeSameLine;
    addComment(comment.start_, comment.end_, placement);
}

void Reader::addComment(Location begin, Location end, CommentPlacement placement)
{
    if (placement == placeSameLine)
    {
        // Inside a container the last value is found by list and position, which finishContainer
        // and restoreOrder can update when entries change hands or order. A stored address could
        // not be followed that way.
        Value& last = lastContainer_ ? lastContainer_->begin()[lastPosition_].value : *lastValue_;
        last.setComment(std::string(begin, end), placeSameLine);
        return;
    }
    if (!commentsBefore_.empty())
        commentsBefore_ += '\n';
    commentsBefore_.append(begin, end);
}

// Has to run right after readValue, while lastValue_ is still the address of the value just read.
// It replaces that address with list and position. If lastContainer_ is already set, lastValue_ is
// left over from an earlier value and a match would mean nothing.
void Reader::noteLastValueAt(const Value& value, Value::ObjectValues& container, std::size_t position)
{
    // readValue notes the value it read, unless it found no value at all.
    if (lastValue_ == &value && !lastContainer_)
    {
        lastContainer_ = &container;
        lastPosition_ = position;
    }
}

// Carries the tracked position through the reordering, so a later comment reaches the same member.
// When the last value is not in this list, size() is passed as a position that matches no entry,
// and the result is dropped.
void Reader::restoreOrder(Value::ObjectValues& members)
{
    const std::size_t tracked = lastContainer_ == &members ? lastPosition_ : members.size();
    const std::size_t moved = members.restoreOrder(tracked);
    if (lastContainer_ == &members)
        lastPosition_ = moved;
}

// A syntax error inside the object does not discard it: the members read so far are still put in
// order and handed to current, and only the result is false. An exception empties the scratch list
// instead, because the next container at this depth uses the same one.
bool Reader::readObject(Value& current, Token& tokenStart, int depth)
{
    // Bounds the recursion before any scratch list is touched. The error points at the opening
    // brace, and the enclosing container does the recovery.
    if (depth >= maxDepth)
        return addError(nestingTooDeep, tokenStart);

    Value::ObjectValues& members = scratchAt(depth);
    bool successful;
    try
    {
        successful = readMembers(members, depth);
        restoreOrder(members);
    }
    catch (...)
    {
        members.reset();
        throw;
    }
    finishContainer(current, typeObject, members);
    return successful;
}

// Outer levels keep references to their lists while deeper calls append here, so scratch_ must be
// a container whose emplace_back leaves references valid, as std::deque does. Lists are reused by
// later containers at the same depth.
Value::ObjectValues& Reader::scratchAt(int depth)
{
    while (scratch_.size() <= static_cast<std::size_t>(depth))
        scratch_.emplace_back();
    return scratch_[static_cast<std::size_t>(depth)];
}

// Moves the entries out of the scratch list into a container that current receives. If taking them
// throws, the scratch list is emptied so the next container at this depth does not start with old
// entries.
void Reader::finishContainer(Value& current, ValueType type, Value::ObjectValues& scratch)
{
    Value::ObjectValues* container;
    try
    {
        container = Value::ObjectValues::takeEntries(scratch);
    }
    catch (...)
    {
        scratch.reset();
        throw;
    }
    // The entries keep their positions, so a comment still finds the last value.
    if (lastContainer_ == &scratch)
        lastContainer_ = container;
    current.assignContainer(type, container);
}

// Each turn reads a name, a colon, a value and a separator. Every failure goes through
// recoverFromError, so the caller continues behind a closing brace or at the end of the text.
bool Reader::readMembers(Value::ObjectValues& members, int depth)
{
    bool lastNameEmpty = true; // no member yet, or the last one was named ""
    Token tokenName;
    for (;;)
    {
        // The usual tokens are taken straight from the next character; readToken decides the rest.
        if (tokenizer_.nextCharacterIs('"'))
            tokenizer_.readStringToken(tokenName);
        else
        {
            readToken(tokenName);
            while (tokenName.type_ == Tokenizer::tokenComment)
                readToken(tokenName);
        }
        // A closing brace is accepted in place of a name only while lastNameEmpty holds: {} and
        // {"":1,} pass, while {"a":1,} falls through to the error below the loop.
        if (tokenName.type_ == Tokenizer::tokenObjectEnd && lastNameEmpty)
            return true;
        if (tokenName.type_ != Tokenizer::tokenString)
            break;

        // A name without escapes is taken from the text as it stands; a stored name ends at its
        // first NUL byte either way.
        const bool nameHasEscapes = tokenizer_.stringHasEscapes();
        // The token includes both quotes. For "ab" it spans four characters, and cutting one at
        // each end leaves a length of 2.
        Location name = tokenName.start_ + 1;
        size_t nameLength = static_cast<size_t>(tokenName.end_ - 1 - name);
        if (nameHasEscapes)
        {
            if (!decodeString(tokenName, decoded_))
                return recoverFromError(Tokenizer::tokenObjectEnd);
            // Points into decoded_, which strings inside the member's value may overwrite, so name
            // must not be used once readValue has been called.
            name = decoded_.data();
            nameLength = decoded_.size();
        }
        // Taken before the cut at a NUL byte, so a name that starts with a NUL does not count as
        // empty here although it is stored as "".
        lastNameEmpty = nameLength == 0;

        if (tokenizer_.nextCharacterIs(':'))
            tokenizer_.skipCharacter();
        else
        {
            Token colon;
            // Comments are not skipped at this point, so one between the name and the colon is
            // reported as a missing colon.
            readToken(colon);
            if (colon.type_ != Tokenizer::tokenMemberSeparator)
                return addErrorAndRecover("Missing ':' after object member name", colon, Tokenizer::tokenObjectEnd);
        }

        if (const void* nul = std::memchr(name, '\0', nameLength))
            nameLength = static_cast<size_t>(static_cast<Location>(nul) - name);
        Value& member = members.memberForReading(name, nameLength);
        const std::size_t position = members.size() - 1; // the member is the last entry
        const bool read = readValue(member, depth + 1);
        // Noted before the result is checked, because a container that failed halfway is still the
        // last value, and recovery may meet comments that belong to it.
        noteLastValueAt(member, members, position);
        if (!read)
            return recoverFromError(Tokenizer::tokenObjectEnd);

        if (tokenizer_.nextCharacterIs(','))
        {
            tokenizer_.skipCharacter();
            continue;
        }
        if (tokenizer_.nextCharacterIs('}'))
        {
            tokenizer_.skipCharacter();
            return true;
        }
        Token comma;
        readToken(comma);
        if (comma.type_ != Tokenizer::tokenObjectEnd && comma.type_ != Tokenizer::tokenArraySeparator &&
            comma.type_ != Tokenizer::tokenComment)
            return addErrorAndRecover("Missing ',' or '}' in object declaration", comma, Tokenizer::tokenObjectEnd);
        // After a comment any token stands for the separator.
        while (comma.type_ == Tokenizer::tokenComment)
            readToken(comma);
        if (comma.type_ == Tokenizer::tokenObjectEnd)
            return true;
    }
    return addErrorAndRecover("Missing '}' or object member name", tokenName, Tokenizer::tokenObjectEnd);
}

// Works like readObject but needs no reordering, since elements are appended in index order.
bool Reader::readArray(Value& current, Token& tokenStart, int depth)
{
    if (depth >= maxDepth)
        return addError(nestingTooDeep, tokenStart);

    Value::ObjectValues& elements = scratchAt(depth);
    bool successful;
    try
    {
        successful = readElements(elements, depth);
    }
    catch (...)
    {
        elements.reset();
        throw;
    }
    finishContainer(current, typeArray, elements);
    return successful;
}

bool Reader::readElements(Value::ObjectValues& elements, int depth)
{
    // Only an immediately closed array is accepted here. After a comma a value must follow, so
    // [1,] fails in readValue.
    if (tokenizer_.nextCharacterIs(']'))
    {
        tokenizer_.skipCharacter();
        return true;
    }
    for (unsigned long index = 0;; ++index)
    {
        // The entry is added before its text is read, so an element that fails still occupies its
        // index. The list starts empty and grows by one each turn, which makes index the entry's
        // position as well.
        Value& element = Value::appendNull(elements, index);
        const bool read = readValue(element, depth + 1);
        noteLastValueAt(element, elements, index);
        if (!read)
            return recoverFromError(Tokenizer::tokenArrayEnd);

        if (tokenizer_.nextCharacterIs(','))
        {
            tokenizer_.skipCharacter();
            continue;
        }
        if (tokenizer_.nextCharacterIs(']'))
        {
            tokenizer_.skipCharacter();
            return true;
        }
        Token token;
        readToken(token);
        while (token.type_ == Tokenizer::tokenComment)
            readToken(token);
        if (token.type_ == Tokenizer::tokenArrayEnd)
            return true;
        if (token.type_ != Tokenizer::tokenArraySeparator)
            return addErrorAndRecover("Missing ',' or ']' in array declaration", token, Tokenizer::tokenArrayEnd);
    }
}

bool Reader::decodeNumber(const Token& token, Value& current)
{
    if (!tokenizer_.decodeNumber(token, current))
        return addError("'" + std::string(token.start_, token.end_) + "' is not a number.", token);
    return true;
}

bool Reader::decodeString(const Token& token, Value& current)
{
    // stringHasEscapes takes no token and answers for the string the tokenizer read last, so a
    // string must be decoded before another one is read. Without escapes the text between the
    // quotes is assigned directly, bypassing decoded_.
    if (!tokenizer_.stringHasEscapes())
    {
        current.assignString(token.start_ + 1, static_cast<size_t>(token.end_ - 1 - (token.start_ + 1)));
        return true;
    }
    if (!decodeString(token, decoded_))
        return false;
    current.assignString(decoded_.data(), decoded_.size());
    return true;
}

bool Reader::decodeString(const Token& token, std::string& decoded)
{
    decoded.clear();
    if (!tokenizer_.stringHasEscapes())
    {
        decoded.append(token.start_ + 1, token.end_ - 1);
        return true;
    }
    // Receives the place of the faulty escape inside the string. It is stored as the error's extra
    // location and becomes the "See Line ..." part of the formatted message.
    Location errorAt;
    switch (Tokenizer::decodeString(token.start_ + 1, token.end_ - 1, &decoded, errorAt))
    {
    case Tokenizer::EscapeError::none:
        return true;
    case Tokenizer::EscapeError::emptyEscape:
        return addError("Empty escape sequence in string", token, errorAt);
    case Tokenizer::EscapeError::badEscape:
        return addError("Bad escape sequence in string", token, errorAt);
    case Tokenizer::EscapeError::fourDigits:
        return addError("Bad unicode escape sequence in string: four digits expected.", token, errorAt);
    case Tokenizer::EscapeError::hexDigit:
        return addError("Bad unicode escape sequence in string: hexadecimal digit expected.", token, errorAt);
    case Tokenizer::EscapeError::sixCharacters:
        return addError("additional six characters expected to parse unicode surrogate pair.", token, errorAt);
    case Tokenizer::EscapeError::secondHalf:
        return addError("expecting another \\u token to begin the second half of a unicode surrogate pair", token,
                        errorAt);
    }
    return false;
}

// Returns false in every case, so that callers can record an error and fail in one statement.
bool Reader::addError(const std::string& message, const Token& token, Location extra)
{
    errors_.push_back(ErrorInfo{token, message, extra});
    return false;
}

// Skips to the next token of the given type without counting nesting, so the closing token of an
// inner container ends the skip too. The end of the stream must also stop the loop, or unclosed
// text would never finish. The false result makes each enclosing container recover in turn.
bool Reader::recoverFromError(TokenType skipUntilToken)
{
    // Only the first error of a nesting chain is kept.
    size_t errorCount = errors_.size();
    Token skip;
    do
        readToken(skip);
    while (skip.type_ != skipUntilToken && skip.type_ != Tokenizer::tokenEndOfStream);
    errors_.resize(errorCount);
    return false;
}

bool Reader::addErrorAndRecover(const std::string& message, const Token& token, TokenType skipUntilToken)
{
    // The error has to be added first, since recoverFromError cuts errors_ back to the count it
    // finds on entry.
    addError(message, token);
    return recoverFromError(skipUntilToken);
}

std::string Reader::getLocationLineAndColumn(Location location) const
{
    long long line, column;
    getLocationLineAndColumn(location, line, column);
    return "Line " + std::to_string(line) + ", Column " + std::to_string(column);
}

void Reader::getLocationLineAndColumn(Location location, long long& line, long long& column) const
{
    // A line ends with a line feed, a carriage return, or both in that order.
    Location current = begin_;
    Location lastLineStart = current;
    line = 1;
    while (current < location && current != end_)
    {
        char c = *current++;
        if (c == '\r')
        {
            if (current != end_ && *current == '\n')
                ++current;
            lastLineStart = current;
            ++line;
        }
        else if (c == '\n')
        {
            lastLineStart = current;
            ++line;
        }
    }
    column = location - lastLineStart + 1;
}

// Leaves the output arguments untouched when there is no error.
bool Reader::getFirstError(long long& line, long long& column, std::string& message) const
{
    if (errors_.empty())
        return false;
    getLocationLineAndColumn(errors_.front().token_.start_, line, column);
    message = errors_.front().message_;
    return true;
}

std::string Reader::getFormatedErrorMessages() const
{
    std::string formatted;
    for (const ErrorInfo& error : errors_)
    {
        formatted += "* " + getLocationLineAndColumn(error.token_.start_) + "\n";
        formatted += "  " + error.message_ + "\n";
        if (error.extra_)
            formatted += "See " + getLocationLineAndColumn(error.extra_) + " for detail.\n";
    }
    return formatted;
}

// Keeps comments, and turns a failed parse into an exception carrying all messages. root may
// already be partly filled when it is thrown.
std::istream& operator>>(std::istream& sin, Value& root)
{
    Reader reader;
    if (!reader.parse(sin, root, true))
        throw std::runtime_error(reader.getFormatedErrorMessages());
    return sin;
}

} // namespace Json
