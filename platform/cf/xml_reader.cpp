// CFPropertyListCreateFromXMLData: reads the XML text of a property list.
//
// The reader works on the caller's bytes in place and keeps no recursion:
// open containers live on an explicit stack bounded by
// kTolvanPropertyListMaxDepth, and the values of the open containers on two
// flat stacks (keys and values), from which each container is built in one
// call when it closes. A UTF-16 document (with its byte-order mark) is
// transcoded to UTF-8 once and read the same way. Everything a conforming
// writer may put around the values is accepted (a byte-order mark, the XML
// declaration, comments,
// processing instructions, a DOCTYPE without internal subset, CDATA,
// character and predefined entity references); anything else, including
// duplicate dictionary keys, makes the whole document fail.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/cf/allocator_vector.hpp"
#include "platform/cf/base64.hpp"
#include "platform/cf/cf.h"
#include "platform/cf/container_handover.hpp"
#include "platform/cf/iso8601_date.hpp"
#include "platform/cf/number_text.hpp"
#include "platform/cf/parse_arena.hpp"
#include "platform/cf/string.hpp"
#include "platform/cf/xml_chars.hpp"
#include "platform/cf/xml_utf16.hpp"

namespace tolvan {
namespace {

// The one reason that says "not malformed, only short of memory": callers
// that must not mistake a good document for a bad one ask for it through
// TolvanPropertyListErrorIsOutOfMemory.
constexpr char kOutOfMemoryReason[] = "out of memory";

enum class Element : uint8_t {
  kPlist,
  kDict,
  kKey,
  kArray,
  kString,
  kInteger,
  kReal,
  kTrue,
  kFalse,
  kDate,
  kData,
  kUnknown
};

struct ElementName {
  const char *name;
  size_t length;
  Element element;
};

// By first letter, so that the names sharing one stand together.
constexpr ElementName kElementNames[] = {
    {"array", 5, Element::kArray},     {"data", 4, Element::kData},
    {"date", 4, Element::kDate},       {"dict", 4, Element::kDict},
    {"false", 5, Element::kFalse},     {"integer", 7, Element::kInteger},
    {"key", 3, Element::kKey},         {"plist", 5, Element::kPlist},
    {"real", 4, Element::kReal},       {"string", 6, Element::kString},
    {"true", 4, Element::kTrue},
};

Element LookUpElement(const char *name, size_t length) {
  for (const ElementName &entry : kElementNames) {
    if (entry.length == length && std::memcmp(entry.name, name, length) == 0) {
      return entry.element;
    }
  }
  return Element::kUnknown;
}

// Every name is at most 7 bytes, so one 8-byte load of the input, masked
// to a name's length, tells whether the name stands there.
struct NameWord {
  uint64_t pattern;
  uint64_t mask;
  size_t length;
  Element element;
};

constexpr uint64_t ByteAt(size_t index, unsigned char value) {
  const size_t shift = std::endian::native == std::endian::little ? 8 * index : 8 * (7 - index);
  return uint64_t{value} << shift;
}

constexpr std::array<NameWord, std::size(kElementNames)> MakeNameWords() {
  std::array<NameWord, std::size(kElementNames)> words{};
  for (size_t i = 0; i < words.size(); ++i) {
    const ElementName &entry = kElementNames[i];
    words[i].length = entry.length;
    words[i].element = entry.element;
    for (size_t j = 0; j < entry.length; ++j) {
      words[i].pattern |= ByteAt(j, static_cast<unsigned char>(entry.name[j]));
      words[i].mask |= ByteAt(j, 0xFF);
    }
  }
  return words;
}

constexpr auto kNameWords = MakeNameWords();

// An end tag names the element it closes: its word is compared directly.
constexpr std::array<NameWord, static_cast<size_t>(Element::kUnknown)> MakeWordsByElement() {
  std::array<NameWord, static_cast<size_t>(Element::kUnknown)> words{};
  for (const NameWord &name : kNameWords) words[static_cast<size_t>(name.element)] = name;
  return words;
}

constexpr auto kWordsByElement = MakeWordsByElement();

// The names each first byte may begin: a tag is matched against at most
// three words instead of all eleven.
struct NameRange {
  uint8_t first = 0;
  uint8_t count = 0;
};

constexpr std::array<NameRange, 256> MakeNameRanges() {
  std::array<NameRange, 256> ranges{};
  for (size_t i = 0; i < std::size(kElementNames); ++i) {
    NameRange &range = ranges[static_cast<unsigned char>(kElementNames[i].name[0])];
    if (range.count == 0) range.first = static_cast<uint8_t>(i);
    // Not evaluable, so not compiled, unless the list is out of order.
    if (range.first + range.count != i) throw "names with one first letter must stand together";
    ++range.count;
  }
  return ranges;
}

constexpr auto kNameRanges = MakeNameRanges();

// A superset of the bytes of a name, enough to tell where one of ours ends;
// any other name is read exactly.
constexpr std::array<bool, 256> MakeNameBytes() {
  std::array<bool, 256> name_bytes{};
  for (unsigned c = 0; c < 256; ++c) {
    name_bytes[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '.' || c == '-' || c >= 0x80;
  }
  return name_bytes;
}

constexpr std::array<bool, 256> kNameBytes = MakeNameBytes();

// A piece of character data: either a slice of the input or the reader's
// scratch buffer, valid until the next piece is read.
struct Text {
  const char *bytes;
  size_t length;
  bool ascii;
};

struct Frame {
  Element element;
  size_t first_value;
  size_t first_key;
};

// Owned references on a stack; whatever is left is released at the end.
class ReferenceStack {
 public:
  explicit ReferenceStack(CFAllocatorRef allocator) noexcept : refs_(allocator) {}
  ~ReferenceStack() { ReleaseFrom(0); }
  ReferenceStack(const ReferenceStack &) = delete;
  ReferenceStack &operator=(const ReferenceStack &) = delete;

  size_t size() const noexcept { return refs_.size(); }
  const void **at(size_t index) noexcept { return refs_.data() + index; }

  // Takes over the reference, or releases it when there is no room.
  [[nodiscard]] bool Push(CFTypeRef ref) noexcept {
    if (refs_.PushBack(ref)) return true;
    CFRelease(ref);
    return false;
  }

  void ReleaseFrom(size_t index) noexcept {
    for (size_t i = index; i < refs_.size(); ++i) CFRelease(refs_[i]);
    refs_.Truncate(index);
  }

  // Hands the references from index on to the caller without releasing
  // them.
  void ForgetFrom(size_t index) noexcept { refs_.Truncate(index); }

 private:
  // Enough for a request's pairs without an allocation.
  AllocatorVector<const void *, 32> refs_;
};

class XmlReader {
 public:
  XmlReader(CFAllocatorRef allocator, const UInt8 *bytes, size_t length,
            CFOptionFlags mutability) noexcept
      : allocator_(allocator),
        begin_(reinterpret_cast<const char *>(bytes)),
        p_(begin_),
        end_(begin_ + length),
        mutable_containers_(mutability == kCFPropertyListMutableContainers ||
                            mutability == kCFPropertyListMutableContainersAndLeaves),
        mutable_leaves_(mutability == kCFPropertyListMutableContainersAndLeaves),
        keys_(allocator),
        values_(allocator),
        scratch_(allocator),
        decoded_(allocator),
        transcoded_(allocator),
        arena_(allocator, length),
        objects_(arena_.allocator()) {}

  CFPropertyListRef Parse() noexcept {
    if (!TranscodeUtf16()) return nullptr;
    const size_t invalid = FindInvalidXmlText(reinterpret_cast<const uint8_t *>(begin_),
                                              static_cast<size_t>(end_ - begin_));
    if (invalid != static_cast<size_t>(end_ - begin_)) {
      p_ = begin_ + invalid;
      Fail("invalid UTF-8, or a character XML does not allow");
      return nullptr;
    }
    if (!ReadProlog() || !ReadRootStart() || !ReadBody() || !ReadEpilog()) return nullptr;
    CFPropertyListRef root = *values_.at(0);
    values_.ForgetFrom(0);
    return root;
  }

  // A description of the first failure, for the optional error string.
  CFStringRef CopyErrorDescription() const noexcept {
    size_t line = 1;
    for (const char *c = begin_; c < p_ && c < end_; ++c) line += *c == '\n';
    char text[160];
    std::snprintf(text, sizeof text, "XML property list: %s (line %zu)",
                  error_ != nullptr ? error_ : "unreadable", line);
    return CFStringCreateWithCString(allocator_, text, kCFStringEncodingUTF8);
  }

 private:
  // ---- failure -----------------------------------------------------------

  bool Fail(const char *why) noexcept {
    if (error_ == nullptr) error_ = why;
    return false;
  }
  bool OutOfMemory() noexcept { return Fail(kOutOfMemoryReason); }

  // From here on the reader works on the UTF-8 form, as on any document.
  bool TranscodeUtf16() noexcept {
    const auto *bytes = reinterpret_cast<const uint8_t *>(begin_);
    const auto length = static_cast<size_t>(end_ - begin_);
    const Utf16Order order = FindUtf16ByteOrderMark(bytes, length);
    utf16_ = order != Utf16Order::kNotUtf16;
    if (!utf16_) return true;
    switch (TranscodeUtf16ToUtf8(bytes, length, order, &transcoded_)) {
      case Utf16Transcoding::kDone: break;
      case Utf16Transcoding::kMalformed: return Fail("invalid UTF-16");
      case Utf16Transcoding::kOutOfMemory: return OutOfMemory();
    }
    begin_ = transcoded_.data() != nullptr ? transcoded_.data() : "";
    p_ = begin_;
    end_ = begin_ + transcoded_.size();
    return true;
  }

  // ---- scanning ----------------------------------------------------------

  size_t Left() const noexcept { return static_cast<size_t>(end_ - p_); }

  template <size_t N>
  bool LooksAt(const char (&literal)[N]) const noexcept {
    return Left() >= N - 1 && std::memcmp(p_, literal, N - 1) == 0;
  }

  template <size_t N>
  bool Consume(const char (&literal)[N]) noexcept {
    if (!LooksAt(literal)) return false;
    p_ += N - 1;
    return true;
  }

  void SkipWhitespace() noexcept {
    while (p_ < end_ && IsXmlWhitespace(static_cast<unsigned char>(*p_))) ++p_;
  }

  // For the places where XML wants at least one whitespace character.
  bool ConsumeWhitespace() noexcept {
    const char *start = p_;
    SkipWhitespace();
    return p_ != start;
  }

  // Moves past the next occurrence of the terminator.
  bool SkipPast(const char *terminator, const char *what) noexcept {
    const size_t length = std::strlen(terminator);
    const void *found = memmem(p_, Left(), terminator, length);
    if (found == nullptr) return Fail(what);
    p_ = static_cast<const char *>(found) + length;
    return true;
  }

  // An XML Name; false, without a reason of its own, when none is there.
  bool ReadName(const char **name, size_t *length) noexcept {
    *name = p_;
    *length = XmlNameLength(p_, Left());
    p_ += *length;
    return *length != 0;
  }

  // An element name, looked up; the unknown ones come back as kUnknown.
  bool ReadElementName(Element *element) noexcept {
    if (Left() >= 8) {
      uint64_t word;
      std::memcpy(&word, p_, sizeof word);
      const NameRange range = kNameRanges[static_cast<unsigned char>(*p_)];
      for (size_t i = range.first; i < size_t{range.first} + range.count; ++i) {
        const NameWord &name = kNameWords[i];
        if ((word & name.mask) == name.pattern &&
            !kNameBytes[static_cast<unsigned char>(p_[name.length])]) {
          p_ += name.length;
          *element = name.element;
          return true;
        }
      }
    }
    const char *name;
    size_t length;
    if (!ReadName(&name, &length)) return Fail("a name was expected");
    *element = LookUpElement(name, length);
    return true;
  }

  // A value in single or double quotes, which may hold anything but its
  // quote.
  bool ReadQuoted(const char **value, size_t *length) noexcept {
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return Fail("a quoted value was expected");
    const char quote = *p_++;
    const void *close = std::memchr(p_, quote, Left());
    if (close == nullptr) return Fail("unterminated quoted value");
    *value = p_;
    *length = static_cast<size_t>(static_cast<const char *>(close) - p_);
    p_ = static_cast<const char *>(close) + 1;
    return true;
  }

  // The caller has seen "<!--" (or "<?" below) at p_. A comment may not
  // hold "--", so the first one must be the end.
  bool SkipComment() noexcept {
    p_ += 4;
    const void *dashes = memmem(p_, Left(), "--", 2);
    if (dashes == nullptr) return Fail("unterminated comment");
    p_ = static_cast<const char *>(dashes) + 2;
    if (Consume(">")) return true;
    return Fail(p_ == end_ ? "unterminated comment" : "'--' inside a comment");
  }

  bool SkipProcessingInstruction() noexcept {
    p_ += 2;
    const char *target;
    size_t length;
    if (ReadName(&target, &length) && EqualsIgnoringAsciiCase(target, length, "xml")) {
      return Fail("an XML declaration that is not at the start");
    }
    if (length == 0 || !(ConsumeWhitespace() || LooksAt("?>"))) {
      return Fail(p_ == end_ ? "unterminated processing instruction"
                             : "a processing instruction whose target is not a name");
    }
    return SkipPast("?>", "unterminated processing instruction");
  }

  // Whitespace, comments and processing instructions, which may stand
  // anywhere between elements.
  bool SkipMiscellany() noexcept {
    for (;;) {
      SkipWhitespace();
      // Nearly always an element: one look at two bytes settles it.
      if (Left() < 2 || p_[0] != '<' || (p_[1] != '!' && p_[1] != '?')) return true;
      if (LooksAt("<!--")) {
        if (!SkipComment()) return false;
      } else if (LooksAt("<?")) {
        if (!SkipProcessingInstruction()) return false;
      } else {
        return true;
      }
    }
  }

  // ---- prolog and epilog -------------------------------------------------

  bool ReadProlog() noexcept {
    if (!utf16_) Consume("\xEF\xBB\xBF");
    SkipWhitespace();
    if (LooksAt("<?xml") && Left() > 5 &&
        (IsXmlWhitespace(static_cast<unsigned char>(p_[5])) || p_[5] == '?')) {
      if (!ReadXmlDeclaration()) return false;
    }
    if (!SkipMiscellany()) return false;
    if (LooksAt("<!DOCTYPE")) {
      if (!ReadDoctype() || !SkipMiscellany()) return false;
    }
    return true;
  }

  // An attribute's name and the '=' after it, up to the value's quote; a
  // false answer leaves the reason to the caller.
  bool ReadAttributeName(std::string_view *name) noexcept {
    const char *start;
    size_t length;
    if (!ReadName(&start, &length)) return false;
    *name = {start, length};
    SkipWhitespace();
    if (!Consume("=")) return false;
    SkipWhitespace();
    return true;
  }

  // The pseudo-attributes of the XML declaration, in the only order XML
  // allows them.
  enum Declared : uint8_t { kVersion, kEncoding, kStandalone, kDeclaredCount };

  // <?xml version="1.0" encoding="UTF-8" standalone="yes"?>: the version
  // first and required, the other two optional, each after whitespace.
  bool ReadXmlDeclaration() noexcept {
    p_ += 5;
    constexpr std::string_view kNames[kDeclaredCount] = {"version", "encoding", "standalone"};
    size_t next = kVersion;
    for (;;) {
      const bool spaced = ConsumeWhitespace();
      if (Consume("?>")) break;
      std::string_view name;
      const char *value;
      size_t length;
      if (!spaced || !ReadAttributeName(&name) || !ReadQuoted(&value, &length)) {
        return Fail("malformed XML declaration");
      }
      size_t found = next;
      while (found < kDeclaredCount && name != kNames[found]) ++found;
      if (next == kVersion && found != kVersion) {
        return Fail("an XML declaration without a version");
      }
      if (found == kDeclaredCount) {
        return Fail("an unknown or misplaced attribute in the XML declaration");
      }
      if (!CheckDeclaredValue(static_cast<Declared>(found), {value, length})) return false;
      next = found + 1;
    }
    return next != kVersion || Fail("an XML declaration without a version");
  }

  // The reader knows UTF-8, and UTF-16 with its mark: a declared encoding
  // must name the one the document is in.
  bool CheckDeclaredValue(Declared declared, std::string_view value) noexcept {
    switch (declared) {
      case kVersion:
        if (value.size() > 2 && value.starts_with("1.") &&
            value.find_first_not_of("0123456789", 2) == std::string_view::npos) {
          return true;
        }
        return Fail("an XML version other than 1.x");
      case kEncoding:
        if (EqualsIgnoringAsciiCase(value.data(), value.size(), utf16_ ? "utf-16" : "utf-8")) {
          return true;
        }
        return Fail(utf16_ ? "a UTF-16 document declaring another encoding"
                           : "an encoding other than UTF-8");
      default:
        standalone_ = value == "yes";
        return standalone_ || value == "no" || Fail("standalone other than yes or no");
    }
  }

  // <!DOCTYPE name>, <!DOCTYPE name SYSTEM "uri"> or <!DOCTYPE name PUBLIC
  // "id" "uri">. An internal subset could declare entities, so it is
  // refused outright.
  bool ReadDoctype() noexcept {
    p_ += 9;
    const char *name;
    size_t length;
    if (!ConsumeWhitespace() || !ReadName(&name, &length)) return Fail("malformed DOCTYPE");
    const bool spaced = ConsumeWhitespace();
    if (spaced && Consume("PUBLIC")) {
      if (!ReadDoctypeLiteral(true) || !ReadDoctypeLiteral(false)) return false;
      external_subset_ = true;
    } else if (spaced && Consume("SYSTEM")) {
      if (!ReadDoctypeLiteral(false)) return false;
      external_subset_ = true;
    }
    SkipWhitespace();
    if (LooksAt("[")) return Fail("a DOCTYPE with an internal subset");
    if (Consume(">")) return true;
    return Fail(p_ == end_ ? "unterminated DOCTYPE" : "malformed DOCTYPE");
  }

  // A system literal is any text up to its closing quote ('<', '[' and '>'
  // included); a public identifier is held to the characters XML allows
  // there.
  bool ReadDoctypeLiteral(bool public_id) noexcept {
    const char *literal;
    size_t length;
    if (!ConsumeWhitespace() || !ReadQuoted(&literal, &length)) return Fail("malformed DOCTYPE");
    if (public_id && !IsXmlPublicId(literal, length)) {
      return Fail("a character a public identifier may not hold");
    }
    return true;
  }

  bool ReadRootStart() noexcept {
    if (!Consume("<")) return Fail("no <plist> element");
    Element element;
    if (!ReadElementName(&element)) return false;
    if (element != Element::kPlist) return Fail("the root is not <plist>");
    if (!ReadRootAttributes()) return false;
    return frames_.PushFrame({Element::kPlist, 0, 0});
  }

  // The version attribute is not checked (there has only ever been one),
  // but the attributes must be well-formed: each after whitespace, no name
  // twice.
  bool ReadRootAttributes() noexcept {
    AllocatorVector<std::string_view, 4> names(allocator_);  // writers put one
    for (;;) {
      const bool spaced = ConsumeWhitespace();
      if (Consume(">")) break;
      if (LooksAt("/>")) return Fail("an empty <plist>");
      std::string_view name;
      if (!spaced || !ReadAttributeName(&name)) return Fail("malformed <plist> tag");
      if (!ReadAttributeValue()) return false;
      if (!names.PushBack(name)) return OutOfMemory();
    }
    std::string_view *const first = names.data();
    std::string_view *const last = first + names.size();
    std::sort(first, last);
    return std::adjacent_find(first, last) == last || Fail("a duplicate attribute on <plist>");
  }

  // A quoted value without '<', whose references are to the predefined
  // entities or to characters XML allows; nothing of it is kept. An
  // external subset the reader does not fetch may declare other entities,
  // so there a reference to one of them breaks validity, not
  // well-formedness (unless the document says it is standalone), and the
  // value is read past as every non-validating reader does.
  bool ReadAttributeValue() noexcept {
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return Fail("a quoted value was expected");
    const char quote = *p_++;
    for (;;) {
      if (p_ == end_) return Fail("unterminated quoted value");
      if (*p_ == quote) {
        ++p_;
        return true;
      }
      if (*p_ == '<') return Fail("'<' in an attribute value");
      if (*p_ == '&') {
        uint32_t code_point;
        if (!ReadReference(&code_point, external_subset_ && !standalone_)) return false;
      } else {
        ++p_;
      }
    }
  }

  bool ReadEpilog() noexcept {
    if (!SkipMiscellany()) return false;
    if (p_ != end_) return Fail("content after the property list");
    return true;
  }

  // ---- the element tree --------------------------------------------------

  bool ReadBody() noexcept {
    while (!frames_.empty()) {
      if (!SkipMiscellany()) return false;
      if (p_ == end_) return Fail("unexpected end of the document");
      if (*p_ != '<') return Fail("text where an element was expected");
      if (LooksAt("</")) {
        if (!ReadEndTag(frames_.top().element) || !CloseFrame()) return false;
        continue;
      }
      if (!ReadElement()) return false;
    }
    return true;
  }

  bool ReadElement() noexcept {
    ++p_;
    Element element;
    if (!ReadElementName(&element)) return false;
    if (element == Element::kUnknown) return Fail("an unknown element");
    if (element == Element::kPlist) return Fail("a nested <plist>");
    SkipWhitespace();
    bool empty = false;
    if (Consume("/>")) {
      empty = true;
    } else if (!Consume(">")) {
      return Fail("attributes on a value element");
    }
    if (element == Element::kKey) return ReadKey(empty);
    if (!CheckValueAllowed()) return false;
    if (element == Element::kDict || element == Element::kArray) {
      // The <plist> frame is not a level; the new container is one.
      if (frames_.size() > static_cast<size_t>(kTolvanPropertyListMaxDepth)) {
        return Fail("nesting deeper than the limit");
      }
      if (empty) return Push(CreateContainer(element, keys_.size(), values_.size()));
      return frames_.PushFrame({element, values_.size(), keys_.size()}) || OutOfMemory();
    }
    Text text{"", 0, true};
    if (!empty && !ReadText(element, &text)) return false;
    return ReadLeaf(element, text);
  }

  bool ReadEndTag(Element expected) noexcept {
    p_ += 2;
    if (!ConsumeElementName(expected)) {
      Element element;
      if (!ReadElementName(&element)) return false;
      if (element != expected) return Fail("mismatched end tag");
    }
    SkipWhitespace();
    if (!Consume(">")) return Fail("malformed end tag");
    return true;
  }

  // The name of the element an end tag must close, compared as one word;
  // false leaves p_ for the slower look at whatever stands there.
  bool ConsumeElementName(Element element) noexcept {
    if (Left() < 8) return false;
    const NameWord &name = kWordsByElement[static_cast<size_t>(element)];
    uint64_t word;
    std::memcpy(&word, p_, sizeof word);
    if ((word & name.mask) != name.pattern ||
        kNameBytes[static_cast<unsigned char>(p_[name.length])]) {
      return false;
    }
    p_ += name.length;
    return true;
  }

  bool CheckValueAllowed() noexcept {
    const Frame &frame = frames_.top();
    const size_t values = values_.size() - frame.first_value;
    switch (frame.element) {
      case Element::kPlist:
        if (values != 0) return Fail("more than one root value");
        return true;
      case Element::kDict:
        if (keys_.size() - frame.first_key != values + 1) return Fail("a dictionary value without a key");
        return true;
      default:
        return true;
    }
  }

  bool ReadKey(bool empty) noexcept {
    const Frame &frame = frames_.top();
    if (frame.element != Element::kDict) return Fail("a <key> outside a dictionary");
    if (keys_.size() - frame.first_key != values_.size() - frame.first_value) {
      return Fail("a <key> where a value was expected");
    }
    Text text{"", 0, true};
    if (!empty && !ReadText(Element::kKey, &text)) return false;
    CFStringRef key = CreateImmutableString(text);
    if (key == nullptr) return OutOfMemory();
    if (!keys_.Push(key)) return OutOfMemory();
    return true;
  }

  bool CloseFrame() noexcept {
    const Frame frame = frames_.top();
    frames_.Pop();
    const size_t values = values_.size() - frame.first_value;
    if (frame.element == Element::kPlist) {
      if (values != 1) return Fail("no value in <plist>");
      return true;
    }
    if (frame.element == Element::kDict && keys_.size() - frame.first_key != values) {
      return Fail("a dictionary key without a value");
    }
    CFTypeRef container = CreateContainer(frame.element, frame.first_key, frame.first_value);
    if (container == nullptr) return false;
    return Push(container);
  }

  // ---- building objects --------------------------------------------------

  bool Push(CFTypeRef value) noexcept {
    if (value == nullptr) return false;
    return values_.Push(value) || OutOfMemory();
  }

  // The container of the members from first_key and first_value on, which
  // leave the stacks whatever the outcome.
  CFTypeRef CreateContainer(Element element, size_t first_key, size_t first_value) noexcept {
    const auto count = static_cast<CFIndex>(values_.size() - first_value);
    CFTypeRef container = element == Element::kArray
                              ? CreateArray(values_.at(first_value), count)
                              : CreateDictionary(keys_.at(first_key), values_.at(first_value), count);
    if (mutable_containers_) {
      keys_.ReleaseFrom(first_key);
      values_.ReleaseFrom(first_value);
    } else {
      // The immutable containers took the references over.
      keys_.ForgetFrom(first_key);
      values_.ForgetFrom(first_value);
    }
    if (container == nullptr) OutOfMemory();
    return container;
  }

  CFTypeRef CreateArray(const void **values, CFIndex count) noexcept {
    if (!mutable_containers_) return cf::CreateArrayTakingValues(objects_, values, count);
    CFMutableArrayRef array = CFArrayCreateMutable(allocator_, 0, &kCFTypeArrayCallBacks);
    if (array == nullptr) return nullptr;
    for (CFIndex i = 0; i < count; ++i) {
      if (!CFArrayAppendValue(array, values[i])) {
        CFRelease(array);
        return nullptr;
      }
    }
    return array;
  }

  // A dictionary that ends up smaller than its key count had a duplicate:
  // which of two values a root helper should believe is not ours to guess.
  CFTypeRef CreateDictionary(const void **keys, const void **values, CFIndex count) noexcept {
    CFTypeRef dictionary;
    if (!mutable_containers_) {
      dictionary = cf::CreateDictionaryTakingPairs(objects_, keys, values, count);
    } else {
      dictionary = CreateMutableDictionary(keys, values, count);
    }
    if (dictionary == nullptr) return nullptr;
    if (CFDictionaryGetCount(static_cast<CFDictionaryRef>(dictionary)) != count) {
      CFRelease(dictionary);
      Fail("a duplicate dictionary key");
      return nullptr;
    }
    return dictionary;
  }

  CFTypeRef CreateMutableDictionary(const void **keys, const void **values,
                                    CFIndex count) noexcept {
    CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
        allocator_, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (dictionary == nullptr) return nullptr;
    for (CFIndex i = 0; i < count; ++i) {
      if (!CFDictionaryAddValue(dictionary, keys[i], values[i])) {
        CFRelease(dictionary);
        return nullptr;
      }
    }
    return dictionary;
  }

  // ASCII text, which the scan has already told apart, is copied as it is;
  // no text is checked for UTF-8 a second time.
  CFStringRef CreateImmutableString(const Text &text) noexcept {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.bytes);
    if (text.ascii && text.length < UINT32_MAX) {
      return cf::CreateStringFromASCII(objects_, bytes, static_cast<CFIndex>(text.length));
    }
    // Parse checked the whole document, and what the decoder adds (from
    // references) is well-formed too.
    return cf::CreateStringFromCheckedUTF8(objects_, bytes, text.length);
  }

  CFTypeRef CreateString(const Text &text) noexcept {
    CFStringRef string = CreateImmutableString(text);
    if (string == nullptr || !mutable_leaves_) return string;
    CFMutableStringRef copy = CFStringCreateMutableCopy(allocator_, 0, string);
    CFRelease(string);
    return copy;
  }

  CFTypeRef CreateData(const uint8_t *bytes, size_t length) noexcept {
    if (!mutable_leaves_) return CFDataCreate(objects_, bytes, static_cast<CFIndex>(length));
    CFMutableDataRef data = CFDataCreateMutable(allocator_, 0);
    if (data == nullptr) return nullptr;
    if (!CFDataAppendBytes(data, bytes, static_cast<CFIndex>(length))) {
      CFRelease(data);
      return nullptr;
    }
    return data;
  }

  bool ReadLeaf(Element element, const Text &text) noexcept {
    CFTypeRef value = nullptr;
    switch (element) {
      case Element::kString:
        value = CreateString(text);
        break;
      case Element::kInteger: {
        IntegerValue integer;
        if (!ParseInteger(text.bytes, text.length, &integer)) return Fail("a malformed integer");
        value = integer.is_unsigned
                    ? CFNumberCreate(objects_, kTolvanNumberUInt64Type, &integer.unsigned_value)
                    : CFNumberCreate(objects_, kCFNumberSInt64Type, &integer.value);
        break;
      }
      case Element::kReal: {
        double real;
        if (!ParseReal(text.bytes, text.length, &real)) return Fail("a malformed real");
        value = CFNumberCreate(objects_, kCFNumberFloat64Type, &real);
        break;
      }
      case Element::kTrue:
      case Element::kFalse: {
        const char *bytes = text.bytes;
        size_t length = text.length;
        TrimXmlWhitespace(bytes, length);
        if (length != 0) return Fail("text inside <true/> or <false/>");
        value = CFRetain(element == Element::kTrue ? kCFBooleanTrue : kCFBooleanFalse);
        break;
      }
      case Element::kDate: {
        CFAbsoluteTime at;
        if (!ParseIso8601Date(text.bytes, text.length, &at)) return Fail("a malformed date");
        value = CFDateCreate(objects_, at);
        break;
      }
      case Element::kData: {
        decoded_.Truncate(0);
        if (!decoded_.Reserve(Base64DecodedCapacity(text.length))) return OutOfMemory();
        size_t length = 0;
        if (!Base64Decode(text.bytes, text.length, decoded_.data(), &length)) {
          return Fail("malformed base64 data");
        }
        value = CreateData(decoded_.data(), length);
        break;
      }
      default:
        return Fail("an unknown element");
    }
    if (value == nullptr) return OutOfMemory();
    return Push(value);
  }

  // ---- character data ----------------------------------------------------

  // The content of a leaf element up to its end tag. Plain text, the usual
  // case, is handed out in place; references, CDATA, comments and carriage
  // returns need the decoded copy.
  bool ReadText(Element element, Text *text) noexcept {
    const char *start = p_;
    bool non_ascii = false;
    const char *scan = FindTextEnd(p_, end_, &non_ascii);
    const bool ascii = !non_ascii;
    p_ = scan;
    if (LooksAt("</")) {
      if (!ReadEndTag(element)) return false;
      *text = {start, static_cast<size_t>(scan - start), ascii};
      return true;
    }
    p_ = start;
    return ReadDecodedText(element, text);
  }

  bool ReadDecodedText(Element element, Text *text) noexcept {
    scratch_.Truncate(0);
    bool ascii = true;
    for (;;) {
      const char *run = p_;
      bool non_ascii = false;
      p_ = FindTextEnd(p_, end_, &non_ascii);
      ascii = ascii && !non_ascii;
      if (!AppendScratch(run, static_cast<size_t>(p_ - run))) return OutOfMemory();
      if (p_ == end_) return Fail("unterminated element");
      if (*p_ == '&') {
        if (!AppendReference(&ascii)) return false;
      } else if (*p_ == '\r') {
        if (!AppendScratch("\n", 1)) return OutOfMemory();
        ++p_;
        if (p_ < end_ && *p_ == '\n') ++p_;
      } else if (*p_ == '>') {
        if (p_ - run >= 2 && p_[-1] == ']' && p_[-2] == ']') return Fail("']]>' in text");
        if (!AppendScratch(">", 1)) return OutOfMemory();
        ++p_;
      } else if (LooksAt("</")) {
        if (!ReadEndTag(element)) return false;
        *text = {scratch_.data() != nullptr ? scratch_.data() : "", scratch_.size(), ascii};
        return true;
      } else if (LooksAt("<![CDATA[")) {
        if (!ReadCdata(&ascii)) return false;
      } else if (LooksAt("<!--")) {
        if (!SkipComment()) return false;
      } else if (LooksAt("<?")) {
        if (!SkipProcessingInstruction()) return false;
      } else {
        return Fail("an element inside a leaf value");
      }
    }
  }

  bool ReadCdata(bool *ascii) noexcept {
    p_ += 9;
    const void *close = memmem(p_, Left(), "]]>", 3);
    if (close == nullptr) return Fail("unterminated CDATA section");
    const char *stop = static_cast<const char *>(close);
    for (; p_ < stop; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      *ascii = *ascii && c < 0x80;
      if (c == '\r') {
        if (p_ + 1 < stop && p_[1] == '\n') ++p_;
        if (!AppendScratch("\n", 1)) return OutOfMemory();
      } else if (!AppendScratch(p_, 1)) {
        return OutOfMemory();
      }
    }
    p_ = stop + 3;
    return true;
  }

  bool AppendReference(bool *ascii) noexcept {
    uint32_t code_point;
    if (!ReadReference(&code_point)) return false;
    *ascii = *ascii && code_point < 0x80;
    char utf8[4];
    return AppendScratch(utf8, EncodeUtf8(code_point, utf8)) || OutOfMemory();
  }

  // The character a reference stands for; p_ is at its '&'. With
  // undeclared_allowed, a reference to an entity of another name is let
  // through (with no character) when the name is a Name.
  bool ReadReference(uint32_t *code_point, bool undeclared_allowed = false) noexcept {
    ++p_;
    const void *semicolon = std::memchr(p_, ';', Left() < 64 ? Left() : 64);
    if (semicolon == nullptr) return Fail("malformed reference");
    const char *name = p_;
    const auto length = static_cast<size_t>(static_cast<const char *>(semicolon) - name);
    p_ = static_cast<const char *>(semicolon) + 1;
    if (length > 1 && name[0] == '#') {
      return ReadCharacterReference(name + 1, length - 1, code_point);
    }
    constexpr struct {
      const char *name;
      char character;
    } kPredefined[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto &entity : kPredefined) {
      if (std::strlen(entity.name) == length && std::memcmp(entity.name, name, length) == 0) {
        *code_point = static_cast<unsigned char>(entity.character);
        return true;
      }
    }
    if (undeclared_allowed && length != 0 && XmlNameLength(name, length) == length) {
      *code_point = 0;
      return true;
    }
    return Fail("an unknown entity");
  }

  bool ReadCharacterReference(const char *digits, size_t length, uint32_t *code_point) noexcept {
    uint32_t base = 10;
    if (digits[0] == 'x') {
      base = 16;
      ++digits;
      --length;
    }
    if (length == 0) return Fail("malformed character reference");
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
      const char c = digits[i];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("malformed character reference");
      }
      value = value * base + digit;
      if (value > 0x10FFFF) return Fail("a reference to a character XML does not allow");
    }
    if (!IsXmlChar(value)) return Fail("a reference to a character XML does not allow");
    *code_point = value;
    return true;
  }

