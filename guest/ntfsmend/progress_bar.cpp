/*
 * Redraws a one-line scan bar in place from the done-to-total ratio.
 */
#include "guest/ntfsmend/progress_bar.hpp"

#include <cstdio>

namespace ntfsmend {

void progress_bar(uint64_t done, uint64_t total) {
  float fraction = static_cast<float>(done) / static_cast<float>(total);
  if (fraction > 1.0f) fraction = 1.0f;
  int filled = static_cast<int>(fraction * 50);
  printf("\r%s [", "Scanning");
  // At 25% filled is 12: twelve '=', one '>', 37 spaces; at 100% no '>'.
  for (int i = 0; i < 50; ++i) putchar(i < filled ? '=' : i == filled ? '>' : ' ');
  printf("] %3.0f%%", static_cast<double>(fraction * 100));
  fflush(stdout);
}

}  // namespace ntfsmend
