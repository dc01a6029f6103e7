// JSON read by a real parser (python3's json module), for the tests of the
// programs that print it.
#pragma once

#include <string>

namespace rectest {

// The leaves of the JSON document text, one a line: their path (".key",
// "[index]"), the Python type name (int, str, NoneType, bool, float) and
// the value; *valid false (and the parser's complaint in the result) when
// text is no JSON.
std::string json_leaves(const std::string &text, bool *valid);

}  // namespace rectest
