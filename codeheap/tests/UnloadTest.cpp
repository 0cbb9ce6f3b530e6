// SPDX-License-Identifier: MIT
// Shared libraries with codeheap inside, together linking every archive: each exports
// nothing but its own function (no symbol of codeheap's, no instance of a C++ runtime
// template), and each can be unloaded and loaded again.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct ProbeCase {
  const char* name;
  const char* path;
};

const ProbeCase kProbes[] = {
    {"SljitOnPosixHost", CODEHEAP_PROBE_SLJIT_POSIX},
    {"SljitOnDualMapHost", CODEHEAP_PROBE_SLJIT_DUALMAP},
    {"LlvmOnDualMapHost", CODEHEAP_PROBE_LLVM_DUALMAP},
};

// "TYPE NAME" of each global symbol that the library defines in its dynamic symbol table,
// as nm -D prints them (unique symbols are global too).
std::vector<std::string> exportedSymbols(const char* path) {
  std::vector<std::string> symbols;
  std::string command = std::string("nm -D --defined-only '") + path + "'";
  FILE* nm = popen(command.c_str(), "r");
  if (!nm)
    return {"(nm did not run)"};
  char line[4096];
  while (std::fgets(line, sizeof line, nm)) {
    char type, name[4000];
    bool global = std::sscanf(line, "%*s %c %3999s", &type, name) == 2 &&
                  (std::isupper(static_cast<unsigned char>(type)) || type == 'u');
    if (global)
      symbols.push_back(std::string(1, type) + " " + name);
  }
  if (pclose(nm) != 0)
    symbols.push_back("(nm failed)");
  return symbols;
}

// Besides the library's own function: the linker's section bounds, and type information
// for function types, which the undefined-behaviour sanitizer's function check emits into
// every object (the compiler's, shared by design).
bool allowed(const std::string& symbol) {
  std::string name = symbol.substr(symbol.find(' ') + 1);
  return name == "codeheap_probe" || name == "__bss_start" || name == "_edata" || name == "_end" ||
         name.rfind("_ZTIF", 0) == 0 || name.rfind("_ZTSF", 0) == 0;
}

class ProbeLibrary : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeLibrary, ExportsOnlyItsOwnFunction) {
  std::string unexpected;
  for (const std::string& symbol : exportedSymbols(GetParam().path)) {
    if (!allowed(symbol))
      unexpected += symbol + "\n";
  }
  EXPECT_EQ(unexpected, "");
}

TEST_P(ProbeLibrary, UnloadsAndLoadsAgain) {
  const char* path = GetParam().path;
  for (int load = 0; load < 2; ++load) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto probe = reinterpret_cast<int (*)()>(dlsym(library, "codeheap_probe"));
    ASSERT_NE(probe, nullptr) << dlerror();
    EXPECT_EQ(probe(), 42);
    EXPECT_EQ(dlclose(library), 0) << dlerror();
    void* stillThere = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(stillThere, nullptr) << "not unloaded";
    if (stillThere)
      dlclose(stillThere);
  }
  // The fork handlers of the unloaded hosts went with them.
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Archives, ProbeLibrary, ::testing::ValuesIn(kProbes),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                           return info.param.name;
                         });

}  // namespace
