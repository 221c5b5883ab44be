/*
 * Drives select_execution_provider through a harness that supplies settings as a lookup function,
 * the provider list the runtime reports and a hardware thread count. The harness records the
 * returned EpChoice, any runtime_error text and the captured stdout and stderr. The tests pin the
 * exact refusal messages, the CPU-fallback guard under NORVA_STRICT_EP, the parsing and clamping
 * of device ids and thread counts, the OpenVINO option map and its warnings, and the CoreML
 * notices. stderr is parsed with parse_log_lines so checks can inspect a line's level and fields,
 * and stdout must stay empty.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ep_selection.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::engine {
namespace {

using testing_support::find_log_line;
using testing_support::parse_log_lines;
using Settings = std::map<std::string, std::string>;
using Providers = std::vector<std::string>;

// Contains every provider name the tests need, so `select` defaults to a runtime that lacks
// nothing; only the availability tests pass a shorter list.
const Providers kEverything = {"TensorrtExecutionProvider", "CUDAExecutionProvider",
                               "OpenVINOExecutionProvider", "DmlExecutionProvider",
                               "MIGraphXExecutionProvider", "ROCMExecutionProvider",
                               "CoreMLExecutionProvider",   "XnnpackExecutionProvider",
                               "DnnlExecutionProvider",     "CPUExecutionProvider"};

// The map is captured by value, so the lambda stays valid after `s` is gone. A missing key and an
// empty value both read as unset, which is why the case tables use "" to mean unset.
SettingLookup lookup(Settings s) {
  return [s](const char* name) -> std::optional<std::string> {
    auto it = s.find(name);
    if (it == s.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

// The defaults give no device string, device_id -1 and fp16 on. The CudaDeviceId cases show that
// -1 leaves the choice to the device string and CUDA_DEVICE_ID, while any id of 0 or more wins.
backend::EpConfig ep_config(std::string device = "", int device_id = -1, bool fp16 = true) {
  backend::EpConfig ep;
  ep.device = std::move(device);
  ep.device_id = device_id;
  ep.fp16 = fp16;
  return ep;
}

// The result of one selection; `choice` keeps its default value when the selection threw.
struct Outcome {
  EpChoice choice;
  std::string error;  // refusal text, empty when accepted
  std::string out;
  std::string err;
};

// Defaults: no settings, every provider available, the default EpConfig, CoreML not yet appended
// and 8 hardware threads.
Outcome select(const std::string& provider, const Settings& settings = {},
               const Providers& available = kEverything,
               const backend::EpConfig& ep = ep_config(), bool coreml_appended = false,
               unsigned hardware = 8) {
  Outcome o;
  // Both streams are captured before the call and read back afterwards, also when it throws, so
  // the log lines written before a refusal are still seen.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Only std::runtime_error is caught; any other exception fails the test.
  try {
    o.choice = select_execution_provider(provider, ep, coreml_appended, available, lookup(settings), hardware);
  } catch (const std::runtime_error& e) {
    o.error = e.what();
  }
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  // Standard output belongs to the caller: every notice goes to the log.
  EXPECT_EQ(o.out, "") << provider;
  return o;
}

constexpr const char* kGuardNotice = "the provider partitions its graph, so the CPU-fallback guard is OFF";

// What a selection logged besides the fallback guard's notice (CpuFallbackGuard tests that).
std::vector<testing_support::LogLine> notices(const Outcome& o) {
  std::vector<testing_support::LogLine> lines = parse_log_lines(o.err);
  // rfind with position 0 can only match at the start, so this is a starts-with test; the logged
  // notice may continue past kGuardNotice.
  std::erase_if(lines, [](const auto& line) { return line.msg.rfind(kGuardNotice, 0) == 0; });
  return lines;
}

// The one warn line a selection logged, checked to be the only line and to name `device`
// when given; returns its message.
std::string only_warning(const Outcome& o, const char* device = nullptr) {
  const auto lines = notices(o);
  // Zero lines or several lines fail the test and return an empty message, which the caller's
  // prefix checks then also fail on.
  if (lines.size() != 1) {
    ADD_FAILURE() << "expected one log line: " << o.err;
    return "";
  }
  EXPECT_EQ(lines[0].level, "warn") << o.err;
  if (device != nullptr) {
    EXPECT_EQ(lines[0].fields.value("device", ""), device) << o.err;
  }
  return lines[0].msg;
}

TEST(EpSelection, CpuAndEmptyAppendNothing) {
  for (const char* name : {"", "cpu"}) {
    // Strict mode is on and no provider is available, yet both cpu and the empty name must succeed
    // silently, so neither goes through an availability check.
    Outcome o = select(name, {{"NORVA_STRICT_EP", "1"}}, {});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.choice.append, EpChoice::Append::kNone);
    EXPECT_FALSE(o.choice.disable_cpu_fallback);
    EXPECT_EQ(o.out + o.err, "");
  }
}

TEST(EpSelection, MissingProviderIsRefusedWithRemedy) {
  // The runtime list names CoreML but not CUDA; the message lists the available providers in the
  // order they were given.
  Outcome o = select("cuda", {}, {"CPUExecutionProvider", "CoreMLExecutionProvider"});
  EXPECT_EQ(o.error,
            "[OrtEngine] ORT_EP='cuda' requires CUDAExecutionProvider, which this onnxruntime does not "
            "provide (available: CPUExecutionProvider, CoreMLExecutionProvider). Refusing rather than "
            "running on the CPU under a GPU request — build against an onnxruntime that provides it, or "
            "set ORT_EP=cpu to ask for CPU explicitly.");
  EXPECT_EQ(o.out, "");

  // Providers this system never appends still get the availability check first.
  for (const char* name : {"tensorrt", "migraphx", "rocm", "dml", "coreml", "xnnpack", "dnnl", "openvino"}) {
    // With only CPU available, each name gets the generic requires-message instead of its own
    // fixed refusal.
    Outcome m = select(name, {}, {"CPUExecutionProvider"});
    EXPECT_NE(m.error.find(std::string("ORT_EP='") + name + "' requires "), std::string::npos) << name;
    EXPECT_NE(m.error.find("(available: CPUExecutionProvider)"), std::string::npos) << name;
  }

  // The refusal opens with what asked: the setting that chose the provider, or the backend's
  // default when NORVA_EP_PROVIDER is not set and the caller asked for nothing.
  const std::pair<Settings, const char*> asked[] = {
      {{{"NORVA_EP_PROVIDER", "coreml"}}, "[OrtEngine] NORVA_EP_PROVIDER='coreml' requires CoreMLExecutionProvider"},
      {{}, "[OrtEngine] the apple backend's CoreML path requires CoreMLExecutionProvider"},
  };
  // The last argument names the setting that chose the provider. It opens the message when that
  // setting is present, and it is also used in the remedy, as in set NORVA_EP_PROVIDER=cpu.
  for (const auto& [settings, opening] : asked) {
    std::string error;
    try {
      select_execution_provider("coreml", ep_config(), false, {"CPUExecutionProvider"}, lookup(settings), 8,
                                "NORVA_EP_PROVIDER");
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error.rfind(opening, 0), 0u) << error;
    EXPECT_NE(error.find("set NORVA_EP_PROVIDER=cpu"), std::string::npos) << error;
  }
}

TEST(EpSelection, FixedRefusalsWhenTheRuntimeHasTheProvider) {
  // With kEverything the availability check passes, so these messages are refusals of the names
  // themselves; tensorrt is in the table but is still unknown to selection.
  const std::map<std::string, std::string> want = {
      {"migraphx",
       "[OrtEngine] ORT_EP=migraphx but this onnxruntime has no MIGraphX EP (build/link a ROCm "
       "onnxruntime; MIGraphX programs are per-gfx)"},
      {"rocm",
       "[OrtEngine] ORT_EP=rocm but this onnxruntime has no ROCm EP (removed at ORT 1.23 — use "
       "ORT_EP=migraphx on a ROCm build)"},
      {"dml",
       "[OrtEngine] ORT_EP=dml but this onnxruntime has no DirectML EP (Windows-only "
       "onnxruntime-directml build)"},
      {"tensorrt", "[OrtEngine] Unknown ORT_EP='tensorrt'"},
      // Not in the table: matched exactly, so no availability check and no provider.
      {"CUDA", "[OrtEngine] Unknown ORT_EP='CUDA'"},
      {"vulkan", "[OrtEngine] Unknown ORT_EP='vulkan'"},
  };
  for (const auto& [name, text] : want) EXPECT_EQ(select(name).error, text) << name;
  // With no providers at all, an unknown name still gets only the unknown-name text, showing that
  // the availability check applies only to names in the table.
  EXPECT_EQ(select("CUDA", {}, {}).error, "[OrtEngine] Unknown ORT_EP='CUDA'");
}

TEST(EpSelection, CpuFallbackGuard) {
  const std::string notice = kGuardNotice;
  struct Case {
    const char* provider;
    const char* strict;  // "" = unset
    bool guard;
    bool notice;
  };
  // Under CUDA the guard is on unless NORVA_STRICT_EP is 0. Under OpenVINO only 1 turns it on, and
  // the notice is logged only when the setting is unset or auto. XNNPACK with 1 also gets the
  // guard.
  const Case cases[] = {
      {"cuda", "", true, false},      {"cuda", "auto", true, false}, {"cuda", "yes", true, false},
      {"cuda", "0", false, false},    {"openvino", "", false, true}, {"openvino", "auto", false, true},
      {"openvino", "1", true, false}, {"openvino", "true", false, false},
      {"openvino", "0", false, false}, {"xnnpack", "1", true, false},
  };
  for (const auto& c : cases) {
    Outcome o = select(c.provider, {{"NORVA_STRICT_EP", c.strict}});
    ASSERT_EQ(o.error, "") << c.provider;
    EXPECT_EQ(o.choice.disable_cpu_fallback, c.guard) << c.provider << " strict=" << c.strict;
    EXPECT_EQ(find_log_line(o.err, notice).has_value(), c.notice) << c.provider << " strict=" << c.strict;
  }
  // The notice is a warn line with a provider field naming the provider.
  const auto line = find_log_line(select("openvino").err, notice);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "warn");
  EXPECT_EQ(line->fields.value("provider", ""), "openvino");
  // The notice comes before a refusal for a provider the runtime lacks.
  Outcome refused = select("openvino", {}, {"CPUExecutionProvider"});
  EXPECT_NE(refused.error, "");
  EXPECT_TRUE(find_log_line(refused.err, notice).has_value()) << refused.err;
}

TEST(EpSelection, CudaDeviceId) {
  struct Case {
    backend::EpConfig ep;
    const char* env_id;
    int want;
  };
  // A device string must be a whole integer. "2 " and "1x" do not parse, and "-1" gives 0 when
  // CUDA_DEVICE_ID is unset. An environment value of 70000 is clamped to 4096, and -5 gives 0. The
  // "x" row shows an unparsable device string falling back to CUDA_DEVICE_ID.
  const Case cases[] = {
      {ep_config("2"), "", 2},
      {ep_config("x"), "1", 1},
      {ep_config("-1"), "", 0},
      {ep_config(""), "70000", 4096},
      {ep_config(""), "-5", 0},
      {ep_config(""), "1x", 0},
      {ep_config("2 "), "", 0},
      {ep_config("1", 3), "2", 3},  // device_id wins over everything else
      {ep_config("", 0), "2", 0},
  };
  for (const auto& c : cases) {
    Outcome o = select("cuda", {{"CUDA_DEVICE_ID", c.env_id}}, kEverything, c.ep);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.choice.append, EpChoice::Append::kCuda);
    EXPECT_EQ(o.choice.cuda_device_id, c.want) << "device='" << c.ep.device << "' env=" << c.env_id;
    // The status line reports the id that was finally chosen.
    EXPECT_EQ(o.choice.status_line, "CUDA (device=" + std::to_string(c.want) + ")");
  }
}

TEST(EpSelection, CudaOptionsAreRuntimeDefaultsButDevice) {
  // Only device_id is set; every other field must equal the runtime defaults, such as an unlimited
  // gpu_mem_limit and exhaustive cuDNN algorithm search.
  const OrtCUDAProviderOptions o = cuda_provider_options(3);
  EXPECT_EQ(o.device_id, 3);
  EXPECT_EQ(o.cudnn_conv_algo_search, OrtCudnnConvAlgoSearchExhaustive);
  EXPECT_EQ(o.gpu_mem_limit, SIZE_MAX);
  EXPECT_EQ(o.arena_extend_strategy, 0);
  EXPECT_EQ(o.do_copy_in_default_stream, 1);
  EXPECT_EQ(o.has_user_compute_stream, 0);
  EXPECT_EQ(o.user_compute_stream, nullptr);
  EXPECT_EQ(o.default_memory_arena_cfg, nullptr);
  EXPECT_EQ(o.tunable_op_enable, 0);
}

TEST(EpSelection, DnnlAndXnnpack) {
  Outcome dnnl = select("dnnl");
  EXPECT_EQ(dnnl.choice.append, EpChoice::Append::kDnnl);
  EXPECT_EQ(dnnl.choice.status_line, "oneDNN");

  struct Case {
    unsigned hardware;
    const char* threads;  // ORT_NUM_THREADS, "" = unset
    const char* want;
  };
  // ORT_NUM_THREADS overrides the hardware count. 0, negative values and a hardware count of 0 all
  // end at 1, 99999 is capped at 32, and an unparsable value such as 3x falls back to the hardware
  // count.
  const Case cases[] = {{8, "", "8"},  {8, "0", "1"}, {8, "3", "3"}, {8, "99999", "32"},
                        {8, "3x", "8"}, {1, "", "1"}, {0, "", "1"},  {8, "-2", "1"}};
  for (const auto& c : cases) {
    Outcome o = select("xnnpack", {{"ORT_NUM_THREADS", c.threads}}, kEverything, ep_config(), false, c.hardware);
    EXPECT_EQ(o.choice.append, EpChoice::Append::kByName);
    // XNNPACK is appended by provider name with an option map, while CUDA and oneDNN have Append
    // kinds of their own.
    EXPECT_EQ(o.choice.by_name, "XNNPACK");
    EXPECT_EQ(o.choice.options, (std::unordered_map<std::string, std::string>{{"intra_op_num_threads", c.want}}))
        << c.hardware << " " << c.threads;
    EXPECT_EQ(o.choice.status_line, std::string("XNNPACK (intra_op_num_threads=") + c.want + ")");
  }
}

TEST(EpSelection, OpenVinoOptions) {
  using Map = std::unordered_map<std::string, std::string>;
  // The options list is split on commas, and each piece is split at its first '='. Empty pieces,
  // an empty key and a piece without '=' are dropped, an empty value is kept, and
  // cache_dir=/tmp/ov=1 keeps its second '='. The list's cache_dir replaces OPENVINO_CACHE_DIR,
  // and the default device_type is CPU.
  Outcome o = select("openvino",
                     {{"OPENVINO_CACHE_DIR", "/var/ov"},
                      {"OPENVINO_EP_OPTS", "num_streams=2,,=x,bad,cache_dir=/tmp/ov=1,empty="}});
  EXPECT_EQ(o.choice.by_name, "OpenVINO");
  EXPECT_EQ(o.choice.options,
            (Map{{"device_type", "CPU"}, {"num_streams", "2"}, {"cache_dir", "/tmp/ov=1"}, {"empty", ""}}));
  // The pieces it skips are said, with the options it took.
  const auto said = notices(o);
  ASSERT_EQ(said.size(), 1u) << o.err;
  EXPECT_EQ(said[0].fields.value("setting", ""), "OPENVINO_EP_OPTS") << o.err;
  // The `used` field lists the kept pieces in their original order, joined by commas.
  EXPECT_EQ(said[0].fields.value("used", ""), "num_streams=2,cache_dir=/tmp/ov=1,empty=") << o.err;
  EXPECT_EQ(o.choice.status_line, "OpenVINO (device=CPU)");

  // EpConfig device wins over OPENVINO_DEVICE; fp16 on a GPU asks for FP16 precision.
  Outcome gpu = select("openvino", {{"OPENVINO_DEVICE", "NPU"}}, kEverything, ep_config("GPU.0"));
  // A GPU device with fp16 gets precision FP16, and the device string is passed through unchanged,
  // including its .0 suffix.
  EXPECT_EQ(gpu.choice.options, (Map{{"device_type", "GPU.0"}, {"precision", "FP16"}}));
  EXPECT_EQ(only_warning(gpu, "GPU.0").rfind("text DETECTION accuracy is known to degrade badly", 0), 0u);

  Outcome npu = select("openvino", {{"OPENVINO_DEVICE", "NPU"}, {"OPENVINO_PRECISION", "FP32"}}, kEverything,
                       ep_config("", -1, true));
  // An explicit OPENVINO_PRECISION is passed through as given, even with fp16 on.
  EXPECT_EQ(npu.choice.options, (Map{{"device_type", "NPU"}, {"precision", "FP32"}}));
  // With fp16 off, a GPU gets no precision key at all.
  EXPECT_EQ(select("openvino", {}, kEverything, ep_config("GPU", -1, false)).choice.options,
            (Map{{"device_type", "GPU"}}));

  Outcome cpu16 = select("openvino", {{"OPENVINO_PRECISION", "FP16"}}, kEverything, ep_config("CPU"));
  // Asking for FP16 on the CPU logs exactly one warning that names the device.
  EXPECT_EQ(only_warning(cpu16, "CPU").rfind("OpenVINO precision=FP16 requested on a device that does not", 0),
            0u);

  // The options list may move the device; the warnings follow the final device.
  Outcome moved = select("openvino", {{"OPENVINO_EP_OPTS", "device_type=GPU.1"}});
  // device_type from the options list replaces the default CPU, and both the FP16 precision and
  // the detection warning follow from that final GPU device.
  EXPECT_EQ(moved.choice.options.at("device_type"), "GPU.1");
  EXPECT_EQ(moved.choice.options.at("precision"), "FP16");
  EXPECT_EQ(only_warning(moved, "GPU.1").rfind("text DETECTION accuracy", 0), 0u);
}

TEST(EpSelection, CoremlWarnsWhenTheAppendDidNotHappen) {
  const std::string tail = "; this session runs plain MLAS, whatever the backend/engine-mode banner says";
  // When the caller has already appended CoreML, selection appends nothing itself and logs nothing
  // beyond the guard notice.
  Outcome appended = select("coreml", {}, kEverything, ep_config(), true);
  EXPECT_EQ(appended.error, "");
  EXPECT_EQ(appended.choice.append, EpChoice::Append::kNone);
  EXPECT_TRUE(notices(appended).empty()) << appended.err;

  // Only the value 1 counts as suppression; the loop below reads an empty value, 0 and yes as a
  // failed append.
  Outcome suppressed = select("coreml", {{"DISABLE_COREML", "1"}});
  EXPECT_EQ(suppressed.error, "");
  EXPECT_EQ(suppressed.choice.append, EpChoice::Append::kNone);
  EXPECT_EQ(only_warning(suppressed),
            "provider 'coreml' was requested (ORT_EP/EpConfig) but DISABLE_COREML=1 SUPPRESSED it" + tail);

  for (const char* value : {"", "0", "yes"}) {
    Outcome failed = select("coreml", {{"DISABLE_COREML", value}});
    EXPECT_EQ(only_warning(failed),
              "provider 'coreml' was requested (ORT_EP/EpConfig) and the CoreML append FAILED (the "
              "'CoreML unavailable' line above has the runtime's error)" + tail)
        << value;
  }
}

TEST(EpSelection, ProviderTableHasNineExactRows) {
  // The table maps ORT_EP names such as cuda to runtime provider names, and lookups are
  // case-sensitive, so CUDA is absent.
  const auto& table = provider_table();
  EXPECT_EQ(table.size(), 9u);
  EXPECT_EQ(table.at("cuda"), "CUDAExecutionProvider");
  EXPECT_EQ(table.at("tensorrt"), "TensorrtExecutionProvider");
  EXPECT_EQ(table.at("xnnpack"), "XnnpackExecutionProvider");
  EXPECT_EQ(table.at("dnnl"), "DnnlExecutionProvider");
  EXPECT_EQ(table.count("CUDA"), 0u);
}

}  // namespace
}  // namespace norva_ocr::engine
