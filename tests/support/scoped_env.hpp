#pragma once
// Sets an environment variable for one scope. Only for settings read on every use: those
// read once per process need a child process (support/child.hpp).

#include <cstdlib>

namespace norva_test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

}  // namespace norva_test
