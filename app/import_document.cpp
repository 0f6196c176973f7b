/*
 * Reads an import document from a descriptor, growing it 64 KiB at a time up to a bound. The
 * document is then parsed as an XML property list and checked in order: it must be a dictionary,
 * every key must be writable, and it must fit one request. The first failing check supplies the
 * error.
 */
#include "app/import_document.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/preference_key.hpp"
#include "app/request_sender.hpp"
#include "platform/cf/cf_data.h"
#include "platform/cf/cf_property_list.h"
#include "platform/cf/cf_string.h"
#include "sec/dictionary_channel.h"
#include "unix/full_transfer.h"

namespace tolvan::app {
namespace {

// The tool takes a request of at most kDictionaryFrameMaxLength bytes of
// XML; a document may be larger by its layout and comments, but anything
// beyond four times that is refused before it is held in memory.
constexpr size_t kDocumentLimit = 4 * size_t(kDictionaryFrameMaxLength);

// The first key that cannot be written, named; "" when there is none.
std::string WhyAKeyCannotBeWritten(CFDictionaryRef dictionary) {
  std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(dictionary)));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
  for (const void *key : keys) {
    const std::string why = WhyKeyCannotBeWritten(static_cast<CFStringRef>(key));
    // The first rejected key in the dictionary's own order is named, so with several bad keys
    // which one appears is not fixed.
    if (!why.empty()) return why;
  }
  return "";
}

}  // namespace

bool ReadImportDocument(int fd, std::string *document, std::string *error) {
  constexpr size_t kChunk = 64 << 10;
  document->clear();
  for (;;) {
    const size_t had = document->size();
    // The buffer grows by one chunk so the read lands at its tail, then shrinks back to the bytes
    // actually read.
    document->resize(had + kChunk);
    size_t got = 0;
    const int status = TolvanUNIXRead(fd, document->data() + had, kChunk, &got);
    document->resize(had + got);
    // Checked after each read, so at most one chunk beyond the limit is held before the document
    // is refused.
    if (document->size() > kDocumentLimit) {
      *error = "the document is larger than " + std::to_string(kDocumentLimit >> 20) + " MiB";
      return false;
    }
    // Reading ends successfully only on EPIPE, which this loop takes as the end of input; a zero
    // status means read again.
    if (status == EPIPE) return true;
    if (status != 0) {
      *error = std::string("cannot read it: ") + std::strerror(status);
      return false;
    }
  }
}

CFRef<CFDictionaryRef> ParseDocumentDictionary(const std::string &document, std::string *error) {
  auto data = CFRef<CFDataRef>::Adopt(
      CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(document.data()),
                   static_cast<CFIndex>(document.size())));
  if (!data) {
    *error = "out of memory";
    return {};
  }
  CFRef<CFStringRef> reason;
  auto list = CFRef<CFPropertyListRef>::Adopt(CFPropertyListCreateFromXMLData(
      kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, reason.out()));
  if (!list) {
    *error = "not an XML property list";
    return {};
  }
  if (CFGetTypeID(list.get()) != CFDictionaryGetTypeID()) {
    *error = "the property list is not a dictionary";
    return {};
  }
  // Retained, because the adopted list releases its own reference when it goes out of scope.
  return CFRef<CFDictionaryRef>::Retain(static_cast<CFDictionaryRef>(list.get()));
}

CFRef<CFDictionaryRef> ParseImportDocument(const std::string &document, std::string *error) {
  CFRef<CFDictionaryRef> dictionary = ParseDocumentDictionary(document, error);
  if (!dictionary) return {};
  *error = WhyAKeyCannotBeWritten(dictionary.get());
  if (!error->empty()) return {};
  if (!FitsOneRequest(dictionary.get())) {
    *error = "the dictionary is larger than one request may be (" +
             std::to_string(kDictionaryFrameMaxLength >> 20) + " MiB of XML)";
    return {};
  }
  return dictionary;
}

}  // namespace tolvan::app
