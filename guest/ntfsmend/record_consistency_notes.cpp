#include "guest/ntfsmend/record_consistency_notes.hpp"

#include <algorithm>

namespace ntfsmend {

void RecordNames::sort() {
  if (sorted_) return;
  std::sort(pairs_.begin(), pairs_.end());  // in place: no second array
  pairs_.erase(std::unique(pairs_.begin(), pairs_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               pairs_.end());
  sorted_ = true;
}

uint64_t* RecordNames::find(uint64_t key) {
  sort();
  if (pairs_.empty()) return nullptr;
  // Keys are hashes, spread evenly: the key's share of the range says where it sorts, give or take a
  // few places. From there the search widens until it brackets the key.
  const size_t n = pairs_.size();
  const auto guess = std::min(n - 1, static_cast<size_t>(static_cast<double>(key) * 0x1p-64 * static_cast<double>(n)));
  size_t low = guess, high = guess + 1;
  for (size_t step = 8; low > 0 && pairs_[low].first > key; step *= 2) low = low > step ? low - step : 0;
  for (size_t step = 8; high < n && pairs_[high - 1].first < key; step *= 2) high = std::min(n, high + step);
  auto less = [](const auto& p, uint64_t k) { return p.first < k; };
  auto it = std::lower_bound(pairs_.begin() + static_cast<ptrdiff_t>(low), pairs_.begin() + static_cast<ptrdiff_t>(high),
                             key, less);
  return it != pairs_.begin() + static_cast<ptrdiff_t>(high) && it->first == key ? &it->second : nullptr;
}

}  // namespace ntfsmend
