// What a remembered grant is bound to: a digest of each thing a person
// approved, so that a later request of the session is let off only for
// what was approved. A change, a revert and a history read each approve
// their keys, each key bound to the action and the domain; a read of the
// whole history approves that alone; a right asked for without a change
// approves the program it lets run as root. Digests are SHA-256 of those
// names, cut to kApprovedItemSize bytes: fixed-size, so a record holding
// them stays fixed-size, and no caller text is kept in root's records.
#ifndef TOLVAN_PLATFORM_AUTH_OWN_APPROVED_ITEMS_HPP
#define TOLVAN_PLATFORM_AUTH_OWN_APPROVED_ITEMS_HPP

#include <array>
#include <cstddef>

#include "platform/auth/approval_subject.hpp"

namespace tolvan::auth {

constexpr size_t kApprovedItemSize = 16;
// A change names at most this many keys in full (change_summary.hpp).
constexpr size_t kMostApprovedItems = kSummaryPairs;

using ApprovedItem = std::array<unsigned char, kApprovedItemSize>;

// A bounded set; the first count items are set.
struct ApprovedItems {
  size_t count = 0;
  std::array<ApprovedItem, kMostApprovedItems> items{};

  [[nodiscard]] bool Contains(const ApprovedItem &item) const noexcept;
  // Whether every item of asked is here; never for an empty asked.
  [[nodiscard]] bool Covers(const ApprovedItems &asked) const noexcept;
  // Adds the items of more that are not here yet; false, and nothing
  // added, when they do not all fit.
  [[nodiscard]] bool Add(const ApprovedItems &more) noexcept;
};

// The items subject asks for. False (and *out empty) when the request
// cannot be bound, and so is neither let off by a bound grant nor
// remembered as one: a change whose summary leaves keys out or cuts one,
// a change of nothing, or a program whose path is unknown.
[[nodiscard]] bool ApprovedItemsOf(const ApprovalSubject &subject, ApprovedItems *out);

}  // namespace tolvan::auth

#endif
