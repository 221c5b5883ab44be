/*
 * Exercises the process-wide backend registry: how registered entries are ordered by priority,
 * which registrations are ignored, lookup by name or alias, the error raised when a named
 * backend's factory declines, and the auto-detect walk that skips failing backends and logs why.
 * Each test body runs in a child process through in_child. Its lambda returns an empty string when
 * every check passes and a description of the first failed check otherwise, and EXPECT_EXIT
 * requires exit code 0. The fakes differ only in the name their caps report, so a returned backend
 * shows which factory built it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "norva_ocr/backend/backend.hpp"
#include "support/child.hpp"

namespace norva_ocr::backend {
namespace {

using norva_test::capture_stderr;
using norva_test::in_child;
using ::testing::ExitedWithCode;

// A backend that only names itself; enough to tell which factory ran.
class NamedBackend : public Backend {
 public:
  explicit NamedBackend(std::string name) : name_(std::move(name)) {}
  BackendCaps caps() const override {
    BackendCaps c;
    c.name = name_;
    return c;
  }
  // Every other override returns null or an empty value, since these tests only read caps().name.
  std::unique_ptr<DeviceQueue> make_queue() override { return nullptr; }
  std::shared_ptr<IDeviceAllocator> allocator() override { return nullptr; }
  std::unique_ptr<IKernels> make_kernels() override { return nullptr; }
  std::unique_ptr<ITableRecognizer> make_table_recognizer(const backend_routing::BackendSpec&) override {
    return nullptr;
  }
  std::unique_ptr<IFormulaRecognizer> make_formula_recognizer(const backend_routing::BackendSpec&) override {
    return nullptr;
  }
  StageSet load_stages(const BackendConfig&) override { return {}; }
  std::function<cv::Mat(const uint8_t*, size_t)> make_image_decoder() override { return {}; }
  std::function<int(const cv::Mat&)> make_orient_func() override { return {}; }

 private:
  std::string name_;
};

// Factories and probes for each outcome the registry must handle: a usable backend, a factory
// returning null, a factory throwing a std::exception, a probe answering false, a probe throwing a
// std::exception, and a probe throwing a non-std value (an int).
std::unique_ptr<Backend> make_alpha() { return std::make_unique<NamedBackend>("alpha"); }
std::unique_ptr<Backend> make_beta() { return std::make_unique<NamedBackend>("beta"); }
std::unique_ptr<Backend> make_null() { return nullptr; }
std::unique_ptr<Backend> make_throwing() { throw std::runtime_error("no device"); }
bool probe_no() { return false; }
bool probe_throwing() { throw std::runtime_error("driver missing"); }
bool probe_throwing_int() { throw 7; }

// Each test registers its own entries in a fresh child process, so the process-wide
// registry (which also holds the engine's own backends) starts the same every time.
std::vector<std::string> names() {
  std::vector<std::string> out;
  // rfind at position 0 is a prefix test. Keeping only "t_" names hides the engine's own backends
  // and keeps the order the registry reports.
  for (std::string_view n : available_backends())
    if (n.rfind("t_", 0) == 0) out.emplace_back(n);
  return out;
}

TEST(BackendRegistry, PriorityOrderDuplicatesAndInvalidEntries) {
  EXPECT_EXIT(in_child([] {
                register_backend("t_low", {}, 0, make_alpha, nullptr);
                register_backend("t_a80", {}, 80, make_alpha, nullptr);
                register_backend("t_b80", {}, 80, make_beta, nullptr);
                register_backend("t_low", {}, 99, make_beta, nullptr);  // duplicate name: ignored
                register_backend("", {}, 50, make_alpha, nullptr);      // empty name: ignored
                register_backend("t_nofactory", {}, 50, nullptr, nullptr);
                // Priority 80 comes before 0, and the two 80s come out as t_a80 then t_b80,
                // matching their registration order. t_low keeps its first priority of 0 because
                // the second registration is dropped, and t_nofactory is absent because it has no
                // factory.
                auto got = names();
                std::vector<std::string> want{"t_a80", "t_b80", "t_low"};
                return got == want ? std::string() : std::string("wrong order");
              }),
              ExitedWithCode(0), "");
}

TEST(BackendRegistry, NamedLookupByNameAndAliasIsCaseSensitive) {
  EXPECT_EXIT(in_child([] {
                register_backend("t_one", {"t_alias"}, 0, make_alpha, probe_no);
                auto by_alias = make_backend("t_alias");
                if (!by_alias || by_alias->caps().name != "alpha") return std::string("alias");
                // probe_no would refuse, so success here shows that an explicit name bypasses the
                // probe.
                if (!make_backend("t_one")) return std::string("probe must not be consulted for a named request");
                if (make_backend("T_ONE")) return std::string("case-insensitive match");
                // An unknown name yields null without writing anything to stderr.
                std::string err = capture_stderr([] {
                  if (make_backend("t_missing")) std::abort();
                });
                return err.empty() ? std::string() : "unknown name logged: " + err;
              }),
              ExitedWithCode(0), "");
}

TEST(BackendRegistry, NamedFactoryDeclineThrowsNamingTheRequest) {
  EXPECT_EXIT(in_child([] {
                register_backend("t_gpu", {"t_metal"}, 80, make_null, nullptr);
                try {
                  make_backend("t_metal");
                } catch (const std::runtime_error& e) {
                  std::string msg = e.what();
                  // The message must start with the alias the caller asked for, not the registered
                  // name t_gpu.
                  return msg.rfind("backend 't_metal' is compiled into this build but is not usable", 0) == 0
                             ? std::string()
                             : "message: " + msg;
                }
                return std::string("no exception");
              }),
              ExitedWithCode(0), "");
}

TEST(BackendRegistry, AutoDetectSkipsDecliningAndThrowingBackends) {
  EXPECT_EXIT(in_child([] {
                // Switches logging to the text format in which the expected lines below are
                // written.
                setenv("LOG_FORMAT", "text", 1);
                register_backend("t_probe_no", {}, 90, make_beta, probe_no);
                register_backend("t_null", {}, 85, make_null, nullptr);
                register_backend("t_throws", {}, 82, make_throwing, nullptr);
                register_backend("t_probe_throws", {}, 82, make_beta, probe_throwing);
                register_backend("t_probe_int", {}, 82, make_beta, probe_throwing_int);
                register_backend("t_ok", {}, 81, make_alpha, nullptr);
                std::unique_ptr<Backend> b;
                // An empty name asks for auto-detect. Every entry above 81 (at 90, 85 and the
                // three at 82) fails in its own way, so only t_ok can be chosen, and each failure
                // must leave its own log line.
                std::string err = capture_stderr([&] { b = make_backend(""); });
                if (!b || b->caps().name != "alpha") return std::string("wrong backend");
                for (const char* want : {"Backend declined auto-detect (no device), trying next backend=t_probe_no",
                                         "Backend not usable here (factory returned null), trying next backend=t_null",
                                         "Backend factory failed during auto-detect, trying next backend=t_throws error=no device",
                                         "Backend probe failed during auto-detect, trying next backend=t_probe_throws error=driver missing",
                                         "Backend probe failed during auto-detect with a non-std exception, trying next backend=t_probe_int"})
                  if (err.find(want) == std::string::npos) return "missing line: " + std::string(want) + " in " + err;
                return std::string();
              }),
              ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::backend