  bool AppendScratch(const char *bytes, size_t length) noexcept {
    return scratch_.Append(bytes, length);
  }

  // Open elements: <plist> and at most kTolvanPropertyListMaxDepth
  // containers, so the stack never needs to grow.
  class FrameStack {
   public:
    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    const Frame &top() const noexcept { return frames_[size_ - 1]; }
    void Pop() noexcept { --size_; }
    [[nodiscard]] bool PushFrame(const Frame &frame) noexcept {
      if (size_ == frames_.size()) return false;
      frames_[size_++] = frame;
      return true;
    }

   private:
    std::array<Frame, kTolvanPropertyListMaxDepth + 1> frames_;
    size_t size_ = 0;
  };

  CFAllocatorRef allocator_;
  const char *begin_;
  const char *p_;
  const char *end_;
  const bool mutable_containers_;
  const bool mutable_leaves_;
  const char *error_ = nullptr;
  bool utf16_ = false;
  bool standalone_ = false;
  bool external_subset_ = false;
  FrameStack frames_;
  ReferenceStack keys_;
  ReferenceStack values_;
  AllocatorVector<char, 256> scratch_;
  AllocatorVector<uint8_t, 256> decoded_;
  AllocatorVector<char> transcoded_;
  // The immutable objects come from the arena, the mutable ones (which
  // callers keep and grow) from the caller's allocator.
  cf::ParseArena arena_;
  const CFAllocatorRef objects_;
};

}  // namespace
}  // namespace tolvan

