/*
 * Formats a value as styled JSON text through a StyledLayout, with an indentation of three spaces.
 */
#include "Json/StyledWriter.h"

namespace Json {

namespace {

const int indentSize = 3;

} // namespace

StyledWriter::StyledWriter() : layout_(StyledLayout::standardRightMargin, std::string(indentSize, ' '), false) {}

std::string StyledWriter::write(const Value& root)
{
    return layout_.write(root);
}

} // namespace Json
