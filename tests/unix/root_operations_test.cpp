/*
 * Keeps kRootOperations, the table of operations for which code may take root back, in step with
 * the sources and the documentation. The test parses the RootOperation enumerators out of the
 * header, scans the library and program folders for uses outside comments, and requires each row's
 * comma-separated file list to equal exactly the files found. It then renders the table as
 * Markdown and requires the document to hold that exact text between its markers, printing the
 * expected text when it differs.
 */
#include "unix/root_operations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using tolvan::kRootOperations;
using tolvan::RootOperation;
using tolvan::RootOperationEntry;

// The folders of the library and its programs; tests, fuzzers and
// benchmarks take root for setups of their own.
constexpr const char *kSourceFolders[] = {"tool", "sec", "unix", "platform", "app"};
// Both markers end in a newline, so the text between them starts and ends on whole lines.
constexpr const char *kDocument = "docs/privileged-operations.md";
constexpr const char *kBegin =
    "<!-- root-operations: begin (generated from unix/root_operations.hpp) -->\n";
constexpr const char *kEnd = "<!-- root-operations: end -->\n";

// The enumerator's name as the sources spell it, "kSaveStore".
std::map<std::string, RootOperation> EnumeratorNames() {
  const std::string header = [] {
    std::ifstream in(std::string(TOLVAN_SOURCE_DIR) + "/unix/root_operations.hpp");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  // Enumerators are numbered by position from 0, which matches their values only while none has an
  // explicit initializer. A name counts only when a comma follows it, and must be k followed by
  // letters.
  const std::size_t open = header.find("enum class RootOperation {");
  const std::size_t close = header.find('}', open);
  const std::string body = header.substr(open, close - open);
  std::map<std::string, RootOperation> names;
  const std::regex enumerator(R"(\b(k[A-Za-z]+),)");
  int index = 0;
  for (std::sregex_iterator it(body.begin(), body.end(), enumerator), end; it != end; ++it) {
    names[(*it)[1]] = static_cast<RootOperation>(index++);
  }
  return names;
}

// Where each operation is used in code (comments left out), by file.
std::map<RootOperation, std::set<std::string>> UsesInSources() {
  const std::map<std::string, RootOperation> names = EnumeratorNames();
  const std::regex use(R"(RootOperation::(k[A-Za-z]+)\b)");
  std::map<RootOperation, std::set<std::string>> uses;
  for (const char *folder : kSourceFolders) {
    const fs::path root = fs::path(TOLVAN_SOURCE_DIR) / folder;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
      const std::string extension = item.path().extension().string();
      if (!item.is_regular_file() ||
          (extension != ".cpp" && extension != ".hpp" && extension != ".h" && extension != ".c")) {
        continue;
      }
      // Paths are relative to the source root, such as unix/privilege.hpp, which is the form the
      // table's lists use.
      const std::string file = fs::relative(item.path(), TOLVAN_SOURCE_DIR).string();
      // The header itself is skipped, since its enum and table spell every operation.
      if (file == "unix/root_operations.hpp") continue;
      std::ifstream in(item.path());
      for (std::string line; std::getline(in, line);) {
        // Text after // is dropped, and a line whose first non-blank character is '*' counts as a
        // block-comment body; any other text still counts.
        const std::size_t comment = line.find("//");
        if (comment != std::string::npos) line.erase(comment);
        if (line.find_first_not_of(' ') != std::string::npos &&
            line[line.find_first_not_of(' ')] == '*') {
          continue;
        }
        for (std::sregex_iterator it(line.begin(), line.end(), use), end; it != end; ++it) {
          const auto name = names.find((*it)[1]);
          // A name that is not an enumerator fails the test, but scanning goes on to report
          // further problems.
          if (name == names.end()) {
            ADD_FAILURE() << file << " names " << (*it)[1];
            continue;
          }
          uses[name->second].insert(file);
        }
      }
    }
  }
  return uses;
}

std::set<std::string> ListedFiles(const RootOperationEntry &entry) {
  std::set<std::string> files;
  std::stringstream where(entry.where);
  // Pieces are split on commas with leading spaces removed, so "a.cpp, b.cpp" gives {a.cpp,
  // b.cpp}.
  for (std::string file; std::getline(where, file, ',');) {
    files.insert(file.substr(file.find_first_not_of(' ')));
  }
  return files;
}

// Every scope names its operation, so the table is the privileged surface
// only while each line says exactly where its scopes are taken.
TEST(RootOperations, TheTableListsEveryFileThatTakesEachOperationAndNoOther) {
  const std::map<RootOperation, std::set<std::string>> uses = UsesInSources();
  // An operation used nowhere must list no files, and one listed under a file that does not use it
  // fails too.
  for (const RootOperationEntry &entry : kRootOperations) {
    SCOPED_TRACE(entry.name);
    const auto found = uses.find(entry.operation);
    EXPECT_EQ(ListedFiles(entry),
              found == uses.end() ? std::set<std::string>() : found->second);
  }
}

// A bar inside a cell would split it, and "<pid>" would read as a tag.
std::string Cell(const char *text) {
  std::string cell;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c == '|') {
      cell += "\\|";
    } else if (*c == '<') {
      cell += "&lt;";
    } else if (*c == '>') {
      cell += "&gt;";
    } else {
      cell += *c;
    }
  }
  return cell;
}

std::string MarkdownTable() {
  std::string table = "| operation | where | touches | why it is safe |\n|---|---|---|---|\n";
  for (const RootOperationEntry &entry : kRootOperations) {
    std::string where;
    // Files come from a set, so they appear sorted and without duplicates, each in backticks:
    // `a.cpp`, `b.cpp`.
    for (const std::string &file : ListedFiles(entry)) {
      where += (where.empty() ? "`" : ", `") + file + "`";
    }
    table += "| " + Cell(entry.name) + " | " + where + " | " + Cell(entry.touches) + " | " +
             Cell(entry.safe) + " |\n";
  }
  return table;
}

// The document shows the table in code, not a copy kept by hand.
TEST(RootOperations, TheDocumentShowsTheTable) {
  std::ifstream in(std::string(TOLVAN_SOURCE_DIR) + "/" + kDocument);
  std::stringstream text;
  text << in.rdbuf();
  const std::string document = text.str();
  const std::size_t begin = document.find(kBegin);
  const std::size_t end = document.find(kEnd);
  ASSERT_NE(begin, std::string::npos) << kDocument << " lacks " << kBegin;
  ASSERT_NE(end, std::string::npos) << kDocument << " lacks " << kEnd;
  // Only the text between the end of the begin marker and the start of the end marker is compared.
  const std::size_t start = begin + std::string(kBegin).size();
  const std::string expected = MarkdownTable();
  EXPECT_EQ(document.substr(start, end - start), expected)
      << "paste between the markers of " << kDocument << ":\n"
      << expected;
}

}  // namespace
