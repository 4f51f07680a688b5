#pragma once
// Which kinds of damage a run's output tells, read back through the damage table's own words.
#include <string>
#include <vector>

#include "ntfs_test_image.hpp"

namespace ntfsmend_test {

// The codes of the kinds whose words stand in the output.
std::vector<std::string> told_damage(const std::string& output);

// A check that tells any damage exits 1 (8 with critical errors) and never calls the volume clean.
void expect_told_damage_counted(const ToolResult& check);
// A repair that tells damage it may not mend keeps the dirty flag and exits non-zero.
void expect_told_damage_kept(const ToolResult& repair);

}  // namespace ntfsmend_test
