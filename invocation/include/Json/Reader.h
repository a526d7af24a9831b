#pragma once

#include "Json/Features.h"
#include "Json/ObjectValues.h"
#include "Json/Tokenizer.h"
#include "Json/Value.h"

#include <deque>
#include <iosfwd>
#include <string>
#include <vector>

namespace Json {

// Turns JSON text into a Json::Value tree. An integer literal becomes the
// smallest of byte, short, int and long that holds it (a negative one never a
// byte); a literal with a fraction, an exponent or too many digits becomes a
// double, and so do the words inf, -inf, nan and -nan. Comments of both styles
// are accepted (unless the features refuse them) and can be attached to the
// values they stand next to, except a comment holding a NUL byte, which is
// passed over. Arrays and objects nest at most maxDepth deep.
//
// A reader is used by one thread at a time; separate readers share nothing.
class Reader
{
public:
    using Char = char;
    using Location = const Char*;

    static constexpr int maxDepth = 512;

    using TokenType = Tokenizer::TokenType;
    using Token = Tokenizer::Token;

    // The features of Features::all().
    Reader();
    explicit Reader(const Features& features);

    // Each parse fills root in place (it is not reset first; after a failure it
    // holds what was read before the error) and returns true on success. On
    // failure getFormatedErrorMessages tells why. Nothing is thrown but
    // std::bad_alloc.
    //
    // Keeps a copy of the document and parses the copy.
    bool parse(const std::string& document, Value& root, bool collectComments = true);
    // Parses the text in place. REQUIRES: the text stays readable until the
    // error messages have been formatted.
    bool parse(const char* beginDoc, const char* endDoc, Value& root, bool collectComments = true);
    // Reads the stream up to its end or up to the first byte 0xFF (consumed,
    // not part of the text), then parses what was read.
    bool parse(std::istream& is, Value& root, bool collectComments = true);

    // The errors of the last parse, each as "* Line l, Column c", the message and
    // possibly "See Line l, Column c for detail."; empty after a success.
    std::string getFormatedErrorMessages() const;
    // The first error of the last parse: where it is (line and column from 1, as the formatted
    // messages count them) and its message. False after a success.
    bool getFirstError(long long& line, long long& column, std::string& message) const;

    // Reads the next token; when its kind is not the one expected, records the
    // message for it and returns false.
    bool expectToken(TokenType type, Token& token, const char* message);

private:
    struct ErrorInfo
    {
        Token token_;
        std::string message_;
        Location extra_; // a second position to show, or null
    };

    // The tokenizer's next token; a comment is collected when comments are.
    void readToken(Token& token);
    // The same, passing over comments when the features allow them.
    void readTokenSkippingComments(Token& token);
    void collectComment(const Token& comment);
    bool readValue(Value& current, int depth);
    bool readObject(Value& current, Token& token, int depth);
    bool readMembers(Value::ObjectValues& members, int depth);
    bool readArray(Value& current, Token& token, int depth);
    bool readElements(Value::ObjectValues& elements, int depth);
    // The scratch of the containers read at depth.
    Value::ObjectValues& scratchAt(int depth);
    // Gives current, as a container of type, the entries read into scratch, which is left empty.
    void finishContainer(Value& current, ValueType type, Value::ObjectValues& scratch);
    bool decodeNumber(const Token& token, Value& current);
    bool decodeString(const Token& token, Value& current);
    bool decodeString(const Token& token, std::string& decoded);
    bool addError(const std::string& message, const Token& token, Location extra = nullptr);
    bool recoverFromError(TokenType skipUntilToken);
    bool addErrorAndRecover(const std::string& message, const Token& token, TokenType skipUntilToken);
    void addComment(Location begin, Location end, CommentPlacement placement);
    // After value was read into the entry at position of container: the last value is noted by
    // its place there, which outlasts the container's growth.
    void noteLastValueAt(const Value& value, Value::ObjectValues& container, std::size_t position);
    // Puts an object's members in order once it is read (or has failed), following the last value.
    void restoreOrder(Value::ObjectValues& members);
    std::string getLocationLineAndColumn(Location location) const;
    void getLocationLineAndColumn(Location location, long long& line, long long& column) const;

    std::vector<ErrorInfo> errors_;
    std::string document_; // the copy parsed by the string and stream forms
    Location begin_ = nullptr;
    Location end_ = nullptr;
    Tokenizer tokenizer_; // at the current position
    Location lastValueEnd_ = nullptr;
    // The value read last, which a comment on its line goes to: the value itself (the root, or
    // just read), or its place in a container, since the entries of a container move as it grows.
    Value* lastValue_ = nullptr;
    Value::ObjectValues* lastContainer_ = nullptr;
    std::size_t lastPosition_ = 0;
    std::string commentsBefore_; // pending comments for the next value
    Features features_;
    bool collectComments_ = false;
    std::string decoded_; // scratch for strings with escapes and member names
    // Per depth, the entries of the container being read there: it keeps its room from one
    // container to the next, so that each container is made once, at its size. Emptied of its
    // blocks when a parse ends.
    std::deque<Value::ObjectValues> scratch_;
};

// Parses the stream with a default reader, collecting comments; a failure
// throws std::runtime_error with the formatted error messages.
std::istream& operator>>(std::istream& sin, Value& root);

} // namespace Json
