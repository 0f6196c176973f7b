#include "platform/prefs/preference_file_splice.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <string_view>
#include <utility>

#include "platform/cf/cf.h"
#include "platform/cf/cf_property_list.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/preference_index_file.hpp"
#include "platform/prefs/preference_value_encoding.hpp"

namespace tolvan::prefs {
namespace {

// A damaged or disagreeing old file or index: the save writes the whole
// dictionary.
constexpr OSStatus kCannotSplice = EBADMSG;

constexpr std::string_view kKeyLineStart = "\t<key>";
constexpr std::string_view kKeyLineEnd = "</key>\n";
// Where the next pair of the root dictionary begins: no value's text holds
// it, since '<' in text is escaped and nested lines are indented further.
constexpr std::string_view kNextKeyLine = "\n\t<key>";
constexpr std::string_view kEmptyDictionary = "<dict/>\n";
constexpr std::string_view kOpenDictionary = "<dict>\n";
constexpr std::string_view kCloseDictionary = "</dict>\n";

// The bytes the writer escapes in text: XML's & < > and a carriage return.
constexpr std::array<bool, 256> MakeEscapedBytes() {
  std::array<bool, 256> escaped{};
  for (unsigned char c : {'&', '<', '>', '\r'}) escaped[c] = true;
  return escaped;
}
constexpr std::array<bool, 256> kEscapedBytes = MakeEscapedBytes();

bool IsOwnText(std::string_view key) {
  return std::none_of(key.begin(), key.end(),
                      [](char c) { return kEscapedBytes[static_cast<unsigned char>(c)]; });
}

std::string_view TextOf(CFDataRef data) {
  return {reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
          static_cast<size_t>(CFDataGetLength(data))};
}

CFDataRef CreateXml(CFPropertyListRef value) {
  return CFPropertyListCreateXMLData(kCFAllocatorDefault, value);
}

// The writer's document of a root dictionary, around its pairs: what
// comes before the first pair and after the last, and the whole document
// of an empty dictionary. Taken from the writer, so that it is its own.
struct DocumentFrame {
  std::string head;
  std::string tail;
  std::string empty;

  [[nodiscard]] bool Make() {
    auto none = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(
        kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
        &kCFTypeDictionaryValueCallBacks));
    auto document = CFRef<CFDataRef>::Adopt(none ? CreateXml(none.get()) : nullptr);
    if (!document) return false;
    empty = TextOf(document.get());
    const size_t at = empty.find(kEmptyDictionary);
    if (at == std::string::npos) return false;
    head = empty.substr(0, at);
    head += kOpenDictionary;
    tail = kCloseDictionary;
    tail += empty.substr(at + kEmptyDictionary.size());
    return true;
  }
};

// The line the writer gives key in the root dictionary, for a key whose
// text it escapes.
[[nodiscard]] bool WrittenKeyLine(std::string_view key, const DocumentFrame &frame,
                                  std::string *line) {
  auto string = CFRef<CFStringRef>::Adopt(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(key.data()),
                              static_cast<CFIndex>(key.size()), kCFStringEncodingUTF8, false));
  if (!string) return false;
  const void *keys[] = {string.get()};
  const void *values[] = {kCFBooleanTrue};
  auto pair = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(
      kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
      &kCFTypeDictionaryValueCallBacks));
  auto document = CFRef<CFDataRef>::Adopt(pair ? CreateXml(pair.get()) : nullptr);
  if (!document) return false;
  const std::string_view text = TextOf(document.get());
  const size_t end = text.find('\n', frame.head.size());
  if (!text.starts_with(frame.head) || end == std::string_view::npos) return false;
  line->assign(text.substr(frame.head.size(), end + 1 - frame.head.size()));
  return true;
}

// A document cut into the spans of its root dictionary's pairs, one after
// another, each checked to begin with the line of the key expected there.
class PairSpans {
 public:
  // False when document is not frame's document of a dictionary with
  // pairs.
  [[nodiscard]] bool Open(std::string_view document, const DocumentFrame &frame) {
    if (document.size() < frame.head.size() + frame.tail.size() ||
        !document.starts_with(frame.head) || !document.ends_with(frame.tail)) {
      return false;
    }
    text_ = document;
    at_ = frame.head.size();
    end_ = document.size() - frame.tail.size();
    frame_ = &frame;
    return at_ < end_;
  }

  // The span of the next pair, which must be key's (UTF-8): its key line,
  // its value's lines, up to where the next pair begins.
  [[nodiscard]] bool Next(std::string_view key, std::string_view *span) {
    size_t value_at = 0;
    if (!KeyLineAt(key, &value_at)) return false;
    const size_t next = text_.substr(0, end_).find(kNextKeyLine, value_at);
    const size_t span_end = next == std::string_view::npos ? end_ : next + 1;
    if (span_end <= value_at) return false;
    *span = text_.substr(at_, span_end - at_);
    at_ = span_end;
    return true;
  }

