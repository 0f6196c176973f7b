#include "platform/auth/own/approved_items.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/sha256.hpp"

namespace tolvan::auth {
namespace {

// What an item names; the tag keeps a key, a whole history and a program
// apart whatever their bytes.
enum class ItemScope : char { kKey = 'k', kWholeHistory = 'a', kProgram = 'p' };

// tag, action, domain length (a domain is at most kSummaryDomainBytes),
// domain, then the key or the program: no two names give the same input.
ApprovedItem ItemDigest(ItemScope scope, SummaryAction action, std::string_view domain,
                        std::string_view name) {
  static_assert(kSummaryDomainBytes <= 255);
  std::string input;
  input += static_cast<char>(scope);
  input += static_cast<char>(action);
  input += static_cast<char>(static_cast<unsigned char>(domain.size()));
  input.append(domain);
  input.append(name);
  const Sha256Digest digest = Sha256(input.data(), input.size());
  ApprovedItem item;
  std::memcpy(item.data(), digest.data(), item.size());
  return item;
}

void Append(ApprovedItems *items, const ApprovedItem &item) {
  items->items[items->count++] = item;
}

// A cut key stands for every key it is the start of, and keys left out of
// the summary were never shown: neither can be bound.
bool ChangeItems(const ChangeSummary &change, ApprovedItems *out) {
  if (change.domain.size() > kSummaryDomainBytes) return false;
  if (change.action == SummaryAction::kReadHistory && change.count == 0) {
    Append(out, ItemDigest(ItemScope::kWholeHistory, change.action, change.domain, ""));
    return true;
  }
  if (change.count == 0 || change.count != change.pairs.size() ||
      change.pairs.size() > kMostApprovedItems) {
    return false;
  }
  for (const SummaryPair &pair : change.pairs) {
    if (pair.keyCut) return false;
    Append(out, ItemDigest(ItemScope::kKey, change.action, change.domain, pair.key));
  }
  return true;
}

}  // namespace

bool ApprovedItems::Contains(const ApprovedItem &item) const noexcept {
  return std::find(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count), item) !=
         items.begin() + static_cast<std::ptrdiff_t>(count);
}

bool ApprovedItems::Covers(const ApprovedItems &asked) const noexcept {
  if (asked.count == 0) return false;
  for (size_t i = 0; i < asked.count; ++i) {
    if (!Contains(asked.items[i])) return false;
  }
  return true;
}

bool ApprovedItems::Add(const ApprovedItems &more) noexcept {
  ApprovedItems grown = *this;
  for (size_t i = 0; i < more.count; ++i) {
    if (grown.Contains(more.items[i])) continue;
    if (grown.count == kMostApprovedItems) return false;
    Append(&grown, more.items[i]);
  }
  *this = grown;
  return true;
}

bool ApprovedItemsOf(const ApprovalSubject &subject, ApprovedItems *out) {
  ApprovedItems items;
  bool bound = false;
  if (subject.change) {
    bound = ChangeItems(*subject.change, &items);
  } else if (!subject.programToRun.empty()) {
    // A program is no action on preferences: the action byte is 0.
    Append(&items, ItemDigest(ItemScope::kProgram, SummaryAction{}, "", subject.programToRun));
    bound = true;
  }
  *out = bound ? items : ApprovedItems();
  return bound;
}

}  // namespace tolvan::auth
