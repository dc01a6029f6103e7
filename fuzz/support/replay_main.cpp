/* Runs a fuzz target over files and directories of inputs, without
 * libFuzzer: for compilers that have no -fsanitize=fuzzer, so that the
 * targets and their corpus still build and run. */
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

int run_file(const std::string &path) {
  gchar *content = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &content, &len, nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(content), len);
  g_free(content);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int failures = 0;
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    if (path.size() > 1 && path[0] == '-') continue;  // libFuzzer options
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
      while (const gchar *name = dir ? g_dir_read_name(dir) : nullptr) {
        failures += run_file(path + "/" + name);
        ++runs;
      }
      if (dir) g_dir_close(dir);
    } else {
      failures += run_file(path);
      ++runs;
    }
  }
  std::printf("Done %d runs\n", runs);
  return failures ? 1 : 0;
}
