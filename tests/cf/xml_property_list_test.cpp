// The XML property-list writer and reader: exact output, round trips,
// what the reader accepts from other writers, what it refuses, the
// mutability options, and damaged documents.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cf/property_list_values.hpp"

namespace tolvan::test {
namespace {

// Tests an XML property-list writer and reader against fixed text, against each other, and against
// damaged or foreign documents. Write turns a value into text and yields "<null>" when it refuses
// the value. Parse, or CFPropertyListCreateFromXMLData called directly with an error string, reads
// a document back. Results are compared with SameValue, which by the file's own comment compares
// reals by bits, or with CFEqual. The mutability tests cast the reader's immutable-typed results
// to mutable types, and the death test relies on an immutable object aborting when changed. No
// state is shared between tests beyond the constant documents built at the top.
const std::string kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Tolvan//DTD PLIST 1.0//EN\" "
    "\"http://www.tolvan.invalid/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The writer ends its output with "</plist>\n", so a body given here must end in its own newline
// for the result to equal Write's text character for character.
std::string Document(const std::string &body) { return kHeader + body + "</plist>\n"; }

// The same DOCTYPE line that kHeader carries, kept separate so the UTF-16 tests can place it after
// a declaration of their own choosing.
const std::string kDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Tolvan//DTD PLIST 1.0//EN\" "
    "\"http://www.tolvan.invalid/DTDs/PropertyList-1.0.dtd\">\n";

// A short document with no declaration, for tables of bodies.
std::string Bare(const std::string &body) { return "<plist version=\"1.0\">" + body + "</plist>"; }

// The expected text pins every formatting rule at once: tabs for indent, empty containers as
// self-closing tags, and empty data still written as an open and a close line.
TEST(XmlWriter, WritesTheDocumentLayoutExactly) {
  // Keys "a" to "k" are already in sorted order, so this test checks layout only; key ordering is
  // checked separately below.
  const Value value = Dict({
      {"a", Array({})},
      {"b", Dict({})},
      {"c", Str("")},
      {"d", Str("x&<>\r\n\t\"'")},
      {"e", Int(-5)},
      {"f", Real(1.0)},
      {"g", Bool(true)},
      {"h", Bool(false)},
      {"i", DateAtUnix(1796980217)},
      {"j", Bytes(std::string(60, 'x'))},
      {"k", Array({Bytes(""), Array({Int(1)})})},
  });
  // The 60 bytes of "j" give 80 base64 characters; at one tab of depth a line holds 76 - 8 = 68 of
  // them, so the data splits into 68 and 12. In "d", '&', '<' and '>' become entities and '\r'
  // becomes &#13;, but '\n', '\t' and both quote marks stay literal. The date shows the Unix time
  // 1796980217 written as 2026-12-11T09:10:17Z.
  EXPECT_EQ(Write(value.get()),
            Document("<dict>\n"
                     "\t<key>a</key>\n"
                     "\t<array/>\n"
                     "\t<key>b</key>\n"
                     "\t<dict/>\n"
                     "\t<key>c</key>\n"
                     "\t<string></string>\n"
                     "\t<key>d</key>\n"
                     "\t<string>x&amp;&lt;&gt;&#13;\n\t\"'</string>\n"
                     "\t<key>e</key>\n"
                     "\t<integer>-5</integer>\n"
                     "\t<key>f</key>\n"
                     "\t<real>1.0</real>\n"
                     "\t<key>g</key>\n"
                     "\t<true/>\n"
                     "\t<key>h</key>\n"
                     "\t<false/>\n"
                     "\t<key>i</key>\n"
                     "\t<date>2026-12-11T09:10:17Z</date>\n"
                     "\t<key>j</key>\n"
                     "\t<data>\n"
                     "\teHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\n"
                     "\teHh4eHh4eHh4\n"
                     "\t</data>\n"
                     "\t<key>k</key>\n"
                     "\t<array>\n"
                     "\t\t<data>\n"
                     "\t\t</data>\n"
                     "\t\t<array>\n"
                     "\t\t\t<integer>1</integer>\n"
                     "\t\t</array>\n"
                     "\t</array>\n"
                     "</dict>\n"));
}

// Expected order is "B", "a", then the three non-ASCII keys by code point. "B" precedes "a"
// because comparison is by value with no case folding, and ordering by UTF-8 bytes gives the same
// result as ordering by code point.
TEST(XmlWriter, OrdersKeysByCodePointWhateverTheInsertionOrder) {
  // U+FB01 sorts after U+1F600 by UTF-16 units (D83D DE00) but before it by
  // code point, as plistlib writes them.
  const Value value = Dict({{"\xF0\x9F\x98\x80", Int(2)}, {"\xEF\xAC\x81", Int(3)}, {"B", Int(1)},
                            {"a", Int(0)}, {"\xED\x9F\xBF", Int(4)}});
  // The keys were inserted out of order, so matching the expected text proves the writer sorts
  // rather than keeping insertion order.
  EXPECT_EQ(Write(value.get()),
            Document("<dict>\n"
                     "\t<key>B</key>\n\t<integer>1</integer>\n"
                     "\t<key>a</key>\n\t<integer>0</integer>\n"
                     "\t<key>\xED\x9F\xBF</key>\n\t<integer>4</integer>\n"
                     "\t<key>\xEF\xAC\x81</key>\n\t<integer>3</integer>\n"
                     "\t<key>\xF0\x9F\x98\x80</key>\n\t<integer>2</integer>\n"
                     "</dict>\n"));
}

// The width rule traced twice: at the root no tab is subtracted, so a line holds the full 76
// characters. Nine levels deep, 76 - 72 = 4 falls below the floor, so the line holds 16.
TEST(XmlWriter, NarrowsBase64LinesWithDepthLikeOtherWriters) {
  // 76 columns less 8 per tab, never under 16 characters.
  const std::string bytes(100, '\xA5');
  // 100 bytes give 136 base64 characters, enough to fill at least one whole line at the root.
  const std::string root = Write(Bytes(bytes).get());
  // The first data line is found right after "<data>\n" with no indent, holding 76 characters.
  EXPECT_NE(root.find("<data>\npaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWl\n"),
            std::string::npos)
      << root;
  // NestedArrays(9, ...) wraps the data in nine arrays, so its lines carry nine tabs of indent.
  const std::string deep = Write(NestedArrays(9, Bytes(bytes)).get());
  // Sixteen characters after nine tabs: the floor applies, since 76 - 9 * 8 would be only 4.
  EXPECT_NE(deep.find("\t\t\t\t\t\t\t\t\tpaWlpaWlpaWlpaWl\n"), std::string::npos) << deep;
}

// Each case must make Write give "<null>". The cases cover a non-property-list type, a dictionary
// key that is not a string, characters XML cannot carry, a date outside four-digit years, 513
// levels of nesting, and a cycle.
TEST(XmlWriter, RefusesWhatIsNotAPropertyListOrNotXml) {
  // A mutable array is needed so it can be appended to itself, forming a cycle that no finite
  // document could express.
  auto mutable_array =
      CFRef<CFMutableArrayRef>::Adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  // The array now retains itself, so it would never be freed unless the cycle is cut at the end of
  // the test.
  CFArrayAppendValue(mutable_array.get(), mutable_array.get());  // holds itself
  // `one` and `v` are kept alive for the whole test because CFDictionaryCreate takes C arrays of
  // key and value pointers, built from them just below.
  const Value one = Int(1), v = Str("v");
  const void *number_key = one.get();
  const void *some_value = v.get();
  // A one-entry dictionary whose key is a number; CF allows such keys, but a property list does
  // not.
  auto number_keyed = Value::Adopt(CFDictionaryCreate(nullptr, &number_key, &some_value, 1,
                                                      &kCFTypeDictionaryKeyCallBacks,
                                                      &kCFTypeDictionaryValueCallBacks));
  // Each case pairs a label, printed on failure, with the value that must be refused.
  const struct {
    const char *what;
    Value value;
  } cases[] = {
      {"null", Value()},
      {"an allocator", Value::Retain(kCFAllocatorSystemDefault)},
      {"an allocator in an array", Array({Value::Retain(kCFAllocatorSystemDefault)})},
      {"a number key", number_keyed},
      {"a C0 control", Str("a\x01z")},
      {"a NUL", Str(std::string("a\0z", 3))},
      {"U+FFFE", Str("\xEF\xBF\xBE")},
      {"U+FFFF in a key", Dict({{"\xEF\xBF\xBF", Int(1)}})},
      {"an unpaired surrogate", Utf16({'a', 0xD800, 'z'})},
      {"a date past year 9999", DateAtUnix(253402300800.0)},
      {"513 levels", NestedArrays(513)},
      {"a container that holds itself", Value::Retain(mutable_array.get())},
  };
  // Every case is expected to fail as a whole, not just at the offending element; the "in an
  // array" and "in a key" cases show that a fault nested inside an otherwise valid container still
  // sinks the entire write.
  for (const auto &c : cases) EXPECT_EQ(Write(c.value.get()), "<null>") << c.what;
  // Removing the values releases the array's reference to itself, so the cycle is broken and the
  // array can be freed when mutable_array goes out of scope.
  CFArrayRemoveAllValues(mutable_array.get());  // break the cycle
}

// One table of values of every type, each written, read back and compared
// (reals by bits, so -0.0 and NaN count).
TEST(XmlRoundTrip, EveryValueTypeReadsBackAsWritten) {
  // The table reaches each limit from the valid side: INT64_MIN and INT64_MAX, unsigned values
  // above the signed range, the smallest subnormal and the largest double, infinities and NaN, the
  // earliest and latest dates with four-digit years, and 512 levels of nesting. The refusal test
  // above tries 513 levels.
  std::vector<Value> values = {
      Str(""),
      Str("plain"),
      Str("&<>\"'&amp; ]]> <![CDATA[x]]> <!-- c -->"),
      Str("tab\tline\nreturn\rpair\r\n"),
      Str("  leading and trailing spaces  "),
      Str("caf\xC3\xA9 \xE2\x82\xAC \xEF\xBB\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBD"),
      Int(0),
      Int(-1),
      Int(INT64_MAX),
      Int(INT64_MIN),
      Unsigned(uint64_t{1} << 63),
      Unsigned(UINT64_MAX),
      Real(0.0),
      Real(-0.0),
      Real(1.0),
      Real(-3.0),
      Real(0.1),
      Real(1e-300),
      Real(5e-324),
      Real(1.7976931348623157e308),
      Real(1e16),
      Real(123456789.125),
      Real(HUGE_VAL),
      Real(-HUGE_VAL),
      Real(NAN),
      Bool(true),
      Bool(false),
      DateAtUnix(0),
      DateAtUnix(1796980217),
      DateAtUnix(-62135596800.0),
      DateAtUnix(253402300799.0),
      Array({}),
      Dict({}),
      Array({Int(1), Str("two"), Array({Real(3.5)}), Dict({{"k", Bool(true)}})}),
      Dict({{"", Str("empty key")}, {"&<>", Str("escaped key")}, {"\xF0\x9F\x98\x80", Int(1)}}),
      NestedArrays(512, Str("deepest")),
  };
  // Lengths 0 to 100 cover all three base64 padding cases and cross a line break. At the root a
  // 76-character line holds 57 bytes, so length 58 is the first to need a second line.
  for (size_t length = 0; length <= 100; ++length) {
    std::string bytes(length, '\0');
    // i * 151 + 7 is truncated to a char, giving varied bytes that include NUL and high values.
    // For example, i = 0 gives 7, i = 1 gives 158, and i = 2 gives 309 mod 256 = 53.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 151 + 7);
    values.push_back(Bytes(bytes));
  }
  for (const Value &value : values) {
    const std::string text = Write(value.get());
    // ASSERT stops the test at the first value the writer refuses, since parsing "<null>" would
    // only produce a second, misleading failure.
    ASSERT_NE(text, "<null>") << Describe(value.get());
    // Parse reads the written text back in, so this exercises writer and reader together.
    const Value back = Parse(text);
    // On a mismatch, the written text is printed to show which side went wrong.
    EXPECT_TRUE(SameValue(value.get(), back.get())) << text;
  }
}

// 1796980217.75 reads back as exactly 1796980217. Rounding to nearest would have given ...18, so
// the fraction is dropped rather than rounded.
TEST(XmlRoundTrip, DatesKeepWholeSecondsOnly) {
  const Value back = Parse(Write(DateAtUnix(1796980217.75).get()));
  EXPECT_TRUE(CFEqual(back.get(), DateAtUnix(1796980217).get()));
}

// A document the reader must accept, paired with the value it must produce; `what` labels
// failures.
struct Accepted {
  const char *what;
  std::string document;
  Value expected;
};

// Inputs include a byte-order mark, DOCTYPEs with markup characters inside their literals, and
// comments and PIs anywhere, including inside a string. Also covered: CDATA, character references
// with leading zeros, CR-LF folded to LF, signed, hex and unsigned integers, alternate spellings
// of infinity, base64 broken across lines with padding split between lines, and undeclared
// entities in <plist> attributes where an external subset could declare them.
TEST(XmlReader, AcceptsWhatConformingWritersProduce) {
  const Accepted cases[] = {
      {"no declaration, no DOCTYPE", "<plist><true/></plist>", Bool(true)},
      {"byte-order mark, lower-case encoding, another DOCTYPE",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone='yes'?>\n"
       "<!DOCTYPE plist SYSTEM \"file:///nowhere.dtd\">\n<plist version=\"1.0\"><false/></plist>",
       Bool(false)},
      {"DOCTYPE with single-quoted identifiers",
       "<!DOCTYPE plist PUBLIC '-//X//Y//EN' 'http://x.invalid/y'><plist><integer>1</integer></plist>",
       Int(1)},
      {"bare DOCTYPE", "<!DOCTYPE plist>\n<plist><integer>1</integer></plist>", Int(1)},
      {"system literal with markup characters",
       "<!DOCTYPE plist SYSTEM \"a<b[c]>d\"><plist><integer>3</integer></plist>", Int(3)},
      {"public and system literals with markup characters",
       "<!DOCTYPE plist PUBLIC \"-//X//Y//EN\" 'x<y>[z]'>\n<plist><integer>4</integer></plist>",
       Int(4)},
      {"leading whitespace", "\n\n  \t<?xml version=\"1.0\"?><plist><integer>2</integer></plist>",
       Int(2)},
      {"comments and processing instructions everywhere",
       "<?xml version=\"1.0\"?><!-- a --><?pi x?><!DOCTYPE plist><!-- b --><plist>"
       "<!-- c --><dict><!-- d --><key>k</key><!-- e --><?pi?><string>v</string></dict>"
       "<!-- f --></plist><!-- g --><?pi?>\n",
       Dict({{"k", Str("v")}})},
      {"a comment and a PI inside a string", Bare("<string>a<!-- x -->b<?pi y?>c</string>"),
       Str("abc")},
      {"CDATA", Bare("<string>x<![CDATA[a<b&c]]>y<![CDATA[]]></string>"), Str("xa<b&cy")},
      {"predefined entities", Bare("<string>&amp;&lt;&gt;&quot;&apos;</string>"),
       Str("&<>\"'")},
      {"character references",
       Bare("<string>&#65;&#x42;&#x1F600;&#128512;&#13;&#x9;&#0000065;</string>"),
       Str("AB\xF0\x9F\x98\x80\xF0\x9F\x98\x80\r\tA")},
      {"line ends normalised", Bare("<string>a\r\nb\rc\n</string>"), Str("a\nb\nc\n")},
      {"line ends normalised in CDATA", Bare("<string><![CDATA[a\r\nb\r]]></string>"),
       Str("a\nb\n")},
      {"entity in a key", Bare("<dict><key>a&amp;b</key><true/></dict>"),
       Dict({{"a&b", Bool(true)}})},
      {"empty forms",
       Bare("<array><string/><data/><data></data><dict/><array/><true></true>"
            "<dict><key/><string></string></dict></array>"),
       Array({Str(""), Bytes(""), Bytes(""), Dict({}), Array({}), Bool(true),
              Dict({{"", Str("")}})})},
      {"whitespace inside tags and between elements",
       "<plist version = '1.0' >\n <array >\n\t<string >x</string >\n <true />\n</array\n>\n</plist >",
       Array({Str("x"), Bool(true)})},
      {"whitespace around numbers and dates",
       Bare("<array><integer> 5\n</integer><real>\t2.5 </real>"
            "<date>\n2026-12-11T09:10:17Z\n</date></array>"),
       Array({Int(5), Real(2.5), DateAtUnix(1796980217)})},
      {"signed and hexadecimal integers",
       Bare("<array><integer>+7</integer><integer>0x1F</integer><integer>-0x10</integer></array>"),
       Array({Int(7), Int(31), Int(-16)})},
      {"unsigned 64-bit integers above the signed range",
       Bare("<array><integer>9223372036854775808</integer><integer>18446744073709551615</integer>"
            "<integer>0xFFFFFFFFFFFFFFFE</integer></array>"),
       Array({Unsigned(uint64_t{1} << 63), Unsigned(UINT64_MAX), Unsigned(UINT64_MAX - 1)})},
      {"reals as other writers spell them",
       Bare("<array><real>1</real><real>-infinity</real><real>+infinity</real><real>inf</real>"
            "<real>1.5000000000000001e+300</real></array>"),
       Array({Real(1.0), Real(-HUGE_VAL), Real(HUGE_VAL), Real(HUGE_VAL), Real(1.5e300)})},
      {"base64 broken and indented any way",
       Bare("<data>\n\t\tZm9v\r\n  YmFy\n YQ=\n=\n\t</data>"), Bytes("foobara")},
      {"keys in any order", Bare("<dict><key>b</key><integer>2</integer><key>a</key><integer>1</integer></dict>"),
       Dict({{"a", Int(1)}, {"b", Int(2)}})},
      {"non-ASCII text in place and decoded",
       Bare("<array><string>caf\xC3\xA9</string><string>caf\xC3\xA9&amp;</string></array>"),
       Array({Str("caf\xC3\xA9"), Str("caf\xC3\xA9&")})},
      {"a leading U+FEFF inside a string is content", Bare("<string>\xEF\xBB\xBFx</string>"),
       Str("\xEF\xBB\xBFx")},
      {"'>' in text, but never after ']]'",
       Bare("<dict><key>a>b</key><string>]]]&gt;]>a>]] ]<![CDATA[>]]></string></dict>"),
       Dict({{"a>b", Str("]]]>]>a>]] ]>")}})},
      {"comments at the edge of what XML allows",
       "<!----><plist><!-- - --><!--a-b--><true/></plist>", Bool(true)},
      {"processing instruction targets XML allows",
       "<?xml-stylesheet href=\"a.css\"?><?caf\xC3\xA9 x?><plist><string>a<?_.b-c\xC2\xB7?>"
       "</string></plist>",
       Str("a")},
      {"every character a public identifier may hold, and a name beyond ASCII",
       "<!DOCTYPE caf\xC3\xA9 PUBLIC \"-'()+,./:=?;!*#@$_% aZ09\n\" ''\n>\n<plist><true/></plist>",
       Bool(true)},
      {"the declaration in full, spaced out",
       "<?xml version='1.10' encoding = \"UTF-8\" standalone = 'no' ?><plist><true/></plist>",
       Bool(true)},
      {"the declaration with a version and standalone",
       "<?xml version=\"1.0\" standalone=\"yes\"?><plist><true/></plist>", Bool(true)},
      {"any well-formed attributes on <plist>",
       "<plist version=\"1.0\" x:y='a&amp;&#x41;&lt;\">' caf\xC3\xA9=\"&#x1F600;\" x:z=''>"
       "<true/></plist>",
       Bool(true)},
      // An external subset may declare entities the reader never sees; a
      // reference to one in an attribute breaks only validity.
      {"an entity the external subset may declare, in a <plist> attribute",
       "<!DOCTYPE plist SYSTEM \"x\"><plist version=\"&nbsp;\"><true/></plist>", Bool(true)},
      {"such an entity beside others, with a public identifier, not standalone",
       "<?xml version=\"1.0\" standalone=\"no\"?><!DOCTYPE plist PUBLIC \"-//X//Y//EN\" \"u\">"
       "<plist a='&amp;&caf\xC3\xA9;&#65;' b=\"&x:y-z.1;\"><true/></plist>",
       Bool(true)},
  };
  // Every case is read as immutable; the mutability options have tests of their own further down.
  for (const Accepted &c : cases) {
    // The error starts as a non-null sentinel, so the later check proves the reader writes nullptr
    // on success rather than leaving the pointer as it was.
    CFStringRef error = CFSTR("untouched");
    auto data = DataOf(c.document);
    const Value value = Value::Adopt(
        CFPropertyListCreateFromXMLData(nullptr, data.get(), kCFPropertyListImmutable, &error));
    // SameValue is used rather than CFEqual, so the number's kind and the bits of a real are
    // checked as well.
    EXPECT_TRUE(SameValue(value.get(), c.expected.get()))
        << c.what << ": got " << Describe(value.get());
    EXPECT_EQ(error, nullptr) << c.what;
    // On an unexpected error the string is released so the loop does not leak while reporting the
    // failure.
    if (error != nullptr) CFRelease(error);
  }
}

// Each case must give a null result and a non-null error. The two deep documents probe the limit
// of 512 levels from both sides: with leaves and with an empty container.
TEST(XmlReader, RefusesMalformedDocuments) {
  // Both strings are built before the table, since the table holds them by value.
  std::string too_deep, too_deep_empty;
  // 513 nested arrays, one level past the 512 that the round-trip test accepts.
  for (int i = 0; i < 513; ++i) too_deep += "<array>";
  for (int i = 0; i < 513; ++i) too_deep += "</array>";
  // 512 arrays plus an empty dict inside them: the dict alone is the 513th level, so an empty
  // container must count as a level too.
  for (int i = 0; i < 512; ++i) too_deep_empty += "<array>";
  too_deep_empty += "<dict/>";
  for (int i = 0; i < 512; ++i) too_deep_empty += "</array>";
  const struct {
    const char *what;
    std::string document;
  } cases[] = {
      {"empty", ""},
      {"whitespace", " \n\t"},
      {"no value", Bare("")},
      {"empty plist element", "<plist/>"},
      {"no plist element", "<dict/>"},
      {"only an end tag", "</plist>"},
      {"no end tag", "<plist><string>a</string>"},
      {"internal subset",
       "<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><string>&x;</string></plist>"},
      {"empty internal subset", "<!DOCTYPE plist []><plist><true/></plist>"},
      {"internal subset after a literal holding '<'",
       "<!DOCTYPE plist SYSTEM \"a<b\" [<!ENTITY x \"y\">]><plist><string>&x;</string></plist>"},
      {"unterminated system literal", "<!DOCTYPE plist SYSTEM \"a<b><plist><true/></plist>"},
      {"entity declaration", "<!ENTITY x \"y\"><plist><true/></plist>"},
      {"unknown DOCTYPE keyword", "<!DOCTYPE plist FOO \"x\"><plist><true/></plist>"},
      {"unterminated DOCTYPE", "<!DOCTYPE plist PUBLIC \"x\" \"y\""},
      {"second DOCTYPE", "<!DOCTYPE plist><!DOCTYPE plist><plist><true/></plist>"},
      {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><true/></plist>"},
      {"misplaced declaration", Bare("<?xml version=\"1.0\"?><true/>")},
      {"unterminated declaration", "<?xml version=\"1.0\""},
      {"unterminated comment", Bare("<true/><!-- x")},
      {"unterminated processing instruction", Bare("<true/><?pi")},
      {"unterminated CDATA", Bare("<string><![CDATA[x</string>")},
      {"unknown entity", Bare("<string>&nbsp;</string>")},
      {"bare ampersand", Bare("<string>a & b</string>")},
      {"unterminated reference", Bare("<string>&amp</string>")},
      {"reference to NUL", Bare("<string>&#0;</string>")},
      {"reference to a C0 control", Bare("<string>&#1;</string>")},
      {"reference to a surrogate", Bare("<string>&#xD800;</string>")},
      {"reference to U+FFFE", Bare("<string>&#xFFFE;</string>")},
      {"reference beyond Unicode", Bare("<string>&#x110000;</string>")},
      {"huge reference", Bare("<string>&#99999999999999999999;</string>")},
      {"empty reference", Bare("<string>&#;</string>")},
      {"empty hex reference", Bare("<string>&#x;</string>")},
      {"upper-case X in a reference", Bare("<string>&#X41;</string>")},
      {"bad digit in reference", Bare("<string>&#12a;</string>")},
      {"unknown element", Bare("<foo/>")},
      {"unknown element in a dict", Bare("<dict><key>a</key><foo/></dict>")},
      {"nested plist", Bare("<plist><true/></plist>")},
      {"mismatched container end", Bare("<array></dict>")},
      {"mismatched leaf end", Bare("<string>x</key>")},
      {"end tag of another leaf", Bare("<integer>1</real>")},
      {"end tag extending the name", Bare("<string>x</strings>")},
      {"end tag with a name byte after the name", Bare("<array><true/></array.x>")},
      {"end tag with a digit after the name", Bare("<dict><key>a</key1><true/></dict>")},
      {"end tag short of the name", Bare("<string>x</strin>")},
      {"unterminated string", "<plist><string>abc"},
      {"invalid UTF-8", Bare("<string>\xFF</string>")},
      {"overlong UTF-8", Bare("<string>\xC0\xAF</string>")},
      {"encoded surrogate", Bare("<string>\xED\xA0\x80</string>")},
      {"invalid UTF-8 in a comment", Bare("<true/><!-- \xFE -->")},
      {"NUL in a string", Bare(std::string("<string>a\0b</string>", 20))},
      {"NUL after the document", Bare("<true/>") + std::string(1, '\0')},
      {"literal C0 control", Bare("<string>\x01</string>")},
      {"literal U+FFFF", Bare("<string>\xEF\xBF\xBF</string>")},
      {"empty integer", Bare("<integer/>")},
      {"fractional integer", Bare("<integer>1.5</integer>")},
      {"word integer", Bare("<integer>ten</integer>")},
      {"integer beyond 64 bits unsigned", Bare("<integer>18446744073709551616</integer>")},
      {"hex integer beyond 64 bits", Bare("<integer>0x10000000000000000</integer>")},
      {"integer below 64 bits signed", Bare("<integer>-9223372036854775809</integer>")},
      {"empty real", Bare("<real></real>")},
      {"word real", Bare("<real>pi</real>")},
      {"real beyond double", Bare("<real>1e400</real>")},
      {"two points", Bare("<real>1.2.3</real>")},
      {"bad base64 character", Bare("<data>Zm9v!</data>")},
      {"missing base64 padding", Bare("<data>Zg=</data>")},
      {"base64 after padding", Bare("<data>Zg==Zg==</data>")},
      {"bad month", Bare("<date>2026-13-01T00:00:00Z</date>")},
      {"not a date", Bare("<date>yesterday</date>")},
      {"empty date", Bare("<date/>")},
      {"date with offset", Bare("<date>2026-12-11T09:10:17+01:00</date>")},
      {"two root values", Bare("<string>a</string><string>b</string>")},
      {"text after the document", Bare("<true/>") + "x"},
      {"element after the document", Bare("<true/>") + "<true/>"},
      {"second plist", Bare("<true/>") + Bare("<true/>")},
      {"key at the root", Bare("<key>a</key>")},
      {"key in an array", Bare("<array><key>a</key></array>")},
      {"dictionary value missing", Bare("<dict><key>a</key></dict>")},
      {"two keys in a row", Bare("<dict><key>a</key><key>b</key><string/></dict>")},
      {"value without key", Bare("<dict><string>x</string></dict>")},
      {"duplicate keys", Bare("<dict><key>a</key><true/><key>a</key><false/></dict>")},
      {"duplicate keys spelt differently",
       Bare("<dict><key>a</key><true/><key>&#97;</key><false/></dict>")},
      {"attribute on a value", Bare("<string a=\"b\">x</string>")},
      {"text in an array", Bare("<array>x</array>")},
      {"text in a dict", Bare("<dict>x<key>a</key><true/></dict>")},
      {"text beside the root value", Bare("x<true/>")},
      {"CDATA in an array", Bare("<array><![CDATA[x]]></array>")},
      {"element in a string", Bare("<string><b/></string>")},
      {"element in an integer", Bare("<integer><integer>1</integer></integer>")},
      {"text in true", Bare("<true>yes</true>")},
      {"less-than in an attribute", "<plist version=\"<\"><true/></plist>"},
      {"attribute without value", "<plist version><true/></plist>"},
      {"unterminated attribute", "<plist version=\"1.0><true/></plist>"},
      {"513 levels", Bare(too_deep)},
      {"an empty container at level 513", Bare(too_deep_empty)},
  };
  // A refusal needs both halves: a null value and an error that says why. A reader that returned
  // null silently would fail the second check.
  for (const auto &c : cases) {
    CFStringRef error = nullptr;
    auto data = DataOf(c.document);
    const Value value = Value::Adopt(
        CFPropertyListCreateFromXMLData(nullptr, data.get(), kCFPropertyListImmutable, &error));
    EXPECT_EQ(value.get(), nullptr) << c.what << ": got " << Describe(value.get());
    EXPECT_NE(error, nullptr) << c.what;
    if (error != nullptr) CFRelease(error);
  }
}

// What XML 1.0 calls not well-formed, one group per rule; each case must be
// refused for its own fault (the reason names it), not for another one.
TEST(XmlReader, RefusesWhatXmlCallsNotWellFormed) {
  // A minimal valid root placed after the part under test, so any refusal comes from that part
  // alone.
  const std::string kRoot = "<plist><true/></plist>";
  // Prefixes a DOCTYPE to the valid root.
  const auto Doctype = [&](const std::string &declaration) { return declaration + kRoot; };
  // The attributes are appended straight after "<?xml", so each caller supplies its own leading
  // space; Declared("") tests a declaration with no attributes at all.
  const auto Declared = [&](const std::string &attributes) {
    return "<?xml" + attributes + "?>" + kRoot;
  };
  // Builds a <plist> start tag with the given attributes, again with no space added.
  const auto Rooted = [](const std::string &attributes) {
    return "<plist" + attributes + "><true/></plist>";
  };
  // `reason` must appear somewhere in the error text, so a case refused for some other fault fails
  // the test.
  const struct {
    const char *reason;
    std::string document;
  } cases[] = {
      // "]]>" in character data
      {"']]>' in text", Bare("<string>a]]>b</string>")},
      {"']]>' in text", Bare("<string>a]]]>b</string>")},
      {"']]>' in text", Bare("<dict><key>]]></key><true/></dict>")},
      {"']]>' in text", Bare("<string>caf\xC3\xA9&amp;]]></string>")},
      {"']]>' in text", Bare("<string><![CDATA[x]]>]]></string>")},
      {"']]>' in text", Bare("<string>a\r\n]]>b</string>")},
      // comments
      {"'--' inside a comment", "<!-- a -- b -->" + kRoot},
      {"'--' inside a comment", "<!-- a --->" + kRoot},
      {"'--' inside a comment", Bare("<!-- -- --><true/>")},
      {"'--' inside a comment", Bare("<string>a<!-- b--c -->d</string>")},
      {"'--' inside a comment", Bare("<true/>") + "<!-- x --->"},
      // processing instruction targets
      {"target is not a name", "<?1pi?>" + kRoot},
      {"target is not a name", "<? pi?>" + kRoot},
      {"target is not a name", "<?pi/x?>" + kRoot},
      {"target is not a name", "<?\xC2\xB7pi?>" + kRoot},
      {"target is not a name", Bare("<string>a<?-pi?>b</string>")},
      {"target is not a name", Bare("<true/><?pi\xC2\xA0x?>")},
      // public identifiers
      {"public identifier", Doctype("<!DOCTYPE plist PUBLIC \"-//X//Y<EN\" \"u\">")},
      {"public identifier", Doctype("<!DOCTYPE plist PUBLIC \"a\tb\" \"u\">")},
      {"public identifier", Doctype("<!DOCTYPE plist PUBLIC 'a[b]' 'u'>")},
      {"public identifier", Doctype("<!DOCTYPE plist PUBLIC 'a\"b' 'u'>")},
      {"public identifier", Doctype("<!DOCTYPE plist PUBLIC \"caf\xC3\xA9\" \"u\">")},
      // document type declarations
      {"malformed DOCTYPE", Doctype("<!DOCTYPE plist SYSTEM>")},
      {"a quoted value was expected", Doctype("<!DOCTYPE plist SYSTEM >")},
      {"malformed DOCTYPE", Doctype("<!DOCTYPE plist PUBLIC \"-//X//Y//EN\">")},
      {"malformed DOCTYPE", Doctype("<!DOCTYPE plist \"u\">")},
      {"malformed DOCTYPE", Doctype("<!DOCTYPE plist PUBLIC \"-//X//Y//EN\" \"u\" \"v\">")},
      {"malformed DOCTYPE", Doctype("<!DOCTYPEplist>")},
      {"malformed DOCTYPE", Doctype("<!DOCTYPE plist SYSTEM\"u\">")},
      {"malformed DOCTYPE", Doctype("<!DOCTYPE plist PUBLIC \"-//X//Y//EN\"\"u\">")},
      {"malformed DOCTYPE", Doctype("<!DOCTYPE plist system \"u\">")},
      {"malformed DOCTYPE", Doctype("<!DOCTYPE 1plist>")},
      {"malformed DOCTYPE", Doctype("<!DOCTYPE >")},
      // the XML declaration
      {"without a version", Declared("")},
      {"without a version", Declared(" encoding=\"UTF-8\"")},
      {"without a version", Declared(" encoding=\"UTF-8\" version=\"1.0\"")},
      {"without a version", Declared(" VERSION=\"1.0\"")},
      {"misplaced attribute", Declared(" version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"")},
      {"misplaced attribute", Declared(" version=\"1.0\" version=\"1.0\"")},
      {"misplaced attribute", Declared(" version=\"1.0\" lang=\"en\"")},
      {"misplaced attribute", Declared(" version=\"1.0\" Encoding=\"UTF-8\"")},
      {"malformed XML declaration", Declared(" version=\"1.0\"encoding=\"UTF-8\"")},
      {"malformed XML declaration", Declared(" version='1.0' encoding='UTF-8'standalone='no'")},
      {"a quoted value was expected", Declared(" version=1.0")},
      {"standalone", Declared(" version=\"1.0\" standalone=\"maybe\"")},
      {"standalone", Declared(" version=\"1.0\" standalone=\"YES\"")},
      {"version other than 1.x", Declared(" version=\"2.0\"")},
      {"version other than 1.x", Declared(" version=\"1.\"")},
      {"version other than 1.x", Declared(" version=\"1.0 \"")},
      {"encoding other than UTF-8", Declared(" version=\"1.0\" encoding=\"\"")},
      {"encoding other than UTF-8", Declared(" version=\"1.0\" encoding=\" UTF-8\"")},
      // attributes on <plist>
      {"duplicate attribute", Rooted(" version=\"1.0\" version=\"1.0\"")},
      {"duplicate attribute", Rooted(" a='1' b='2' a='3'")},
      {"malformed <plist> tag", Rooted(" version=\"1.0\"a=\"b\"")},
      {"malformed <plist> tag", Rooted(" 1a=\"b\"")},
      {"malformed <plist> tag", Rooted(" -a=\"b\"")},
      {"unknown entity", Rooted(" version=\"&x;\"")},
      {"unknown entity", Rooted(" version=\"1&amp;0&nbsp;\"")},
      // Where no external subset can declare it, or the document says it
      // needs none, or the value would be needed.
      {"unknown entity", "<!DOCTYPE plist>" + Rooted(" version=\"&nbsp;\"")},
      {"unknown entity", "<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE plist SYSTEM \"x\">" +
                             Rooted(" version=\"&nbsp;\"")},
      {"unknown entity", "<!DOCTYPE plist SYSTEM \"x\">" + Rooted(" version=\"&1a;\"")},
      {"unknown entity", "<!DOCTYPE plist SYSTEM \"x\">" + Bare("<string>&nbsp;</string>")},
      {"character XML does not allow", Rooted(" version=\"&#0;\"")},
      {"character XML does not allow", Rooted(" version='&#x1;'")},
      {"malformed reference", Rooted(" version=\"a & b\"")},
  };
  // Unlike the test above, failures print the document itself, since several cases share one
  // reason.
  for (const auto &c : cases) {
    CFStringRef error = nullptr;
    auto data = DataOf(c.document);
    const Value value = Value::Adopt(
        CFPropertyListCreateFromXMLData(nullptr, data.get(), kCFPropertyListImmutable, &error));
    EXPECT_EQ(value.get(), nullptr) << c.document << ": got " << Describe(value.get());
    const std::string text = Utf8Of(error);
    // A substring search, so the reason need only be contained in the error text, not equal to it.
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.document << ": " << text;
    if (error != nullptr) CFRelease(error);
  }
}

// The document's text in UTF-16 of either byte order, after its mark.
std::string Utf16Document(const std::string &utf8, bool big_endian) {
  // Takes UTF-8 text and returns UTF-16 bytes in the chosen order, led by the matching mark.
  auto text = CFRef<CFStringRef>::Adopt(
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(utf8.data()),
                              static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
  // The range covers the whole string, measured in UTF-16 units as CFString counts them.
  const CFRange all = CFRangeMake(0, CFStringGetLength(text.get()));
  const CFStringEncoding encoding = big_endian ? kCFStringEncodingUTF16BE : kCFStringEncodingUTF16LE;
  CFIndex used = 0;
  // The first call passes no buffer, so it only reports in `used` how many bytes the conversion
  // needs.
  CFStringGetBytes(text.get(), all, encoding, 0, false, nullptr, 0, &used);
  // The string is sized to that count, and the second call fills it.
  std::string bytes(static_cast<size_t>(used), '\0');
  CFStringGetBytes(text.get(), all, encoding, 0, false, reinterpret_cast<UInt8 *>(bytes.data()),
                   used, &used);
  // CFStringGetBytes was asked for no external representation, so the mark is added here: FE FF
  // for big-endian, FF FE for little-endian.
  return (big_endian ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) + bytes;
}

// The cases span both byte orders and three declaration forms, including none and a lower-case
// encoding name. Each document is also read with both mutable options, and there are astral
// characters, CR-LF, CDATA and the largest unsigned integer, all of which must survive decoding.
TEST(XmlReader, ReadsUtf16WithItsByteOrderMarkInEitherOrder) {
  // The body contains CR-LF inside the string, which must come back as a single LF in the expected
  // value.
  const std::string body =
      "<plist version=\"1.0\">\n<dict>\n\t<key>caf\xC3\xA9 \xF0\x9F\x98\x80</key>\n"
      "\t<array><string>a&amp;b\r\nc<![CDATA[<x>]]>&#x1F600;</string><integer>18446744073709551615</integer>"
      "<data>Zm9v</data></array>\n</dict>\n</plist>\n";
  const Value expected =
      Dict({{"caf\xC3\xA9 \xF0\x9F\x98\x80",
             Array({Str("a&b\nc<x>\xF0\x9F\x98\x80"), Unsigned(UINT64_MAX), Bytes("foo")})}});
  for (const bool big_endian : {true, false}) {
    for (const char *declaration : {"", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n",
                                    "<?xml version='1.0' encoding='utf-16' standalone='yes'?>"}) {
      SCOPED_TRACE(std::string(big_endian ? "big-endian " : "little-endian ") + declaration);
      // Only this parse includes the DOCTYPE, so the DOCTYPE is tested after each of the three
      // declaration forms.
      const Value value = Parse(Utf16Document(declaration + kDoctype + body, big_endian));
      EXPECT_TRUE(SameValue(value.get(), expected.get())) << Describe(value.get());
      // The mutable options must yield the same values; this is checked without the DOCTYPE.
      for (const CFOptionFlags option : {kCFPropertyListMutableContainers,
                                         kCFPropertyListMutableContainersAndLeaves}) {
        EXPECT_TRUE(SameValue(Parse(Utf16Document(declaration + body, big_endian), option).get(),
                              expected.get()));
      }
    }
  }
  // A UTF-8 document may start with the mark too.
  EXPECT_TRUE(SameValue(Parse("\xEF\xBB\xBF" + body).get(), expected.get()));
}

// Each case must give a null result and an error. The cases cover a bad length or surrogates, NUL,
// and U+FFFE in UTF-16, a declared encoding that contradicts the bytes, UTF-16 with no mark, and a
// second mark after the first.
TEST(XmlReader, RefusesMalformedUtf16) {
  // One valid UTF-16 document in each order, used as the base that several cases damage.
  const std::string plist = Bare("<string>x</string>");
  const std::string big = Utf16Document(plist, true), little = Utf16Document(plist, false);
  const struct {
    const char *what;
    std::string document;
  } cases[] = {
      {"only the mark", "\xFE\xFF"},
      {"odd length", big + std::string(1, '\0')},
      {"a high surrogate alone", Utf16Document(Bare("<string>"), true) + "\xD8\x3D" +
                                     Utf16Document("</string></plist>", true).substr(2)},
      {"a low surrogate alone", Utf16Document(Bare("<string>"), false) + std::string("\x00\xDE", 2) +
                                    Utf16Document("</string></plist>", false).substr(2)},
      {"a high surrogate at the end", big + "\xD8\x3D"},
      {"NUL", little + std::string("\0\0", 2)},
      {"U+FFFE", Utf16Document(Bare("<string>"), true) + "\xFF\xFE" +
                     Utf16Document("</string></plist>", true).substr(2)},
      {"declared UTF-8", Utf16Document("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + plist, true)},
      {"UTF-8 declared UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + plist},
      {"UTF-16 without a mark", big.substr(2)},
      {"the mark twice", Utf16Document("\xEF\xBB\xBF" + plist, false)},
  };
  // The same null-result, non-null-error check as the other refusal tables.
  for (const auto &c : cases) {
    CFStringRef error = nullptr;
    auto data = DataOf(c.document);
    const Value value = Value::Adopt(
        CFPropertyListCreateFromXMLData(nullptr, data.get(), kCFPropertyListImmutable, &error));
    EXPECT_EQ(value.get(), nullptr) << c.what << ": got " << Describe(value.get());
    EXPECT_NE(error, nullptr) << c.what;
    if (error != nullptr) CFRelease(error);
  }
}

TEST(XmlReader, SaysWhatWasWrongAndWhere) {
  CFStringRef error = nullptr;
  auto data = DataOf("<plist>\n<dict>\n<key>a</key>\n<true/>\n<key>a</key>\n<true/>\n</dict>\n</plist>");
  EXPECT_EQ(CFPropertyListCreateFromXMLData(nullptr, data.get(), kCFPropertyListImmutable, &error),
            nullptr);
  const std::string text = Utf8Of(error);
  EXPECT_NE(text.find("duplicate"), std::string::npos) << text;
  EXPECT_NE(text.find("line 7"), std::string::npos) << text;
  if (error != nullptr) CFRelease(error);
}

// Null data must be reported through the error argument just like a malformed document, rather
// than returning null with no reason.
TEST(XmlReader, AcceptsNullDataAsMalformed) {
  CFStringRef error = nullptr;
  EXPECT_EQ(CFPropertyListCreateFromXMLData(nullptr, nullptr, kCFPropertyListImmutable, &error),
            nullptr);
  EXPECT_NE(error, nullptr);
  if (error != nullptr) CFRelease(error);
}

// A dict holding an array of a string and data "Zm9v" (three bytes, as the UTF-16 test shows) and
// a nested dict. This gives the mutability tests a container and a leaf of each kind to try.
const std::string kMixed = Bare(
    "<dict><key>a</key><array><string>s</string><data>Zm9v</data></array>"
    "<key>d</key><dict><key>n</key><integer>1</integer></dict></dict>");

// The reader's results are typed as immutable; these tests know better.
template <typename Mutable>
Mutable AsMutable(const void *object) {
  // The reader's result is typed as immutable, so the cast has to remove const as well as change
  // the type.
  return static_cast<Mutable>(const_cast<void *>(object));
}

CFArrayRef ArrayIn(CFTypeRef root) {
  // Assumes `root` is a dictionary with an "a" entry; the value found there is cast to an array
  // with no check.
  return static_cast<CFArrayRef>(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(root), CFSTR("a")));
}

// Under kCFPropertyListMutableContainers, the root dict, the array inside it and the nested dict
// must all accept changes.
TEST(XmlMutability, MutableContainersCanGrowAndLeavesStayShared) {
  const Value root = Parse(kMixed, kCFPropertyListMutableContainers);
  ASSERT_TRUE(root);
  auto dictionary = AsMutable<CFMutableDictionaryRef>(root.get());
  EXPECT_TRUE(CFDictionarySetValue(dictionary, CFSTR("new"), kCFBooleanTrue));
  auto array = AsMutable<CFMutableArrayRef>(ArrayIn(root.get()));
  EXPECT_TRUE(CFArrayAppendValue(array, kCFBooleanFalse));
  auto inner = AsMutable<CFMutableDictionaryRef>(CFDictionaryGetValue(dictionary, CFSTR("d")));
  EXPECT_TRUE(CFDictionarySetValue(inner, CFSTR("m"), kCFBooleanFalse));
  // The root started with "a" and "d"; adding "new" makes 3.
  EXPECT_EQ(CFDictionaryGetCount(dictionary), 3);
  // The array is looked up again from the root; its count of 3 (string, data, plus the appended
  // false) shows the change was made in place, not on a copy.
  EXPECT_EQ(CFArrayGetCount(ArrayIn(root.get())), 3);
}

// With leaves mutable as well, the string and the data inside the array must accept changes too.
TEST(XmlMutability, MutableLeavesCanBeChanged) {
  const Value root = Parse(kMixed, kCFPropertyListMutableContainersAndLeaves);
  ASSERT_TRUE(root);
  CFArrayRef array = ArrayIn(root.get());
  auto string = AsMutable<CFMutableStringRef>(CFArrayGetValueAtIndex(array, 0));
  EXPECT_TRUE(CFStringAppend(string, CFSTR("!")));
  // "s" plus the appended "!" gives "s!".
  EXPECT_TRUE(CFEqual(string, CFSTR("s!")));
  auto data = AsMutable<CFMutableDataRef>(CFArrayGetValueAtIndex(array, 1));
  EXPECT_TRUE(CFDataAppendBytes(data, reinterpret_cast<const UInt8 *>("d"), 1));
  // The data "Zm9v" decodes to 3 bytes; appending one makes 4.
  EXPECT_EQ(CFDataGetLength(data), 4);
}

// Mutating an immutable object aborts by design, so these run as death
// tests: each option must build exactly what it promises, not more.
TEST(XmlMutabilityDeathTest, ImmutableMeansImmutable) {
  // The threadsafe style re-runs the test binary up to the death statement in a child process, so
  // the parsing above is repeated there before the statement that must abort.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Value immutable = Parse(kMixed, kCFPropertyListImmutable);
  ASSERT_TRUE(immutable);
  // An empty pattern matches any output, so only the process's death is checked, not its message.
  EXPECT_DEATH(CFDictionarySetValue(AsMutable<CFMutableDictionaryRef>(immutable.get()),
                                    CFSTR("x"), kCFBooleanTrue),
               "");
  // The array inside an immutable root must be immutable too, not just the root.
  EXPECT_DEATH(CFArrayAppendValue(AsMutable<CFMutableArrayRef>(ArrayIn(immutable.get())),
                                  kCFBooleanTrue),
               "");
  const Value containers = Parse(kMixed, kCFPropertyListMutableContainers);
  ASSERT_TRUE(containers);
  // The containers-only option must still leave strings immutable, so appending to one has to
  // abort.
  EXPECT_DEATH(CFStringAppend(AsMutable<CFMutableStringRef>(
                                  CFArrayGetValueAtIndex(ArrayIn(containers.get()), 0)),
                              CFSTR("!")),
               "");
}

// CFEqual ignores mutability, so all three options must produce equal values.
TEST(XmlMutability, EveryOptionReadsTheSameValues) {
  const Value immutable = Parse(kMixed, kCFPropertyListImmutable);
  ASSERT_TRUE(immutable);
  for (CFOptionFlags option :
       {kCFPropertyListMutableContainers, kCFPropertyListMutableContainersAndLeaves}) {
    EXPECT_TRUE(CFEqual(Parse(kMixed, option).get(), immutable.get())) << option;
  }
  // Duplicate keys are refused whichever way dictionaries are built.
  for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainers,
                               kCFPropertyListMutableContainersAndLeaves}) {
    // Parse's result converts to false when the reader returns null, so this checks the refusal
    // itself under each option.
    EXPECT_FALSE(Parse(Bare("<dict><key>a</key><true/><key>a</key><true/></dict>"), option))
        << option;
  }
}

// Damaged copies of valid documents: every truncation and many random bit
// flips. Each must parse or fail cleanly; the sanitizer build catches any
// read beyond the bytes.
TEST(XmlReader, SurvivesTruncationAndBitFlips) {
  // The first document is the writer's own output with every leaf kind; the second adds CDATA, a
  // character reference and a comment, which the writer never produces.
  const std::vector<std::string> documents = {
      Write(Dict({{"a", Array({Str("x&y"), Int(-12), Real(0.5), Bool(true)})},
                  {"b", Bytes("binary\x01\x02")},
                  {"c", DateAtUnix(1796980217)},
                  {"d", Dict({{"\xC3\xA9", Str("\xF0\x9F\x98\x80")}})}})
                .get()),
      Bare("<array><string>a<![CDATA[b]]>&#x41;<!--c--></string><data>Zm9v</data></array>"),
  };
  // A fixed seed makes the bit flips the same on every run, so any failure can be reproduced.
  std::mt19937 random(1211);
  for (const std::string &document : documents) {
    // Each document must parse cleanly before damage, so a later failure is caused by the damage.
    ASSERT_TRUE(Parse(document)) << document;
    // Every proper prefix, from empty to one byte short, is read.
    for (size_t length = 0; length < document.size(); ++length) {
      // A heap copy of exactly that length, so that reading past it is
      // visible to the address sanitizer.
      auto data = DataOf(document.substr(0, length));
      // The error argument is null here, so the reader must also handle having nowhere to store
      // its error.
      CFTypeRef value =
          CFPropertyListCreateFromXMLData(nullptr, data.get(), kCFPropertyListImmutable, nullptr);
      if (value != nullptr) CFRelease(value);
    }
    // Rounds cycle through 1 to 4 flips; for example, round 5 makes 1 + 5 % 4 = 2 flips.
    for (int round = 0; round < 3000; ++round) {
      std::string damaged = document;
      const int flips = 1 + round % 4;
      for (int i = 0; i < flips; ++i) {
        // Picks a byte position and one of its 8 bits. Two flips may land on the same bit and
        // cancel, leaving that copy undamaged.
        damaged[random() % damaged.size()] ^= static_cast<char>(1 << (random() % 8));
      }
      // Both the immutable option and the fully mutable one are tried, since they build different
      // objects.
      for (CFOptionFlags option : {kCFPropertyListImmutable, kCFPropertyListMutableContainersAndLeaves}) {
        const Value value = Parse(damaged, option);
        if (value) {
          // Any value the reader accepts from damaged input must also be accepted by the writer
          // and read back the same. If the writer refused, parsing "<null>" would give null and
          // the comparison would fail.
          EXPECT_TRUE(SameValue(Parse(Write(value.get())).get(), value.get())) << damaged;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvan::test
