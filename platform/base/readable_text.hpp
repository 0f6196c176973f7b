// The one rule for text that a person or a log reads and that a caller may
// have chosen (program paths, user and key names): what prints as itself
// stays; everything that could redraw a terminal, reorder a line, forge a
// field or hide a character is shown as a visible escape.
//
//   control bytes and DEL      \x1b  \x7f     (C0; also \n \t: one escape form)
//   bytes of invalid UTF-8     \xff  \x9b
//   C1 controls, bidi, format  \u009b \u202e \u2066 \u200b \ufeff
//   quote, backslash           \"  \\  (each after a backslash)
//
// The result is valid UTF-8 with every quote escaped, so it can stand inside
// quotes in a log record, a bus message or a prompt.
#ifndef TOLVAN_PLATFORM_BASE_READABLE_TEXT_HPP
#define TOLVAN_PLATFORM_BASE_READABLE_TEXT_HPP

#include <string>
#include <string_view>

namespace tolvan {

[[nodiscard]] std::string ReadableText(std::string_view bytes);

// The same, between double quotes.
[[nodiscard]] std::string QuotedReadableText(std::string_view bytes);

// The same, between double quotes only where a reader could not tell where
// the text ends without them: when it is empty, or shows anything but
// letters, digits, `_ - . / :` and characters beyond ASCII (an escape's
// backslash included). Names and values as a member of a list.
[[nodiscard]] std::string ReadableTextQuotedWhereNeeded(std::string_view bytes);

}  // namespace tolvan

#endif