extern "C" CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator,
                                                             CFDataRef xmlData,
                                                             CFOptionFlags mutabilityOption,
                                                             CFStringRef *errorString) {
  if (errorString != nullptr) *errorString = nullptr;
  if (allocator == kCFAllocatorDefault) allocator = CFAllocatorGetDefault();
  const UInt8 *bytes = xmlData != nullptr ? CFDataGetBytePtr(xmlData) : nullptr;
  const auto length = xmlData != nullptr ? static_cast<size_t>(CFDataGetLength(xmlData)) : 0;
  tolvan::XmlReader reader(allocator, bytes != nullptr ? bytes : reinterpret_cast<const UInt8 *>(""),
                           length, mutabilityOption);
  CFPropertyListRef result = reader.Parse();
  if (result == nullptr && errorString != nullptr) *errorString = reader.CopyErrorDescription();
  return result;
}

extern "C" Boolean TolvanPropertyListErrorIsOutOfMemory(CFStringRef errorString) {
  // No explanation at all means even it could not be allocated.
  if (errorString == nullptr) return true;
  char text[256];
  if (!CFStringGetCString(errorString, text, sizeof text, kCFStringEncodingUTF8)) return false;
  return std::strstr(text, tolvan::kOutOfMemoryReason) != nullptr;
}