  bool AtEnd() const { return frame_ == nullptr || at_ == end_; }

 private:
  // Whether key's line begins at at_; *value_at is where it ends. A key
  // with none of the bytes the writer escapes is its own text; another is
  // compared with the line the writer makes of it.
  [[nodiscard]] bool KeyLineAt(std::string_view key, size_t *value_at) const {
    const std::string_view rest = text_.substr(at_, end_ - at_);
    if (IsOwnText(key)) {
      const size_t length = kKeyLineStart.size() + key.size() + kKeyLineEnd.size();
      // One bound for the three compares, two of them of a constant size.
      if (rest.size() < length ||
          std::memcmp(rest.data(), kKeyLineStart.data(), kKeyLineStart.size()) != 0 ||
          std::memcmp(rest.data() + kKeyLineStart.size(), key.data(), key.size()) != 0 ||
          std::memcmp(rest.data() + kKeyLineStart.size() + key.size(), kKeyLineEnd.data(),
                      kKeyLineEnd.size()) != 0) {
        return false;
      }
      *value_at = at_ + length;
      return true;
    }
    std::string line;
    if (!WrittenKeyLine(key, *frame_, &line) || !rest.starts_with(line)) return false;
    *value_at = at_ + line.size();
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
  size_t end_ = 0;
  const DocumentFrame *frame_ = nullptr;
};

// One staged change, its key as UTF-8.
struct Change {
  std::string_view key;
  CFStringRef string;
  CFTypeRef value;  // null: removed
};

// The changes in ascending order of their keys' bytes, the order of the
// index and of the file; *converted holds the keys that are not ASCII.
[[nodiscard]] OSStatus ListChanges(const StagedChanges &changes, std::vector<Change> *list,
                                   std::deque<std::string> *converted) {
  std::vector<CFStringRef> keys;
  std::vector<CFTypeRef> values;
  if (!changes.CopyChanges(&keys, &values)) return memFullErr;
  std::string scratch;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string_view utf8;
    if (!Utf8OfString(keys[i], &scratch, &utf8)) return EINVAL;
    if (utf8.data() == scratch.data()) utf8 = converted->emplace_back(utf8);
    list->push_back(Change{utf8, keys[i], values[i]});
  }
  std::sort(list->begin(), list->end(),
            [](const Change &a, const Change &b) { return a.key < b.key; });
  return noErr;
}

// The writer's text of the values the changes set, as one dictionary.
[[nodiscard]] OSStatus WriteSetValues(const std::vector<Change> &changes,
                                      CFRef<CFDataRef> *text) {
  auto set = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!set) return memFullErr;
  for (const Change &change : changes) {
    if (change.value != nullptr && !CFDictionarySetValue(set.get(), change.string, change.value)) {
      return memFullErr;
    }
  }
  text->reset(CreateXml(set.get()));
  return *text ? noErr : memFullErr;
}

// The number of pairs after the changes, each change's key looked up in
// the old index.
[[nodiscard]] OSStatus CountPairsAfter(const IndexView &view, const std::vector<Change> &changes,
                                       size_t *pairs) {
  *pairs = view.pair_count();
  for (const Change &change : changes) {
    IndexPair found;
    const IndexRead read = view.Find(change.key, &found);
    if (read == IndexRead::kDamaged) return kCannotSplice;
    if (read == IndexRead::kFound && change.value == nullptr) --*pairs;
    if (read == IndexRead::kAbsent && change.value != nullptr) ++*pairs;
  }
  return noErr;
}

// Bytes of the same type, so that the copy is one memmove.
void Append(std::vector<unsigned char> *out, std::string_view text) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
  out->insert(out->end(), bytes, bytes + text.size());
}

// The new file's text, appended to from the old text's spans (runs of
// them that follow each other are copied at once) and the new pairs'.
class TextAppender {
 public:
  explicit TextAppender(std::vector<unsigned char> *out) : out_(out) {}

  void Copy(std::string_view span) {
    if (span.data() == run_.data() + run_.size()) {
      run_ = std::string_view(run_.data(), run_.size() + span.size());
      return;
    }
    Flush();
    run_ = span;
  }

  void Flush() {
    Append(out_, run_);
    run_ = {};
  }

 private:
  std::vector<unsigned char> *out_;
  std::string_view run_;
};

// The merge of the old pairs with the changes, both in key order.
class Splicer {
 public:
  Splicer(const std::vector<Change> &changes, PairSpans old_spans, PairSpans new_spans,
          SplicedFiles *out)
      : changes_(changes),
        old_spans_(old_spans),
        new_spans_(new_spans),
        out_(out),
        text_(&out->xml) {}

