#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ep_selection.hpp"

namespace norva_ocr::engine {
namespace {

using Settings = std::map<std::string, std::string>;
using Providers = std::vector<std::string>;

const Providers kEverything = {"TensorrtExecutionProvider", "CUDAExecutionProvider",
                               "OpenVINOExecutionProvider", "DmlExecutionProvider",
                               "MIGraphXExecutionProvider", "ROCMExecutionProvider",
                               "CoreMLExecutionProvider",   "XnnpackExecutionProvider",
                               "DnnlExecutionProvider",     "CPUExecutionProvider"};

SettingLookup lookup(Settings s) {
  return [s](const char* name) -> std::optional<std::string> {
    auto it = s.find(name);
    if (it == s.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

backend::EpConfig ep_config(std::string device = "", int device_id = -1, bool fp16 = true) {
  backend::EpConfig ep;
  ep.device = std::move(device);
  ep.device_id = device_id;
  ep.fp16 = fp16;
  return ep;
}

struct Outcome {
  EpChoice choice;
  std::string error;  // refusal text, empty when accepted
  std::string out;
  std::string err;
};

Outcome select(const std::string& provider, const Settings& settings = {},
               const Providers& available = kEverything,
               const backend::EpConfig& ep = ep_config(), bool coreml_appended = false,
               unsigned hardware = 8) {
  Outcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    o.choice = select_execution_provider(provider, ep, coreml_appended, available, lookup(settings), hardware);
  } catch (const std::runtime_error& e) {
    o.error = e.what();
  }
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

TEST(EpSelection, CpuAndEmptyAppendNothing) {
  for (const char* name : {"", "cpu"}) {
    Outcome o = select(name, {{"NORVA_STRICT_EP", "1"}}, {});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.choice.append, EpChoice::Append::kNone);
    EXPECT_FALSE(o.choice.disable_cpu_fallback);
    EXPECT_EQ(o.out + o.err, "");
  }
}

TEST(EpSelection, MissingProviderIsRefusedWithRemedy) {
  Outcome o = select("cuda", {}, {"CPUExecutionProvider", "CoreMLExecutionProvider"});
  EXPECT_EQ(o.error,
            "[OrtEngine] ORT_EP='cuda' requires CUDAExecutionProvider, which this onnxruntime does not "
            "provide (available: CPUExecutionProvider, CoreMLExecutionProvider). Refusing rather than "
            "running on the CPU under a GPU request — install the matching onnxruntime build, or set "
            "ORT_EP=cpu to ask for CPU explicitly.");
  EXPECT_EQ(o.out, "");

  // Providers this system never appends still get the availability check first.
  for (const char* name : {"tensorrt", "migraphx", "rocm", "dml", "coreml", "xnnpack", "dnnl", "openvino"}) {
    Outcome m = select(name, {}, {"CPUExecutionProvider"});
    EXPECT_NE(m.error.find(std::string("ORT_EP='") + name + "' requires "), std::string::npos) << name;
    EXPECT_NE(m.error.find("(available: CPUExecutionProvider)"), std::string::npos) << name;
  }
}

TEST(EpSelection, FixedRefusalsWhenTheRuntimeHasTheProvider) {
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
  EXPECT_EQ(select("CUDA", {}, {}).error, "[OrtEngine] Unknown ORT_EP='CUDA'");
}

TEST(EpSelection, CpuFallbackGuard) {
  const std::string notice =
      "[OrtEngine] provider 'openvino' partitions its graph, so the CPU-fallback guard is OFF "
      "(untested for this provider). Set NORVA_STRICT_EP=1 to require a full-graph claim.\n";
  struct Case {
    const char* provider;
    const char* strict;  // "" = unset
    bool guard;
    bool notice;
  };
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
    EXPECT_EQ(o.out.find("partitions its graph") != std::string::npos, c.notice)
        << c.provider << " strict=" << c.strict;
  }
  EXPECT_EQ(select("openvino").out, notice);
  // The notice comes before a refusal for a provider the runtime lacks.
  Outcome refused = select("openvino", {}, {"CPUExecutionProvider"});
  EXPECT_NE(refused.error, "");
  EXPECT_EQ(refused.out, notice);
}

TEST(EpSelection, CudaDeviceId) {
  struct Case {
    backend::EpConfig ep;
    const char* env_id;
    int want;
  };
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
    EXPECT_EQ(o.choice.status_line, "[OrtEngine] EP=CUDA (device=" + std::to_string(c.want) + ")");
  }
}

TEST(EpSelection, CudaOptionsAreRuntimeDefaultsButDevice) {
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
  EXPECT_EQ(dnnl.choice.status_line, "[OrtEngine] EP=oneDNN");

  struct Case {
    unsigned hardware;
    const char* threads;  // ORT_NUM_THREADS, "" = unset
    const char* want;
  };
  const Case cases[] = {{8, "", "8"},  {8, "0", "1"}, {8, "3", "3"}, {8, "99999", "4096"},
                        {8, "3x", "8"}, {1, "", "1"}, {0, "", "1"},  {8, "-2", "1"}};
  for (const auto& c : cases) {
    Outcome o = select("xnnpack", {{"ORT_NUM_THREADS", c.threads}}, kEverything, ep_config(), false, c.hardware);
    EXPECT_EQ(o.choice.append, EpChoice::Append::kByName);
    EXPECT_EQ(o.choice.by_name, "XNNPACK");
    EXPECT_EQ(o.choice.options, (std::unordered_map<std::string, std::string>{{"intra_op_num_threads", c.want}}))
        << c.hardware << " " << c.threads;
    EXPECT_EQ(o.choice.status_line, std::string("[OrtEngine] EP=XNNPACK (intra_op_num_threads=") + c.want + ")");
  }
}

TEST(EpSelection, OpenVinoOptions) {
  using Map = std::unordered_map<std::string, std::string>;
  Outcome o = select("openvino",
                     {{"OPENVINO_CACHE_DIR", "/var/ov"},
                      {"OPENVINO_EP_OPTS", "num_streams=2,,=x,bad,cache_dir=/tmp/ov=1,empty="}});
  EXPECT_EQ(o.choice.by_name, "OpenVINO");
  EXPECT_EQ(o.choice.options,
            (Map{{"device_type", "CPU"}, {"num_streams", "2"}, {"cache_dir", "/tmp/ov=1"}, {"empty", ""}}));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.choice.status_line, "[OrtEngine] EP=OpenVINO (device=CPU)");

