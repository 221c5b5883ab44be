/*
 * Exercises OrtEngine, the ONNX Runtime wrapper, from construction through load to inference. The
 * checks cover outputs and shapes on real and small test models, session options set from
 * environment variables, and which model file is chosen. They also pin each failure path to the
 * exact log lines it writes on standard error. Helpers capture both output streams and build the
 * EpConfig a backend would pass. Cases that depend on process-wide state (environment variables,
 * the one-time runtime and CoreML notices, the shared thread pool) run inside a child process
 * through norva_test::in_child and EXPECT_EXIT. Each child body returns an empty string when every
 * check passes and a description of the failure otherwise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ort_engine.hpp"
#include "engine/ort_env.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::engine {
namespace {

using norva_test::capture_stderr;
using norva_test::capture_stdout;
using norva_test::real_model;
using norva_test::test_model;
using testing_support::find_log_line;
using testing_support::LogLine;
using testing_support::parse_log_lines;

// What `fn` wrote to each stream.
struct Streams {
  std::string out;
  std::string err;
};

// Runs fn once with standard output captured inside a standard error capture. The inner capture's
// result is assigned to s.out from within the outer lambda, so s.err receives whatever fn wrote to
// stderr during that same single call.
template <typename F>
Streams capture_both(F fn) {
  Streams s;
  s.err = capture_stderr([&] { s.out = capture_stdout(fn); });
  return s;
}

// Counts occurrences that may overlap, because each search restarts one character after the
// previous hit: "aa" in "aaa" counts 2. The tests below only use it to count newlines.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The CPU backend's stages always pass an EpConfig; "cpu" keeps ORT_EP out of the tests.
backend::EpConfig cpu_ep() {
  backend::EpConfig ep;
  ep.provider = "cpu";
  return ep;
}

// fp16 defaults to true, so a GPU provider built here looks for a ".fp16.onnx" sibling of the
// model unless false is passed, as HalfPrecisionSiblingForGpuProviders shows.
backend::EpConfig provider_ep(const char* provider, bool fp16 = true) {
  backend::EpConfig ep;
  ep.provider = provider;
  ep.fp16 = fp16;
  return ep;
}

// Joins the runtime's provider names with ", ", adding the separator only once out is non-empty.
// The result must match the "(available: ...)" list quoted in the refusal text.
std::string available_joined() {
  std::string out;
  for (const auto& p : Ort::GetAvailableProviders()) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The real detector takes a 3x640x640 page and must return one 640x640 map of the same height and
// width.
TEST(OrtEngineRealModels, DetectorRunsAFullSizePage) {
  OrtEngine det(real_model(norva_test::kRealDet), cpu_ep());
  ASSERT_TRUE(det.load());
  EXPECT_EQ(det.input_name(), "x");
  EXPECT_EQ(det.output_name(), "fetch_name_0");

  std::vector<float> page(3 * 640 * 640);
  // Values follow i % 251 / 125 - 1, so they run from -1 (i = 0) to 1.0 (i = 250) and repeat. The
  // input is deterministic and not constant.
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<float>(i % 251) / 125.0f - 1.0f;
  const OrtOutput out = det.infer(page.data(), {1, 3, 640, 640});
  EXPECT_EQ(out.shape, (std::vector<int64_t>{1, 1, 640, 640}));
  ASSERT_EQ(out.data.size(), 640u * 640u);
  // ASSERT inside the loop stops at the first value outside [0, 1] instead of reporting thousands
  // of failures.
  for (float v : out.data) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;  // a probability map
}

TEST(OrtEngineRealModels, RecognizerClassCountMatchesDictionary) {
  OrtEngine rec(real_model(norva_test::kRealRec), cpu_ep());
  ASSERT_TRUE(rec.load());
  EXPECT_EQ(rec.input_name(), "x");
  EXPECT_EQ(rec.output_name(), "fetch_name_0");

  // The -1 seeds make it visible if probe_output_dims leaves either value unwritten.
  int steps = -1, classes = -1;
  // Asks the loaded recognizer for its time-step count and class count for a single 48x320 crop,
  // without needing real input data.
  rec.probe_output_dims({1, 3, 48, 320}, steps, classes);
  EXPECT_EQ(steps, 40);
  EXPECT_EQ(classes, norva_test::kRealDictLines + 2);

  // Labels are blank + one per dictionary line + space.
  std::ifstream dict(real_model(norva_test::kRealDict));
  int lines = 0;
  for (std::string line; std::getline(dict, line);) ++lines;
  EXPECT_EQ(lines, norva_test::kRealDictLines);
  EXPECT_EQ(classes, lines + 2);
  // k is the number of floats in one softmax row, used below to step through the flat output.
  const size_t k = static_cast<size_t>(classes);

  std::vector<float> crops(2 * 3 * 48 * 320);
  // (i * 7) % 13 / 6.5 - 1 gives values from -1 up to about 0.846 (12 / 6.5 - 1), so the two crops
  // get varied, non-constant input.
  for (size_t i = 0; i < crops.size(); ++i) crops[i] = static_cast<float>((i * 7) % 13) / 6.5f - 1.0f;
  const OrtOutputView view = rec.infer_batch_view(crops.data(), {2, 3, 48, 320});
  ASSERT_EQ(view.shape, (std::vector<int64_t>{2, 40, classes}));
  ASSERT_NE(view.data, nullptr);
  // Two crops of 40 steps give 80 rows, so row 0 is the first crop's first step and row 79 is the
  // second crop's last step.
  for (int row : {0, 79}) {  // softmax rows of the first and the last step
    const float* p = view.data + static_cast<size_t>(row) * k;
    EXPECT_NEAR(std::accumulate(p, p + k, 0.0), 1.0, 1e-3) << row;
  }
  // The viewed floats are copied before infer runs again, so the comparison does not depend on the
  // view's memory surviving that second run.
  const std::vector<float> lent(view.data, view.data + 2 * 40 * k);
  const OrtOutput copied = rec.infer(crops.data(), {2, 3, 48, 320});
  EXPECT_EQ(copied.shape, view.shape);
  EXPECT_EQ(copied.data, lent);
}

// The denormal entry is checked before load, so it is set when the engine is built. The fallback
// guard entry and the empty provider name show that "cpu" adds no execution provider.
TEST(OrtEngine, SessionOptionsCarryDenormalsAndNoGuardForCpu) {
  OrtEngine engine(test_model("identity_float.onnx"), cpu_ep());
  EXPECT_EQ(engine.session_options().GetConfigEntry("session.set_denormal_as_zero"), "1");
  ASSERT_TRUE(engine.load());
  EXPECT_FALSE(engine.session_options().HasConfigEntry("session.disable_cpu_ep_fallback"));
  EXPECT_EQ(engine.provider_name(), "");
  EXPECT_FALSE(engine.coreml_appended());

  const std::vector<float> in = {1.5f, -2.0f, 0.25f, 8.0f, 3.0f, -0.5f};
  const OrtOutput out = engine.infer(in.data(), {1, 3, 1, 2});
  EXPECT_EQ(out.shape, (std::vector<int64_t>{1, 3, 1, 2}));
  EXPECT_EQ(out.data, in);
  // The same six floats are fed as {1, 3, 2, 1}; the output shape follows the input shape given,
  // not a fixed one.
  EXPECT_EQ(engine.infer_batch(in.data(), {1, 3, 2, 1}).shape, (std::vector<int64_t>{1, 3, 2, 1}));
}

// Every session follows one spinning policy (the other kinds: session_threads_test.cpp).
TEST(OrtEngine, IdleThreadsSpinUnlessSpinIsZero) {
  constexpr const char* kSpin = "session.intra_op.allow_spinning";
  // nullptr leaves ORT_SPIN unset; only the literal "0" turns spinning off, and both unset and "1"
  // leave it on.
  for (const char* value : {static_cast<const char*>(nullptr), "1", "0"}) {
    const norva_test::ScopedEnv spin("ORT_SPIN", value);
    const std::string want = value != nullptr && std::string(value) == "0" ? "0" : "1";
    OrtEngine engine(test_model("identity_float.onnx"), cpu_ep());
    EXPECT_EQ(engine.session_options().GetConfigEntry(kSpin), want) << (value ? value : "unset");
    Ort::SessionOptions own;
    // apply_session_threads applies the same policy to options the caller owns, and reports it in
    // its spinning flag.
    EXPECT_EQ(apply_session_threads(own, 2).spinning, want == "1");
    EXPECT_EQ(own.GetConfigEntry(kSpin), want) << (value ? value : "unset");
  }
}

TEST(OrtEngine, KeepsRunBuffersInAnArenaUnlessArenaIsZero) {
  const std::vector<float> in = {1.5f, -2.0f, 0.25f, 8.0f};
  for (const char* value : {static_cast<const char*>(nullptr), "1", "0"}) {
    const norva_test::ScopedEnv arena("ORT_ARENA", value);
    // As with spinning, the arena stays on when ORT_ARENA is unset or "1" and goes off only for
    // "0".
    const bool want = value == nullptr || std::string(value) != "0";
    OrtEngine engine(test_model("identity_float.onnx"), cpu_ep());
    EXPECT_EQ(engine.cpu_arena(), want) << (value ? value : "unset");
    ASSERT_TRUE(engine.load());
    // Two runs on one engine check that a reused arena buffer still yields the exact input each
    // time.
    for (int run = 0; run < 2; ++run) EXPECT_EQ(engine.infer(in.data(), {1, 1, 2, 2}).data, in);
  }
}

// Without load, infer returns an empty output, the view has a null pointer, and probe_output_dims
// leaves its seeded 5 and 6 unchanged instead of throwing.
TEST(OrtEngine, RunsBeforeALoadAreEmpty) {
  OrtEngine engine(test_model("identity_float.onnx"), cpu_ep());
  const std::vector<float> in(4, 1.0f);
  const OrtOutput out = engine.infer(in.data(), {1, 1, 2, 2});
  EXPECT_TRUE(out.data.empty());
  EXPECT_TRUE(out.shape.empty());
  EXPECT_EQ(engine.infer_batch_view(in.data(), {1, 1, 2, 2}).data, nullptr);
  int first = 5, second = 6;
  engine.probe_output_dims({1, 1, 2, 2}, first, second);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 6);
}

// Both a missing path and a garbage file must fail load quietly on standard output and write
// exactly one error line naming the model and a non-empty error. Afterwards the engine still
// behaves as unloaded.
TEST(OrtEngine, UnloadableFilesFailWithOneLine) {
  const std::string missing = test_model("no_such_model.onnx");
  const std::string garbage = test_model("garbage.onnx");
  for (const std::string& path : {missing, garbage}) {
    OrtEngine engine(path, cpu_ep());
    bool ok = true;
    const Streams said = capture_both([&] { ok = engine.load(); });
    EXPECT_FALSE(ok) << path;
    EXPECT_FALSE(engine.loaded());
    EXPECT_EQ(said.out, "");
    const auto lines = parse_log_lines(said.err);
    ASSERT_EQ(lines.size(), 1u) << said.err;  // no provider hint for a CPU engine
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].msg, "failed to load ONNX model");
    EXPECT_EQ(lines[0].fields.value("model", ""), path);
    EXPECT_NE(lines[0].fields.value("error", ""), "");
    const std::vector<float> in(4, 0.0f);
    EXPECT_TRUE(engine.infer(in.data(), {1, 1, 2, 2}).shape.empty());
  }
}

TEST(OrtEngine, UnavailableProviderIsRefusedAtLoad) {
  const std::string path = test_model("identity_float.onnx");
  OrtEngine cuda(path, provider_ep("cuda"));
  // The provider name is known right after construction; the refusal only happens at load.
  EXPECT_EQ(cuda.provider_name(), "cuda");
  // The one error line of a refused load, its reason in the "error" field.
  const auto refusal = [&](OrtEngine& engine) {
    bool ok = true;
    const Streams said = capture_both([&] { ok = engine.load(); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(said.out, "");
    // An unknown provider also gets the fallback guard's notice: only the errors count here.
    auto lines = parse_log_lines(said.err);
    // Drops every non-error line so that only the one refusal line is counted.
    std::erase_if(lines, [](const LogLine& line) { return line.level != "error"; });
    if (lines.size() != 1 || lines[0].fields.value("model", "") != path) {
      ADD_FAILURE() << said.err;
      return std::string();
    }
    return lines[0].fields.value("error", "");
  };
  // The provider came from the caller's EpConfig (a backend's stages, NORVA_EP_PROVIDER), so
  // ORT_EP=cpu would change nothing: the remedy names the setting that does. The refusal opens
  // with what asked: NORVA_EP_PROVIDER when set, else the backend's own default.
  const std::string rest = " requires CUDAExecutionProvider, which this onnxruntime does not provide (available: " +
                           available_joined() +
                           "). Refusing rather than running on the CPU under a GPU request — build against an "
                           "onnxruntime that provides it, or set NORVA_EP_PROVIDER=cpu to ask for CPU explicitly.";
  {
    // With NORVA_EP_PROVIDER unset, the refusal names the backend's default path rather than an
    // environment setting.
    const norva_test::ScopedEnv unset("NORVA_EP_PROVIDER", nullptr);
    EXPECT_EQ(refusal(cuda), "[OrtEngine] the nvidia backend's CUDA path" + rest);
  }
  {
    const norva_test::ScopedEnv asked("NORVA_EP_PROVIDER", "cuda");
    OrtEngine named(path, provider_ep("cuda"));
    EXPECT_EQ(refusal(named), "[OrtEngine] NORVA_EP_PROVIDER='cuda'" + rest);
  }

  // The name "CUDA" does not match "cuda", so it is refused as an unknown provider with the short
  // ORT_EP message and no remedy text.
  OrtEngine upper(path, provider_ep("CUDA"));
  EXPECT_EQ(refusal(upper), "[OrtEngine] Unknown ORT_EP='CUDA'");
}

TEST(OrtEngine, NonFloatOutputIsUnusable) {
  OrtEngine engine(test_model("engine_argmax_int64.onnx"), cpu_ep());
  ASSERT_TRUE(engine.load());
  const std::vector<float> in(3 * 4 * 5, 0.5f);
  OrtOutput out;
  const std::string err = capture_stderr([&] {
    // The second, discarded run checks that the warning below is not repeated on every call.
    out = engine.infer(in.data(), {1, 3, 4, 5});
    engine.infer(in.data(), {1, 3, 4, 5});
  });
  EXPECT_TRUE(out.data.empty());
  EXPECT_TRUE(out.shape.empty());
  const auto lines = parse_log_lines(err);
  ASSERT_EQ(lines.size(), 1u) << err;  // said once per engine
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[0].msg, "model output is not a float tensor; its results are dropped");
  EXPECT_EQ(lines[0].fields.value("model", ""), test_model("engine_argmax_int64.onnx"));
  // element_type is logged as the runtime's numeric element type, so it is compared against the
  // INT64 enumerator.
  EXPECT_EQ(lines[0].fields.value("element_type", 0), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);

  const OrtOutputView view = engine.infer_batch_view(in.data(), {1, 3, 4, 5});
  EXPECT_EQ(view.data, nullptr);
  EXPECT_TRUE(view.shape.empty());
  int first = -7, second = -9;  // rank 3, but int64: nothing to report
  engine.probe_output_dims({1, 3, 4, 5}, first, second);
  EXPECT_EQ(first, -7);
  EXPECT_EQ(second, -9);
}

// A rank-2 output leaves the probe's seeds 11 and 12 untouched, yet infer still returns its {1,
// 48} shape.
TEST(OrtEngine, LowRankAndEmptyOutputs) {
  OrtEngine flat(test_model("engine_flatten_float.onnx"), cpu_ep());
  ASSERT_TRUE(flat.load());
  int first = 11, second = 12;
  flat.probe_output_dims({1, 3, 4, 4}, first, second);
  EXPECT_EQ(first, 11);
  EXPECT_EQ(second, 12);
  const std::vector<float> in(3 * 4 * 4, 2.0f);
  EXPECT_EQ(flat.infer(in.data(), {1, 3, 4, 4}).shape, (std::vector<int64_t>{1, 48}));

  OrtEngine rows(test_model("engine_zero_rows_float.onnx"), cpu_ep());
  ASSERT_TRUE(rows.load());
  const OrtOutput out = rows.infer(in.data(), {1, 3, 4, 4});
  // A zero-row output keeps its shape {0, 48} with empty data, in both the copied form and the
  // view form, so callers can tell an empty result from a failed run.
  EXPECT_EQ(out.shape, (std::vector<int64_t>{0, 48}));
  EXPECT_TRUE(out.data.empty());
  EXPECT_EQ(rows.infer_batch_view(in.data(), {1, 3, 4, 4}).shape, (std::vector<int64_t>{0, 48}));
}

// Two kept outputs: a view stays valid while the next run fills the other slot, and only a
// run into its own slot replaces it.
TEST(OrtEngine, ViewSlotsKeepTheirOutputsApart) {
  OrtEngine engine(test_model("identity_float.onnx"), cpu_ep());
  ASSERT_TRUE(engine.load());
  const std::vector<float> a = {1, 2, 3, 4}, b = {5, 6, 7, 8}, c = {9, 10, 11, 12};
  const OrtOutputView first = engine.infer_batch_view(a.data(), {1, 1, 2, 2}, 0);
  const OrtOutputView second = engine.infer_batch_view(b.data(), {1, 1, 2, 2}, 1);
  ASSERT_NE(first.data, nullptr);
  ASSERT_NE(second.data, nullptr);
  EXPECT_EQ(std::vector<float>(first.data, first.data + 4), a);
  EXPECT_EQ(std::vector<float>(second.data, second.data + 4), b);
  // With no slot argument the run goes to slot 0. It replaces what first pointed at, while second,
  // in slot 1, keeps its values.
  const OrtOutputView third = engine.infer_batch_view(c.data(), {1, 1, 2, 2});  // slot 0
  EXPECT_EQ(std::vector<float>(second.data, second.data + 4), b);
  EXPECT_EQ(std::vector<float>(third.data, third.data + 4), c);
  // Valid slots are 0 through kViewSlots - 1; kViewSlots itself and -1 both throw
  // std::invalid_argument.
  EXPECT_THROW(engine.infer_batch_view(a.data(), {1, 1, 2, 2}, OrtEngine::kViewSlots), std::invalid_argument);
  EXPECT_THROW(engine.infer_batch_view(a.data(), {1, 1, 2, 2}, -1), std::invalid_argument);
}

// A negative dimension and a null data pointer both throw. A null pointer with a zero-sized shape
// is accepted, since there is nothing to read, and the shape comes back unchanged.
TEST(OrtEngine, RejectsUnsafeInput) {
  OrtEngine engine(test_model("identity_float.onnx"), cpu_ep());
  ASSERT_TRUE(engine.load());
  const std::vector<float> in(4, 0.0f);
  EXPECT_THROW(engine.infer(in.data(), {1, 1, -2, 2}), std::invalid_argument);
  EXPECT_THROW(engine.infer(nullptr, {1, 1, 2, 2}), std::invalid_argument);
  EXPECT_THROW(engine.infer_batch_view(nullptr, {1, 1, 2, 2}), std::invalid_argument);
  EXPECT_EQ(engine.infer(nullptr, {1, 1, 0, 2}).shape, (std::vector<int64_t>{1, 1, 0, 2}));
}

TEST(OrtEngine, HalfPrecisionSiblingForGpuProviders) {
  namespace fs = std::filesystem;
  // process_env is called first so that its one-time runtime line is already written and each
  // capture below holds only the engine's own line.
  process_env();  // its one-time runtime line must not land in the captures below
  const norva_test::TempDir temp("fp16");
  const fs::path dir = temp.path();
  fs::create_directories(dir / "m");
  // The sibling's name inserts ".fp16" before ".onnx", so "rec_v5.onnx" pairs with
  // "rec_v5.fp16.onnx" in the same folder.
  const std::string fp32 = (dir / "m/rec_v5.onnx").string();
  const std::string fp16 = (dir / "m/rec_v5.fp16.onnx").string();
  fs::copy_file(test_model("identity_float.onnx"), fp32, fs::copy_options::overwrite_existing);

  // The one line an engine's construction logged: level, message and model field.
  const auto only_line = [](const Streams& said) {
    EXPECT_EQ(said.out, "");
    const auto lines = parse_log_lines(said.err);
    EXPECT_EQ(lines.size(), 1u) << said.err;
    return lines.empty() ? LogLine{} : lines[0];
  };
  // With the sibling absent, a cuda engine keeps the fp32 path and logs one warning naming the
  // missing file and the provider.
  LogLine line = only_line(capture_both([&] { EXPECT_EQ(OrtEngine(fp32, provider_ep("cuda")).model_path(), fp32); }));
  EXPECT_EQ(line.level, "warn");
  // rfind(prefix, 0) == 0 checks that the message starts with that text.
  EXPECT_EQ(line.msg.rfind("fp16 requested but the fp16 model is missing, running fp32", 0), 0u) << line.msg;
  // The remedy is one the caller has; no script of that name ships.
  EXPECT_NE(line.msg.find("fp16=False"), std::string::npos) << line.msg;
  EXPECT_EQ(line.msg.find("scripts/"), std::string::npos) << line.msg;
  EXPECT_EQ(line.fields.value("missing", ""), fp16);
  EXPECT_EQ(line.fields.value("provider", ""), "cuda");

  // Once the sibling exists, the same construction switches model_path to it and logs an info line
  // instead of the warning.
  fs::copy_file(fp32, fp16);
  line = only_line(capture_both([&] { EXPECT_EQ(OrtEngine(fp32, provider_ep("cuda")).model_path(), fp16); }));
  EXPECT_EQ(line.level, "info");
  EXPECT_EQ(line.msg, "fp16 model chosen");
  EXPECT_EQ(line.fields.value("model", ""), fp16);

  // Other providers, fp16 off, and the plain constructor never look for a sibling.
  const Streams said = capture_both([&] {
    EXPECT_EQ(OrtEngine(fp32, provider_ep("openvino")).model_path(), fp32);
    EXPECT_EQ(OrtEngine(fp32, provider_ep("cuda", false)).model_path(), fp32);
    EXPECT_EQ(OrtEngine(fp32, cpu_ep()).model_path(), fp32);
  });
  EXPECT_EQ(said.out, "");
  EXPECT_EQ(said.err.find("fp16"), std::string::npos) << said.err;
}

TEST(OrtEngine, RuntimeDescriptionNamesTheLoadedLibrary) {
  // The description must start with the runtime's version, the API version the code was built
  // against and the list of providers, and that list must include the CPU provider.
  const std::string text = runtime_description();
  EXPECT_EQ(text.rfind(Ort::GetVersionString() + " (API " + std::to_string(ORT_API_VERSION) + "; providers: ", 0), 0u)
      << text;
  EXPECT_NE(text.find("CPUExecutionProvider"), std::string::npos);
}

// Environment-dependent behaviour: each case runs in a fresh process, since the runtime
// environment and the one-time CoreML notice are process-wide.

// Every status line of the engine goes to the log, at the level it deserves; standard output
// stays the caller's.
TEST(OrtEngineEnv, PlainEngineReportsMissingCoremlOnceAndRuns) {
  // The child clears ORT_EP and DISABLE_COREML, so a plain engine tries CoreML implicitly, and it
  // raises LOG_LEVEL to debug so that debug lines are visible.
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                unsetenv("ORT_EP");
                unsetenv("DISABLE_COREML");
                setenv("LOG_LEVEL", "debug", 1);
                const std::string path = test_model("identity_float.onnx");
                const Streams said = capture_both([&] {
                  // Each failure path returns early, so the log then lacks a "model loaded" line
                  // and the comparison below reports it.
                  for (int i = 0; i < 2; ++i) {
                    OrtEngine engine(path);
                    if (engine.coreml_appended()) return;
                    if (!engine.load()) return;
                    const float x[2] = {1.0f, 2.0f};
                    if (engine.infer(x, {1, 1, 1, 2}).data != std::vector<float>{1.0f, 2.0f}) return;
                  }
                });
                if (!said.out.empty()) return "standard output: " + said.out;
                std::string rows;
                for (const LogLine& line : parse_log_lines(said.err)) {
                  rows += line.level + ": " + line.msg;
                  if (line.msg == "model loaded")
                    rows += " " + line.fields.value("model", "") + " " + line.fields.value("input", "") + "->" +
                            line.fields.value("output", "");
                  if (line.msg == "ONNX Runtime ready" &&
                      line.fields.value("runtime", "") == runtime_description())
                    rows += " (this runtime)";
                  rows += "\n";
                }
                // The implicit CoreML attempt was not asked for: said once, as a debug line.
                const std::string want = "info: ONNX Runtime ready (this runtime)\n"
                                         "debug: CoreML unavailable, continuing on the default CPU provider\n"
                                         "debug: model loaded " + path + " x->y\n"
                                         "debug: model loaded " + path + " x->y\n";
                if (rows != want) return "log lines:\n" + rows + "stderr: " + said.err;
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

// The runtime's own warnings ask nothing of the user: a load that makes the runtime warn says
// nothing at the default level, and the warning is a debug line under LOG_LEVEL=debug. Before,
// every such load printed the runtime's warning, and the runtime and model lines went to
// standard output.
TEST(OrtEngineEnv, RuntimeWarningsAreDebugLines) {
  const std::string path = test_model("engine_shape_conflict.onnx");
  struct Case {
    const char* level;  // LOG_LEVEL, nullptr = unset
    bool warning_shown;
  };
  // Only LOG_LEVEL=debug shows the runtime's warning; unset, info and warn all hide it.
  for (const Case& c : {Case{nullptr, false}, Case{"info", false}, Case{"warn", false}, Case{"debug", true}}) {
    EXPECT_EXIT(norva_test::in_child([&]() -> std::string {
                  if (c.level != nullptr) setenv("LOG_LEVEL", c.level, 1);
                  else unsetenv("LOG_LEVEL");
                  bool ok = false;
                  const Streams said = capture_both([&] {
                    OrtEngine engine(path, cpu_ep());
                    ok = engine.load();
                  });
                  if (!ok) return "load failed: " + said.err;
                  if (!said.out.empty()) return "standard output: " + said.out;
                  const auto warning = find_log_line(said.err, "onnxruntime");
                  if (warning.has_value() != c.warning_shown) return "runtime warning shown wrongly: " + said.err;
                  // A shown warning must be a debug line whose "message" field carries the
                  // runtime's shape-merge text.
                  if (warning && (warning->level != "debug" ||
                                  warning->fields.value("message", "").find("Error merging shape info") ==
                                      std::string::npos))
                    return "runtime warning not a debug line: " + said.err;
                  // Anything else the runtime writes bypasses the logger.
                  for (const LogLine& line : parse_log_lines(said.err))
                    if (line.level == "warn" || line.level == "error") return "unexpected line: " + said.err;
                  // Every stderr line must parse as a logger line: the parsed count must equal the
                  // number of newlines, so raw runtime output would make the counts differ.
                  const size_t logger_lines = parse_log_lines(said.err).size();
                  if (logger_lines != static_cast<size_t>(count_of(said.err, "\n")))
                    return "a line bypassed the logger: " + said.err;
                  return {};
                }),
                ::testing::ExitedWithCode(0), "")
        << (c.level != nullptr ? c.level : "(unset)");
  }
}

TEST(OrtEngineEnv, StagesAndDisabledCoremlStayQuiet) {
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                unsetenv("ORT_EP");
                unsetenv("DISABLE_COREML");
                const std::string path = test_model("identity_float.onnx");
                process_env();  // its one-time runtime line is not the stage's
                std::string err = capture_stderr([&] {
                  // An empty EpConfig with ORT_EP unset, as a CPU stage builds, must load without
                  // writing anything, and in particular no CoreML notice.
                  OrtEngine stage(path, backend::EpConfig{});  // what every CPU stage builds
                  if (!stage.load()) std::fprintf(stderr, "load failed\n");
                });
                if (!err.empty()) return "stage engine wrote: " + err;
                // DISABLE_COREML=1 stops the plain engine from trying CoreML at all, so it also
                // writes nothing.
                setenv("DISABLE_COREML", "1", 1);
                err = capture_stderr([&] {
                  OrtEngine plain(path);
                  if (plain.coreml_appended() || !plain.load()) std::fprintf(stderr, "bad plain engine\n");
                });
                if (!err.empty()) return "plain engine with DISABLE_COREML=1 wrote: " + err;
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(OrtEngineEnv, OrtEpFeedsThePlainEngineAndCpuOverridesIt) {
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                // ORT_EP=cuda chooses the provider for both the plain constructor and an empty
                // EpConfig; DISABLE_COREML keeps the CoreML notice out of the captured text.
                setenv("ORT_EP", "cuda", 1);
                setenv("DISABLE_COREML", "1", 1);
                const std::string path = test_model("identity_float.onnx");
                OrtEngine plain(path);
                if (plain.provider_name() != "cuda") return "plain engine ignored ORT_EP";
                bool ok = true;
                const std::string err = capture_stderr([&] { ok = plain.load(); });
                if (ok || err.find("ORT_EP='cuda' requires CUDAExecutionProvider") == std::string::npos)
                  return "plain engine not refused: " + err;
                OrtEngine from_env(path, backend::EpConfig{});
                if (from_env.provider_name() != "cuda") return "empty EpConfig provider ignored ORT_EP";
                // ORT_EP chose the provider, so its refusal offers ORT_EP=cpu.
                for (OrtEngine* engine : {&plain, &from_env}) {
                  const std::string said = capture_stderr([&] { ok = engine->load(); });
                  if (ok || said.find("or set ORT_EP=cpu to ask for CPU explicitly") == std::string::npos)
                    return "refusal without the ORT_EP remedy: " + said;
                }
                // An explicit "cpu" in the EpConfig wins over ORT_EP=cuda: the provider name is
                // empty and the load succeeds.
                OrtEngine cpu(path, cpu_ep());
                if (!cpu.provider_name().empty() || !cpu.load()) return "provider cpu did not run plainly";
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

// A load that asks for CoreML from a runtime without it is refused, so the CoreML line must not
// say it continues on the CPU (as the apple backend's "onnx" mode showed on Linux), and the
// refusal offers the setting that chose the provider.
TEST(OrtEngineEnv, RequestedCoremlThatIsMissingSaysTheLoadIsRefused) {
  const std::vector<std::string> providers = Ort::GetAvailableProviders();
  // Skipped where CoreML is present, since the load would then succeed and there would be no
  // refusal to check.
  if (std::find(providers.begin(), providers.end(), "CoreMLExecutionProvider") != providers.end())
    GTEST_SKIP() << "this runtime has CoreML";
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                unsetenv("ORT_EP");
                unsetenv("DISABLE_COREML");
                bool ok = true;
                const Streams said = capture_both([&] {
                  OrtEngine engine(test_model("identity_float.onnx"), provider_ep("coreml"));
                  ok = engine.load();
                });
                if (ok) return "loaded";
                const auto coreml = find_log_line(said.err, "CoreML unavailable");
                // The CoreML line is a warning here because CoreML was asked for, unlike the
                // implicit attempt, which was a debug line.
                if (!coreml || coreml->level != "warn" ||
                    coreml->msg != "CoreML unavailable, so a model load that asks for provider 'coreml' is refused")
                  return "CoreML line: " + said.err;
                const auto failed = find_log_line(said.err, "failed to load ONNX model");
                // The provider came from an EpConfig, so the refusal's remedy is
                // NORVA_EP_PROVIDER=cpu, not ORT_EP.
                if (!failed || failed->fields.value("error", "").find("set NORVA_EP_PROVIDER=cpu") == std::string::npos)
                  return "refusal: " + said.err;
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(OrtEngineEnv, SharedPoolFollowsGlobalThreads) {
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                // ORT_SHARED_POOL=1 turns on the shared pool, and ORT_GLOBAL_THREADS=0 makes the
                // pool line report 1 thread.
                setenv("ORT_SHARED_POOL", "1", 1);
                setenv("ORT_GLOBAL_THREADS", "0", 1);
                std::string failure;
                const Streams said = capture_both([&] {
                  OrtEngine engine(test_model("identity_float.onnx"), cpu_ep());
                  if (!engine.shared_pool()) failure = "session does not use the shared pool";
                  else if (!engine.load()) failure = "load failed";
                  const float x[2] = {3.0f, 4.0f};
                  if (failure.empty() && engine.infer(x, {1, 1, 1, 2}).data != std::vector<float>{3.0f, 4.0f})
                    failure = "wrong output";
                  // An xnnpack engine built under the same settings must not report using the
                  // shared pool.
                  if (OrtEngine(test_model("identity_float.onnx"), provider_ep("xnnpack")).shared_pool())
                    failure = "xnnpack sessions keep their own threads";
                });
                if (!failure.empty()) return failure;
                if (!said.out.empty()) return "standard output: " + said.out;
                const auto pool = find_log_line(said.err, "shared ONNX Runtime thread pool");
                if (!pool || pool->level != "info" || pool->fields.value("threads", -1) != 1)
                  return "pool line: " + said.err;
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(OrtEngineEnv, NoSharedPoolUnlessExactlyOne) {
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                // "true" is not taken as on: the engine has no shared pool and no pool line is
                // logged.
                setenv("ORT_SHARED_POOL", "true", 1);
                std::string failure;
                const Streams said = capture_both([&] {
                  OrtEngine engine(test_model("identity_float.onnx"), cpu_ep());
                  if (engine.shared_pool() || !engine.load()) failure = "unexpected shared pool";
                });
                if (!failure.empty()) return failure;
                if (find_log_line(said.err, "shared ONNX Runtime thread pool")) return "pool line logged: " + said.err;
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::engine
