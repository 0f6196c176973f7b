/*
 * Turns the words after the program name into an Invocation. ParseArguments resets it, returns
 * early for help, handles --version, and looks the first word up in kCommands. It then walks the
 * remaining words: history's page options go to ParseCountOption, other long options go to
 * ParseOption, and every other word becomes an operand. The operand count is checked against the
 * command's bounds only after the last word. Options are allowed per command: a type only for
 * write, --xml for read, watch, history and apply, and --force for revert.
 */
#include "app/arguments.hpp"

#include <charconv>
#include <cstddef>
#include <limits>

#include "platform/base/readable_text.hpp"

namespace tolvan::app {
namespace {

// fewest_operands and most_operands are inclusive bounds; the size_t maximum stands for no upper
// bound.
struct CommandName {
  const char *name;
  Command command;
  size_t fewest_operands;
  size_t most_operands;
};

// For example, read takes zero or one key. delete needs at least one and has no upper bound here;
// RunDelete applies kMostKeysToRemove.
constexpr CommandName kCommands[] = {
    {"write", Command::kWrite, 2, 2},
    {"delete", Command::kDelete, 1, std::numeric_limits<size_t>::max()},
    {"import", Command::kImport, 1, 1},
    {"read", Command::kRead, 0, 1},
    {"status", Command::kStatus, 0, 0},
    {"watch", Command::kWatch, 0, std::numeric_limits<size_t>::max()},
    {"history", Command::kHistory, 0, 1},
    {"revert", Command::kRevert, 1, 1},
    {"forget", Command::kForget, 0, 0},
    {"apply", Command::kApply, 1, 1},
};

struct TypeOption {
  const char *name;
  ValueType type;
};

constexpr TypeOption kTypeOptions[] = {
    {"--string", ValueType::kString}, {"--int", ValueType::kInteger},
    {"--real", ValueType::kReal},     {"--bool", ValueType::kBoolean},
    {"--date", ValueType::kDate},     {"--data", ValueType::kData},
};

// *type_seen lasts across calls, so "write --int --int k 1" is refused even though both words name
// the same type.
bool ParseOption(const std::string &option, bool *type_seen, Invocation *invocation,
                 std::string *error) {
  if (invocation->command == Command::kWrite) {
    for (const TypeOption &candidate : kTypeOptions) {
      if (option != candidate.name) continue;
      if (*type_seen) {
        *error = "write takes one type option";
        return false;
      }
      *type_seen = true;
      invocation->type = candidate.type;
      return true;
    }
  }
  // Any option that none of these checks claims falls through to the unknown-option error,
  // including --xml on write.
  if ((invocation->command == Command::kRead || invocation->command == Command::kWatch ||
       invocation->command == Command::kHistory || invocation->command == Command::kApply) &&
      option == "--xml") {
    invocation->xml = true;
    return true;
  }
  if (invocation->command == Command::kRevert && option == "--force") {
    invocation->force = true;
    return true;
  }
  *error = "unknown option for this command: " + ReadableText(option);
  return false;
}

// The history's page options, each with its number in the next word:
// --before ID (1 and up), --limit N (1 to 1000).
bool ParseCountOption(const std::string &option, const std::string *value,
                      Invocation *invocation, std::string *error) {
  // from_chars must consume the whole word, so "12x", "+5" and "-1" are refused. On overflow it
  // leaves number at 0, so "99999999999999999999" is refused by the zero test. Only --limit has
  // the upper bound.
  const bool before = option == "--before";
  constexpr uint64_t kMostLimit = 1000;
  uint64_t number = 0;
  const char *end = value != nullptr ? value->data() + value->size() : nullptr;
  if (value == nullptr || value->empty() ||
      std::from_chars(value->data(), end, number).ptr != end || number == 0 ||
      (!before && number > kMostLimit)) {
    *error = option + (before ? " takes a record id" : " takes a number from 1 to 1000");
    return false;
  }
  (before ? invocation->before : invocation->limit) = number;
  return true;
}

const CommandName *FindCommand(const std::string &word) {
  for (const CommandName &candidate : kCommands) {
    if (word == candidate.name) return &candidate;
  }
  return nullptr;
}

// Options are long ones only, so that "-" (standard input for import) and
// negative numbers are operands; every word after "--" is one too, so that
// a key or value may start with "--".
bool IsOption(const std::string &word) { return word.size() > 2 && word.compare(0, 2, "--") == 0; }

}  // namespace

bool ParseArguments(const std::vector<std::string> &arguments, Invocation *invocation,
                    std::string *error) {
  *invocation = Invocation{};
  if (arguments.empty()) {
    *error = "no command given";
    return false;
  }
  for (const std::string &word : arguments) {
    // The help scan stops at "--", so in "write -- --help x" "--help" is an operand. Help returns
    // true with command still kHelp from the reset.
    if (word == "--help" || word == "-h") return true;
    if (word == "--") break;
  }
  const std::string &first = arguments.front();
  if (first == "--version") {
    invocation->command = Command::kVersion;
    // The comma expression sets the reason and yields false when other words follow.
    return arguments.size() == 1 || (*error = "--version takes no arguments", false);
  }
  const CommandName *command = FindCommand(first);
  if (command == nullptr) {
    *error = "unknown command: " + ReadableText(first);
    return false;
  }
  invocation->command = command->command;
  bool type_seen = false;
  bool options_ended = false;
  // options_ended flips only once, so a second "--" becomes an operand.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string &word = arguments[i];
    if (!options_ended && word == "--") {
      options_ended = true;
    } else if (!options_ended && invocation->command == Command::kHistory &&
               (word == "--before" || word == "--limit")) {
      // The value word is consumed through ++i, so "--limit 5" takes two words; a trailing
      // "--limit" passes null and is refused.
      const std::string *value = i + 1 < arguments.size() ? &arguments[++i] : nullptr;
      if (!ParseCountOption(word, value, invocation, error)) return false;
    } else if (!options_ended && IsOption(word)) {
      if (!ParseOption(word, &type_seen, invocation, error)) return false;
    } else {
      invocation->operands.push_back(word);
    }
  }
  // For example, "write k" has one operand against write's two and is refused here.
  size_t count = invocation->operands.size();
  if (count < command->fewest_operands || count > command->most_operands) {
    *error = std::string("wrong number of arguments for ") + command->name;
    return false;
  }
  return true;
}

}  // namespace tolvan::app
