// The type codes of a Json::Value and the places a comment can take beside it.
#pragma once

namespace Json {

// Stored in 8 bits; the codes also order values of different types.
enum ValueType
{
    typeNull = 0,
    typeByte = 1,  // unsigned 8-bit
    typeShort = 2, // signed 16-bit
    typeInt = 3,   // signed 32-bit
    typeLong = 4,  // signed 64-bit
    typeFloat = 5,
    typeDouble = 6,
    typeString = 7,
    typeBoolean = 8,
    typeArray = 9,
    typeObject = 10
};

enum CommentPlacement
{
    placeBefore = 0,   // on the lines before the value
    placeSameLine = 1, // after the value, on its line
    placeAfter = 2,    // on the lines after the value
    numberOfCommentPlacements
};

} // namespace Json
