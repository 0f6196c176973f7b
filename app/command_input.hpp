// The input a command reads a document from: a file operand, or "-" for
// standard input.
#ifndef TOLVAN_APP_COMMAND_INPUT_HPP
#define TOLVAN_APP_COMMAND_INPUT_HPP

#include <string>

#include "unix/unique_fd.hpp"

namespace tolvan::app {

// The open input (standard input as a copy, so that closing the holder
// leaves 0 alone); not open with the reason in *error (a folder, or the
// error of open, or "" when errno says it).
UniqueFd OpenCommandInput(const std::string &operand, std::string *error);

// How messages name the input: "standard input" or the operand.
std::string CommandInputName(const std::string &operand);

// The whole document the operand names, read within import's bound; false
// after saying why on standard error.
bool ReadCommandDocument(const std::string &operand, std::string *document);

}  // namespace tolvan::app

#endif
