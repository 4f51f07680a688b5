// A point where a test build's launcher can be held, so a test acts on it there instead of racing
// its timing: when the named variable holds a file path, the launcher writes its pid into that
// file and waits while the file stays, at most 60 s. Other builds compile no gate.
#pragma once

namespace hosted_vm {

void hold_at_test_gate(const char* variable);

}  // namespace hosted_vm