  [[nodiscard]] OSStatus Run(const IndexView &view) {
    const IndexRead read = view.VisitPairs([this](const IndexPair &pair) {
      error_ = Visit(pair);
      return error_ == noErr;
    });
    if (read == IndexRead::kDamaged) return kCannotSplice;
    if (read != IndexRead::kFound) return error_;
    while (next_ < changes_.size()) {
      OSStatus error = Apply(changes_[next_++]);
      if (error != noErr) return error;
    }
    if (!old_spans_.AtEnd() || !new_spans_.AtEnd()) return kCannotSplice;
    text_.Flush();
    return noErr;
  }

  size_t pairs() const { return pairs_; }

 private:
  [[nodiscard]] OSStatus Visit(const IndexPair &pair) {
    while (next_ < changes_.size() && changes_[next_].key < pair.key) {
      OSStatus error = Apply(changes_[next_++]);
      if (error != noErr) return error;
    }
    std::string_view span;
    if (!old_spans_.Next(pair.key, &span)) return kCannotSplice;
    if (next_ < changes_.size() && changes_[next_].key == pair.key) {
      return Apply(changes_[next_++]);
    }
    text_.Copy(span);
    ++pairs_;
    return out_->index.AppendEncoded(pair);
  }

  // A set value's pair, as the writer wrote it; a removal leaves nothing.
  [[nodiscard]] OSStatus Apply(const Change &change) {
    if (change.value == nullptr) return noErr;
    std::string_view span;
    if (!new_spans_.Next(change.key, &span)) return kCannotSplice;
    text_.Copy(span);
    ++pairs_;
    return out_->index.AppendValue(change.key, change.value);
  }

  const std::vector<Change> &changes_;
  PairSpans old_spans_;
  PairSpans new_spans_;
  SplicedFiles *out_;
  TextAppender text_;
  size_t next_ = 0;
  size_t pairs_ = 0;
  OSStatus error_ = noErr;
};

// A document's pairs: none when it is the empty dictionary's document.
[[nodiscard]] bool OpenSpans(std::string_view document, const DocumentFrame &frame,
                             PairSpans *spans) {
  return document == frame.empty || spans->Open(document, frame);
}

[[nodiscard]] OSStatus SpliceInto(const IndexView &view, std::string_view old_text,
                                  const StagedChanges &staged, SplicedFiles *out) {
  std::vector<Change> changes;
  std::deque<std::string> converted;
  OSStatus error = ListChanges(staged, &changes, &converted);
  if (error != noErr) return error;
  DocumentFrame frame;
  if (!frame.Make()) return memFullErr;
  CFRef<CFDataRef> set_text;
  error = WriteSetValues(changes, &set_text);
  if (error != noErr) return error;
  PairSpans old_spans, new_spans;
  if (!OpenSpans(old_text, frame, &old_spans) ||
      !OpenSpans(TextOf(set_text.get()), frame, &new_spans)) {
    return kCannotSplice;
  }
  // An empty old file must hold no pair in its index either, and the other
  // way round: the walk below only sees the index's side.
  if ((old_text == frame.empty) != (view.pair_count() == 0)) return kCannotSplice;
  size_t pairs = 0;
  error = CountPairsAfter(view, changes, &pairs);
  if (error != noErr) return error;
  error = out->index.Start(pairs, old_text.size() + TextOf(set_text.get()).size());
  if (error != noErr) return error;
  out->xml.reserve(old_text.size() + TextOf(set_text.get()).size());
  Append(&out->xml, frame.head);
  Splicer splicer(changes, old_spans, new_spans, out);
  error = splicer.Run(view);
  if (error != noErr) return error;
  // The count came from the slots, the pairs from the entries: slots that
  // do not lead to every entry are damage.
  if (splicer.pairs() != pairs) return kCannotSplice;
  if (pairs == 0) out->xml.clear();
  Append(&out->xml, pairs == 0 ? frame.empty : frame.tail);
  return noErr;
}

}  // namespace

bool SpliceSource::Open(int folder, const std::string &name, int file,
                        const struct stat &status) {
  MappedFile index;
  IndexView view;
  if (!OpenMatchingIndex(folder, name, status, &index, &view)) return false;
  // The size is the one the index records, checked against this file.
  MappedFile xml = MappedFile::Map(file, static_cast<size_t>(status.st_size));
  if (!xml) return false;
  xml_ = std::move(xml);
  index_ = std::move(index);
  view_ = view;
  return true;
}

void SpliceSource::Close() {
  xml_.reset();
  index_.reset();
  view_ = IndexView();
}

OSStatus SpliceText(const IndexView &view, std::string_view old_text,
                    const StagedChanges &changes, SplicedFiles *spliced) {
  try {
    return SpliceInto(view, old_text, changes, spliced);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus SpliceSource::Splice(const StagedChanges &changes, SplicedFiles *spliced) const {
  return SpliceText(
      view_, std::string_view(reinterpret_cast<const char *>(xml_.data()), xml_.size()), changes,
      spliced);
}

}  // namespace tolvan::prefs
