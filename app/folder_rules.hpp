// Which folder breaks which rule, in words: a refused place is named with
// the folder at fault and what is wrong with it, never only with the list
// of rules it might have broken.
#ifndef TOLVAN_APP_FOLDER_RULES_HPP
#define TOLVAN_APP_FOLDER_RULES_HPP

#include <string>

#include "sec/helper_tool_location.h"

namespace tolvan::app {

// "folder /x is writable by others", and the like; "" when none breaks one.
std::string FolderFaultInWords(const TolvanHelperToolFolderFault &fault);

// Why the user's folder for the helper tool cannot hold a set-user-ID copy:
// the first folder on its way that breaks the folder rule, or the volume
// that keeps no owners or is mounted nosuid. "" when no reason is found.
std::string WhyInstallFolderIsUnsuitable();

// Why the authorization policy cannot be read by this process: the system
// root or the policy file, and the rule it breaks. "" when it can be read.
std::string WhyPolicyIsUnreadable();

}  // namespace tolvan::app

#endif
