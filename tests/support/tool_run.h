// Runs the recindexer tool built with the tests to its end, and looks for
// a part in what it printed.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace rectest {

inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

inline RunResult tool(std::vector<std::string> args) {
  args.insert(args.begin(), RECTEST_TOOL);
  return run_program(args);
}

}  // namespace rectest
