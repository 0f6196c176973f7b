// The writer's text of strings, wherever in a string the bytes it escapes
// or refuses stand: it looks at sixteen bytes a step, so a byte before, at
// and past each step's edge must come out as a byte-by-byte writer writes
// it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cf/property_list_values.hpp"

namespace tolvan::test {
namespace {

// What the writer's document holds for a string, escaped byte by byte;
// "<null>" for text XML cannot carry.
std::string ExpectedElement(const std::string &text) {
  std::string escaped;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return "<null>";
    if (byte == 0xEF && text.compare(i, 3, "\xEF\xBF\xBE") == 0) return "<null>";
    if (byte == 0xEF && text.compare(i, 3, "\xEF\xBF\xBF") == 0) return "<null>";
    if (byte == '&') {
      escaped += "&amp;";
    } else if (byte == '<') {
      escaped += "&lt;";
    } else if (byte == '>') {
      escaped += "&gt;";
    } else if (byte == '\r') {
      escaped += "&#13;";
    } else {
      escaped += text[i];
    }
  }
  return "<string>" + escaped + "</string>\n";
}

std::string WrittenElement(const std::string &text) {
  const std::string document = Write(Str(text).get());
  if (document == "<null>") return document;
  const size_t start = document.find("<string>");
  const size_t end = document.find("</plist>");
  if (start == std::string::npos || end == std::string::npos) return "no element in " + document;
  return document.substr(start, end - start);
}

TEST(XmlWriter, EscapesAndRefusesTheSameBytesAtEveryPlaceInAString) {
  const std::vector<std::string> specials = {
      "&", "<", ">", "\r", "\t", "\n", "\x01", "\x1F", "\xEF\xBF\xBD",  // U+FFFD is kept
      "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xC3\xA9",                        // é is copied
  };
  for (const std::string &special : specials) {
    for (const size_t at : {0, 1, 13, 14, 15, 16, 17, 31, 32, 47}) {
      for (const size_t after : {0, 1, 20}) {
        const std::string text = std::string(at, 'a') + special + std::string(after, 'z');
        SCOPED_TRACE(testing::Message() << "special " << testing::PrintToString(special)
                                        << " at " << at << " then " << after);
        EXPECT_EQ(WrittenElement(text), ExpectedElement(text));
      }
    }
  }
  EXPECT_EQ(WrittenElement(std::string(40, 'q')), ExpectedElement(std::string(40, 'q')));
  EXPECT_EQ(WrittenElement(""), "<string></string>\n");
}

}  // namespace
}  // namespace tolvan::test
