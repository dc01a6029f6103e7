#include "support/json_leaves.h"

#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace rectest {

std::string json_leaves(const std::string &text, bool *valid) {
  ScratchDir s;
  s.write("doc.json", text);
  s.write("leaves.py",
          "import json, sys\n"
          "def walk(x, p):\n"
          "    if isinstance(x, dict):\n"
          "        for k, v in x.items(): walk(v, p + '.' + k)\n"
          "    elif isinstance(x, list):\n"
          "        for i, v in enumerate(x): walk(v, p + '[' + str(i) + ']')\n"
          "    else:\n"
          "        sys.stdout.buffer.write(('%s %s %s\\n' % (p, type(x).__name__, x)).encode('utf-8'))\n"
          "walk(json.load(open(sys.argv[1], encoding='utf-8')), '')\n");
  const RunResult r = run_program({"/usr/bin/env", "python3", s.file("leaves.py"), s.file("doc.json")});
  *valid = r.status == 0;
  return *valid ? r.out : "not JSON (" + r.err + "):\n" + text;
}

}  // namespace rectest