  // EpConfig device wins over OPENVINO_DEVICE; fp16 on a GPU asks for FP16 precision.
  Outcome gpu = select("openvino", {{"OPENVINO_DEVICE", "NPU"}}, kEverything, ep_config("GPU.0"));
  EXPECT_EQ(gpu.choice.options, (Map{{"device_type", "GPU.0"}, {"precision", "FP16"}}));
  EXPECT_EQ(gpu.err,
            "[OrtEngine] WARNING: OpenVINO device 'GPU.0' — text DETECTION accuracy is known to degrade "
            "badly on the OpenVINO GPU plugin with these models (measured F1 62-67% vs 85.8% on CPU; "
            "upstream openvino#29364/#28897, unresolved). Use device CPU unless you have verified accuracy "
            "on YOUR models.\n");

  Outcome npu = select("openvino", {{"OPENVINO_DEVICE", "NPU"}, {"OPENVINO_PRECISION", "FP32"}}, kEverything,
                       ep_config("", -1, true));
  EXPECT_EQ(npu.choice.options, (Map{{"device_type", "NPU"}, {"precision", "FP32"}}));
  EXPECT_EQ(select("openvino", {}, kEverything, ep_config("GPU", -1, false)).choice.options,
            (Map{{"device_type", "GPU"}}));

  Outcome cpu16 = select("openvino", {{"OPENVINO_PRECISION", "FP16"}}, kEverything, ep_config("CPU"));
  EXPECT_EQ(cpu16.err,
            "[OrtEngine] WARNING: OpenVINO precision=FP16 requested on device 'CPU' — only GPU*/NPU* accept "
            "FP16; the EP will most likely fail to load and be reported as 'openvino unavailable'. Drop "
            "OPENVINO_PRECISION (or the precision key in OPENVINO_EP_OPTS) for this device.\n");

  // The options list may move the device; the warnings follow the final device.
  Outcome moved = select("openvino", {{"OPENVINO_EP_OPTS", "device_type=GPU.1"}});
  EXPECT_EQ(moved.choice.options.at("device_type"), "GPU.1");
  EXPECT_EQ(moved.choice.options.at("precision"), "FP16");
  EXPECT_NE(moved.err.find("OpenVINO device 'GPU.1'"), std::string::npos);
}

TEST(EpSelection, CoremlWarnsWhenTheAppendDidNotHappen) {
  const std::string tail =
      " This session runs plain MLAS; any 'coreml' in the backend/engine-mode banner is not what is "
      "executing.\n";
  Outcome appended = select("coreml", {}, kEverything, ep_config(), true);
  EXPECT_EQ(appended.error, "");
  EXPECT_EQ(appended.choice.append, EpChoice::Append::kNone);
  EXPECT_EQ(appended.err, "");

  Outcome suppressed = select("coreml", {{"DISABLE_COREML", "1"}});
  EXPECT_EQ(suppressed.error, "");
  EXPECT_EQ(suppressed.choice.append, EpChoice::Append::kNone);
  EXPECT_EQ(suppressed.err,
            "[OrtEngine] WARNING: provider 'coreml' was requested (ORT_EP/EpConfig) but DISABLE_COREML=1 "
            "SUPPRESSED it." + tail);

  for (const char* value : {"", "0", "yes"}) {
    Outcome failed = select("coreml", {{"DISABLE_COREML", value}});
    EXPECT_EQ(failed.err,
              "[OrtEngine] WARNING: provider 'coreml' was requested (ORT_EP/EpConfig) and DISABLE_COREML "
              "is not set, so the CoreML append FAILED — see the '[OrtEngine] CoreML unavailable' line "
              "above for ORT's own error." + tail)
        << value;
  }
}

TEST(EpSelection, ProviderTableHasNineExactRows) {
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
