// What tolvan-prefs writes: messages on standard error, each prefixed with
// the program's name, and values on standard output.
#ifndef TOLVAN_APP_OUTPUT_HPP
#define TOLVAN_APP_OUTPUT_HPP

#include <cstdio>
#include <string>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_base.h"

namespace tolvan::app {

void Complain(const std::string &message);
// "<status in words> (<number>)".
std::string StatusInWords(OSStatus status);
// "<what>: <status in words> (<number>)".
void ComplainStatus(const std::string &what, OSStatus status);

// The readable form (a string as itself, containers one member a line,
// members quoted where needed), followed by a newline. Every text goes
// through the readable rule (platform/base/readable_text.hpp): what one
// user stored cannot reach another's terminal as controls. False when it
// could not be written.
bool PrintReadable(CFTypeRef value, std::FILE *out);
// The XML property-list document of value. False when it could not be
// made or written.
bool PrintXML(CFPropertyListRef value, std::FILE *out);

// The readable form of value on one line: as a member of a container,
// quoted where a reader could not tell where it ends, or where a string
// prints as another type's value; "(none)" for null.
std::string OneLine(CFTypeRef value);

}  // namespace tolvan::app

#endif
