// A scratch directory for one test, removed with everything in it.
#pragma once

#include <string>
#include <vector>

namespace rectest {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + relative
  std::string file(const std::string &relative) const;
  // Writes a file below the directory (parents created).
  void write(const std::string &relative, const std::string &contents) const;
  // Reads a file below the directory; empty when missing.
  std::string read(const std::string &relative) const;
  bool exists(const std::string &relative) const;

 private:
  std::string path_;
};

// Removes path and, when it is a directory (not a link), all below it.
void remove_tree(const std::string &path);

// Every file below dir (not the directories), as paths relative to it.
std::vector<std::string> list_files(const std::string &dir);

}  // namespace rectest
