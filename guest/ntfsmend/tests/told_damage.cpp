/*
 * Turns the damage table's printf formats into regular expressions and searches a run's captured
 * output for them. One expectation holds a check's exit code and closing words against the damage
 * found that way, the other a repair's. Both use non-fatal EXPECT macros, so the calling test goes
 * on after a mismatch.
 */
#include "told_damage.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "guest/ntfsmend/damage_registry.hpp"

namespace ntfsmend_test {
namespace {

// A printf format as a pattern for one line of output.
std::regex line_pattern(const char* words) {
  std::string pattern;
  for (const char* c = words; *c; ++c) {
    if (*c == '\n') continue;
    // Flags and length letters are skipped up to the conversion letter: "%llu (%x)" becomes
    // "-?[0-9]+ \([0-9a-f]+\)".
    if (*c == '%') {
      std::string conversion;
      while (*++c && !std::strchr("sdux", *c)) conversion += *c;
      if (*c == 's') pattern += ".*";
      else if (*c == 'x') pattern += "[0-9a-f]+";
      else pattern += "-?[0-9]+";
      // The format ended inside a conversion, so the loop's ++c would step past the terminator.
      if (!*c) break;
      continue;
    }
    if (std::strchr("\\^$.|?*+()[]{}", *c)) pattern += '\\';
    pattern += *c;
  }
  return std::regex(pattern);
}

}  // namespace

std::vector<std::string> told_damage(const std::string& output) {
  std::vector<std::string> told;
  for (size_t i = 0; i < ntfsmend::damage_kind_count; ++i) {
    const auto& kind = ntfsmend::damage_kind(static_cast<ntfsmend::Damage>(i));
    // A kind without words cannot be searched for and is passed over.
    if (kind.words && std::regex_search(output, line_pattern(kind.words))) told.emplace_back(kind.code);
  }
  return told;
}

void expect_told_damage_counted(const ToolResult& check) {
  const auto told = told_damage(check.output);
  if (told.empty()) return;
  // 8 when the damage also stopped a phase: the run then tells its critical errors.
  const bool critical = check.output.find("operations had critical errors") != std::string::npos;
  EXPECT_EQ(check.exit_code, critical ? 8 : 1) << "told " << told.front() << ", but\n" << check.output;
  EXPECT_EQ(check.output.find("✓ All checks completed successfully"), std::string::npos)
      << "told " << told.front() << " and called clean\n" << check.output;
}

void expect_told_damage_kept(const ToolResult& repair) {
  for (size_t i = 0; i < ntfsmend::damage_kind_count; ++i) {
    const auto& kind = ntfsmend::damage_kind(static_cast<ntfsmend::Damage>(i));
    // Kinds a repair may act on are skipped, since it can mend them and rightly exit 0.
    if (kind.repair_may_act || !kind.words || !std::regex_search(repair.output, line_pattern(kind.words))) continue;
    EXPECT_NE(repair.exit_code, 0) << "told " << kind.code << ", but\n" << repair.output;
    EXPECT_EQ(repair.output.find("✓ Volume is marked as clean"), std::string::npos)
        << "told " << kind.code << " and cleared the dirty flag\n" << repair.output;
    // One kind is enough, as further ones would test the same exit code and output.
    return;
  }
}

}  // namespace ntfsmend_test
