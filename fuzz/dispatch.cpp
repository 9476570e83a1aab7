// The one fuzzing program's entry points: libFuzzer calls these, and they
// hand each input to the target named by the name the program was started
// under (build/test/fuzz/fuzz_scan is a hard link to this program, so
// `fuzz_scan crash-file` runs the scan target on that file).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"

namespace zelto::fuzz {
namespace {

struct Target {
  std::string_view name;
  Entry entry;
};

// Filled while the targets' own statics are built, before main: a
// function-local table is there whatever order those run in.
std::vector<Target>& targets() {
  static std::vector<Target> table;
  return table;
}

Entry chosen = nullptr;

}  // namespace

bool add_target(const char* name, Entry entry) {
  targets().push_back({name, entry});
  return true;
}

}  // namespace zelto::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  using zelto::fuzz::targets;
  std::string_view name = *argc > 0 ? (*argv)[0] : "";
  name.remove_prefix(name.rfind('/') + 1);  // none: npos + 1 is 0
  for (const auto& t : targets())
    if (t.name == name) {
      zelto::fuzz::chosen = t.entry;
      std::fprintf(stderr, "fuzz target: %.*s\n", static_cast<int>(name.size()), name.data());
      return 0;
    }
  std::vector<std::string_view> names;
  for (const auto& t : targets()) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  std::fprintf(stderr, "no fuzz target named \"%.*s\"; run this program under one of these names:\n",
               static_cast<int>(name.size()), name.data());
  for (const std::string_view n : names) std::fprintf(stderr, "  %.*s\n", static_cast<int>(n.size()), n.data());
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zelto::fuzz::chosen(data, size);
}
