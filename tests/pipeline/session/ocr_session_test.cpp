#include "pipeline/session/ocr_session.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "norva_ocr/errors.hpp"
#include "pipeline/unified/fakes.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"
#include "support/forked_child.hpp"

namespace norva_ocr::pipeline {
namespace {

using namespace norva_test;

// What the next "session-fake" backend's load_stages does; the registry builds backends by
// factory function, so the test steers them through this process-wide record.
struct NextLoad {
  bool det_ok = true;
  bool rec_ok = true;
  bool cls_ok = false;
  int32_t capabilities = 0;
  bool throw_model_error = false;
  BackendConfig seen;
  std::atomic<int> live_backends{0};
  std::atomic<int> recognizer_delay_ms{0};
  std::atomic<int> concurrent_runs{0};
  std::atomic<int> max_concurrent_runs{0};
};
NextLoad& next_load() {
  static NextLoad n;
  return n;
}

class SlowRecognizer : public FakeRecognizer {
 public:
  std::vector<RecResult> run(const ImageView& v, const std::vector<Box>& b, DeviceQueue& q) override {
    auto& n = next_load();
    const int now = ++n.concurrent_runs;
    int prev = n.max_concurrent_runs.load();
    while (now > prev && !n.max_concurrent_runs.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(n.recognizer_delay_ms.load()));
    --n.concurrent_runs;
    return FakeRecognizer::run(v, b, q);
  }
};

class SessionBackend : public FakeBackend {
 public:
  SessionBackend() { ++next_load().live_backends; }
  ~SessionBackend() override { --next_load().live_backends; }
  StageSet load_stages(const BackendConfig& config) override {
    auto& n = next_load();
    n.seen = config;
    if (n.throw_model_error) throw std::runtime_error("the model cannot be built");
    StageSet s;
    s.det_ok = n.det_ok;
    s.rec_ok = n.rec_ok;
    s.cls_ok = n.cls_ok;
    s.capabilities = n.capabilities;
    auto det = std::make_unique<FakeDetector>();
    det->boxes = {rect_box(0, 0, 30, 8)};
    s.detector = std::move(det);
    s.recognizer = std::make_unique<SlowRecognizer>();
    if (n.capabilities & kCapLayout) {
      auto lay = std::make_unique<FakeLayout>();
      layout::LayoutBox text;
      text.label = 22;
      text.score = 0.8f;
      text.box = rect_box(0, 0, 10, 10);  // the detected line lies outside it
      lay->regions = {text};
      s.layout = std::move(lay);
    }
    return s;
  }
};

[[maybe_unused]] const bool kRegistered = [] {
  register_backend("session-fake", {}, -100, [] () -> std::unique_ptr<Backend> {
    return std::make_unique<SessionBackend>();
  }, nullptr);
  register_backend("session-declines", {}, -101, [] () -> std::unique_ptr<Backend> {
    return nullptr;
  }, nullptr);
  return true;
}();

SessionConfig fake_config() {
  SessionConfig c;
  c.det = "det.onnx";
  c.rec = "rec.onnx";
  c.dict = "keys.txt";
  c.backend = "session-fake";
  return c;
}

void reset_next_load() {
  auto& n = next_load();
  n.det_ok = n.rec_ok = true;
  n.cls_ok = false;
  n.capabilities = 0;
  n.throw_model_error = false;
  n.recognizer_delay_ms = 0;
  n.max_concurrent_runs = 0;
}

cv::Mat page() { return cv::Mat(32, 64, CV_8UC3, cv::Scalar(255, 255, 255)); }

TEST(ParseEngineMode, ExactCaseSensitiveNames) {
  for (const char* t : {"native", "ultra", "graph", "trt"}) EXPECT_EQ(parse_engine_mode(t), kModeNative) << t;
  for (const char* t : {"onnx", "fast", "ort"}) EXPECT_EQ(parse_engine_mode(t), kModeOnnx) << t;
  for (const char* t : {"auto", "ONNX", "Native", "", "gpu"}) EXPECT_EQ(parse_engine_mode(t), kModeAuto) << t;
}

TEST(OcrSession, FillsTheBackendConfigAndRuns) {
  reset_next_load();
  next_load().capabilities = kCapLayout | kCapAutorotate;
  OcrSession s;
  EXPECT_EQ(s.mode(), "");
  EXPECT_THROW(s.run(page()), std::runtime_error);

  SessionConfig c = fake_config();
  c.layout = "layout.onnx";
  c.mode = "fast";
  c.fp16 = false;
  c.device = "0";
  ASSERT_TRUE(s.init(c));
  const BackendConfig& seen = next_load().seen;
  EXPECT_EQ(seen.det, "det.onnx");
  EXPECT_EQ(seen.dict, "keys.txt");
  EXPECT_TRUE(seen.layout_enabled);
  EXPECT_FALSE(seen.tables_enabled);
  EXPECT_EQ(seen.engine_mode, kModeOnnx);
  EXPECT_TRUE(seen.ep.provider.empty());
  EXPECT_EQ(seen.ep.device, "0");
  EXPECT_EQ(seen.ep.device_id, -1);
  EXPECT_FALSE(seen.ep.fp16);

  EXPECT_EQ(s.capability_bits(), kCapLayout | kCapAutorotate);
  EXPECT_TRUE(s.has_layout());
  EXPECT_FALSE(s.has_doc_ori());  // the fake backend has no orientation model
  EXPECT_EQ(s.mode(), "onnx");
  const auto items = s.run(page());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "line0");
}

TEST(OcrSession, FailedReinitDropsTheOldEngineAndItsCapabilities) {
  reset_next_load();
  next_load().capabilities = kCapLayout;
  OcrSession s;
  ASSERT_TRUE(s.init(fake_config()));
  EXPECT_EQ(next_load().live_backends.load(), 1);

  next_load().rec_ok = false;
  EXPECT_FALSE(s.init(fake_config()));
  EXPECT_EQ(next_load().live_backends.load(), 1);  // old backend gone, new one kept
  EXPECT_EQ(s.capability_bits(), 0);
  EXPECT_FALSE(s.has_layout());
  EXPECT_EQ(s.mode(), "");  // no engine: as before any init
  try {
    s.run(page());
    FAIL() << "run without an engine must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kNotInitializedMessage);
  }

  reset_next_load();
  EXPECT_TRUE(s.init(fake_config()));  // usable again
  EXPECT_EQ(s.run(page()).size(), 1u);
}

// A model the caller named that its stage did not take fails the init as a failed detector
// does: no engine, nothing reported as loaded, one line naming the stage and the file.
// Before, a named classifier, layout or page-orientation model that did not load still gave
// true with the stage off.
TEST(OcrSession, AnyNamedModelThatDidNotLoadFailsTheInit) {
  struct Case {
    const char* stage;
    std::string SessionConfig::*path;
    bool det_ok, rec_ok, cls_ok;
    int32_t capabilities;  // what the backend reports it loaded
  } cases[] = {
      {"det", &SessionConfig::det, false, true, true, kCapLayout | kCapAutorotate},
      {"rec", &SessionConfig::rec, true, false, true, kCapLayout | kCapAutorotate},
      {"cls", &SessionConfig::cls, true, true, false, kCapLayout | kCapAutorotate},
      {"layout", &SessionConfig::layout, true, true, true, kCapAutorotate},
      {"doc_ori", &SessionConfig::doc_ori, true, true, true, kCapLayout},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stage);
    reset_next_load();
    next_load().cls_ok = true;
    next_load().capabilities = kCapLayout | kCapAutorotate;
    SessionConfig all = fake_config();
    all.cls = "cls.onnx";
    all.layout = "layout.onnx";
    all.doc_ori = "ori.onnx";
    all.*k.path = std::string("/typo/") + k.stage + ".onnx";
    OcrSession s;
    ASSERT_TRUE(s.init(fake_config()));

    next_load().det_ok = k.det_ok;
    next_load().rec_ok = k.rec_ok;
    next_load().cls_ok = k.cls_ok;
    next_load().capabilities = k.capabilities;
    bool ok = true;
    const std::string err = norva_test::capture_stderr([&] { ok = s.init(all); });
    EXPECT_FALSE(ok);
    const size_t at = err.find("init failed: a model the caller named did not load");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(std::string("\"stage\":\"") + k.stage + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"model\":\"" + all.*k.path + "\""), std::string::npos) << line;
    EXPECT_EQ(err.find("init failed", at + 1), std::string::npos) << "only the failed stage: " << err;
    EXPECT_EQ(s.capability_bits(), 0);
    EXPECT_FALSE(s.has_layout());
    EXPECT_THROW(s.run(page()), std::runtime_error);
    EXPECT_EQ(next_load().live_backends.load(), 1);  // the new backend stays, as for det and rec

    next_load().det_ok = next_load().rec_ok = next_load().cls_ok = true;
    next_load().capabilities = kCapLayout | kCapAutorotate;
    all.*k.path = std::string(k.stage) + ".onnx";
    ASSERT_TRUE(s.init(all));  // the same session loads once the paths are right
    EXPECT_EQ(s.run(page()).size(), 1u);
  }

  // Optional stages left empty ask for nothing, whatever the backend reports for them.
  reset_next_load();
  OcrSession s;
  EXPECT_TRUE(s.init(fake_config()));
  EXPECT_EQ(s.run(page()).size(), 1u);
}

// A detector given as rec= and a recognizer as det= fail deep in the runtime; the line that
// says so names both arguments. Models in their places, or a pair of one kind, are not blamed.
TEST(OcrSession, DetAndRecThatLookSwappedAreSaidSo) {
  const std::string detector = norva_test::test_model("det_ink.onnx");   // [n, 1, h, w]
  const std::string recognizer = norva_test::test_model("rec_colour.onnx");  // [n, t, 3]
  constexpr std::string_view kSwapped = "init failed: the models given as det= and rec= look swapped";
  struct Case {
    std::string det, rec;
    bool det_ok, rec_ok;
    bool swapped;
  } cases[] = {
      {recognizer, detector, true, false, true},
      {recognizer, detector, false, false, true},
      {detector, recognizer, true, false, false},
      {detector, detector, true, false, false},
      {"/nonexistent/det.onnx", detector, false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.det + " / " + k.rec);
    reset_next_load();
    next_load().det_ok = k.det_ok;
    next_load().rec_ok = k.rec_ok;
    SessionConfig config = fake_config();
    config.det = k.det;
    config.rec = k.rec;
    OcrSession s;
    bool ok = true;
    const std::string err = norva_test::capture_stderr([&] { ok = s.init(config); });
    EXPECT_FALSE(ok);
    std::vector<norva_ocr::testing_support::LogLine> said;
    for (const auto& line : norva_ocr::testing_support::parse_log_lines(err))
      if (line.msg.rfind(kSwapped, 0) == 0) said.push_back(line);
    ASSERT_EQ(said.size(), k.swapped ? 1u : 0u) << err;
    if (!k.swapped) continue;
    EXPECT_EQ(said[0].level, "error");
    EXPECT_EQ(said[0].fields.value("det", ""), k.det);
    EXPECT_EQ(said[0].fields.value("rec", ""), k.rec);
    EXPECT_NE(err.find("init failed: a model the caller named did not load"), std::string::npos) << err;
  }
}

// A recognizer loads as det= as well as a detector does; the init refuses it, naming the
// argument, where the first page would fail deep in the runtime.
TEST(OcrSession, ARecognizerGivenAsDetIsRefusedAtInit) {
  const std::string detector = norva_test::test_model("det_ink.onnx");       // [n, 1, h, w]
  const std::string recognizer = norva_test::test_model("rec_colour.onnx");  // [n, t, 3]
  const struct {
    std::string det;
    bool refused;
  } cases[] = {{recognizer, true}, {detector, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.det);
    reset_next_load();  // the fake backend loads whatever it is given
    SessionConfig config = fake_config();
    config.det = k.det;
    config.rec = recognizer;
    OcrSession s;
    bool ok = false;
    const std::string err = norva_test::capture_stderr([&] { ok = s.init(config); });
    EXPECT_EQ(ok, !k.refused) << err;
    std::vector<norva_ocr::testing_support::LogLine> said;
    for (const auto& line : norva_ocr::testing_support::parse_log_lines(err))
      if (line.msg.rfind("init failed: the model given as det= is a text recognizer", 0) == 0) said.push_back(line);
    ASSERT_EQ(said.size(), k.refused ? 1u : 0u) << err;
    if (!k.refused) continue;
    EXPECT_EQ(said[0].level, "error");
    EXPECT_EQ(said[0].fields.value("det", ""), k.det);
    EXPECT_THROW(s.run(page()), std::runtime_error);  // nothing was put in place
  }
}

TEST(OcrSession, UnknownOrDecliningBackends) {
  reset_next_load();
  OcrSession s;
  ASSERT_TRUE(s.init(fake_config()));

  SessionConfig declines = fake_config();
  declines.backend = "session-declines";
  EXPECT_THROW(s.init(declines), std::runtime_error);
  EXPECT_EQ(s.run(page()).size(), 1u);  // a throwing factory leaves the session as it was

  SessionConfig unknown = fake_config();
  unknown.backend = "no-such-backend";
  EXPECT_FALSE(s.init(unknown));
  EXPECT_EQ(s.mode(), "");
  EXPECT_EQ(next_load().live_backends.load(), 0);
  EXPECT_THROW(s.run(page()), std::runtime_error);
}

// Every path would reach the system cut at its first null byte, naming a file the caller did
// not give; init refuses the whole call before anything changes.
TEST(OcrSession, APathWithANullByteIsRefusedBeforeAnythingChanges) {
  reset_next_load();
  OcrSession s;
  ASSERT_TRUE(s.init(fake_config()));
  const int backends = next_load().live_backends.load();
  for (std::string SessionConfig::*slot : {&SessionConfig::det, &SessionConfig::rec, &SessionConfig::dict,
                                           &SessionConfig::cls, &SessionConfig::layout, &SessionConfig::doc_ori}) {
    SessionConfig c = fake_config();
    c.*slot = (c.*slot).empty() ? std::string("\0", 1) : c.*slot + std::string("\0/x", 3);
    try {
      s.init(c);
      ADD_FAILURE() << "accepted " << c.*slot;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("embedded null byte"), std::string::npos) << e.what();
    }
    EXPECT_EQ(next_load().live_backends.load(), backends) << "no backend made or dropped";
    EXPECT_EQ(s.run(page()).size(), 1u) << "the loaded engine stays";
  }
}

TEST(OcrSession, ModelErrorsPropagateAndKeepTheNewBackendOnly) {
  reset_next_load();
  OcrSession s;
  ASSERT_TRUE(s.init(fake_config()));
  next_load().throw_model_error = true;
  EXPECT_THROW(s.init(fake_config()), std::runtime_error);
  EXPECT_EQ(next_load().live_backends.load(), 1);
  EXPECT_EQ(s.capability_bits(), 0);
  EXPECT_THROW(s.run(page()), std::runtime_error);
}

TEST(OcrSession, ConcurrentCallersAreSerialized) {
  reset_next_load();
  next_load().recognizer_delay_ms = 5;
  OcrSession s;
  ASSERT_TRUE(s.init(fake_config()));
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t == 0 && i == 2) {
          s.init(fake_config());  // re-init while others run: waits its turn
          continue;
        }
        try {
          total += static_cast<int>(s.run(page()).size());
        } catch (const std::runtime_error&) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(next_load().max_concurrent_runs.load(), 1);
  EXPECT_EQ(total.load(), 19);
}

// A call waiting for another thread's call asks its stop check while it waits: every
// operation ends with RunStopped while the other call still runs, leaving the session as it
// was. A check that calls the session (as a signal handler may) while its thread only waits is
// not refused: that call waits its turn too.
TEST(OcrSession, ConcurrentCallersWaitingAskTheirStopChecks) {
  reset_next_load();
  next_load().capabilities = kCapLayout;
  OcrSession s;
  ASSERT_TRUE(s.init(fake_config()));
  next_load().recognizer_delay_ms = 1500;
  std::thread busy([&] { s.run(page()); });
  const struct Join {
    std::thread& thread;
    ~Join() { thread.join(); }
  } join{busy};
  while (next_load().concurrent_runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const RunFlags layout{.layout = true};
  const std::pair<const char*, std::function<void(const StopCheck&)>> operations[] = {
      {"init", [&](const StopCheck& stop) { s.init(fake_config(), stop); }},
      {"capability_bits", [&](const StopCheck& stop) { s.capability_bits(stop); }},
      {"has_layout", [&](const StopCheck& stop) { s.has_layout(stop); }},
      {"has_table_backend", [&](const StopCheck& stop) { s.has_table_backend(stop); }},
      {"has_formula_backend", [&](const StopCheck& stop) { s.has_formula_backend(stop); }},
      {"has_doc_ori", [&](const StopCheck& stop) { s.has_doc_ori(stop); }},
      {"mode", [&](const StopCheck& stop) { s.mode(stop); }},
      {"run", [&](const StopCheck& stop) { s.run(page(), stop); }},
      {"run_batch", [&](const StopCheck& stop) { s.run_batch({page(), page()}, stop); }},
      {"detect_orientation", [&](const StopCheck& stop) { s.detect_orientation(page(), stop); }},
      {"warmup", [&](const StopCheck& stop) { s.warmup(stop); }},
      {"load_structure", [&](const StopCheck& stop) { s.load_structure(stop); }},
      {"run_with_layout", [&](const StopCheck& stop) { s.run_with_layout(page(), layout, stop); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    int asked = 0;
    EXPECT_THROW(operation([&] { return ++asked == 3; }), RunStopped);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(next_load().concurrent_runs.load(), 1) << "not stopped while the other call ran";
  }

  int asked = 0;
  const StopCheck calls_in = [&] {
    if (asked++ == 0) {
      EXPECT_EQ(s.capability_bits(), kCapLayout);
    }
    return false;
  };
  EXPECT_EQ(s.run(page(), calls_in).size(), 1u);  // waited for the other call
  next_load().recognizer_delay_ms = 0;
  EXPECT_EQ(next_load().max_concurrent_runs.load(), 1);
  EXPECT_EQ(s.run_with_layout(page(), layout).layout.size(), 2u);
  // Without another call, a check is first asked between the structure loads.
  EXPECT_THROW(s.load_structure([] { return true; }), RunStopped);
  EXPECT_TRUE(s.load_structure());
}

// A stop check answering true ends the call with RunStopped and leaves the session serving;
// a check that calls the session it is asked for (as a signal handler may) is refused at
// once instead of waiting for the mutex its own thread holds. The alarm turns a deadlock into
// a failure.
TEST(OcrSession, StopChecksEndTheCallAndCannotCallTheSessionAgain) {
  EXPECT_EXIT(in_child([] {
                alarm(20);
                reset_next_load();
                OcrSession s;
                if (!s.init(fake_config())) return std::string("init failed");
                try {
                  s.run_batch({page(), page(), page()}, [] { return true; });
                  return std::string("not stopped");
                } catch (const RunStopped&) {
                }
                if (s.run(page()).size() != 1) return std::string("no line after the stop");

                std::string refused;
                const StopCheck calls_again = [&] {
                  try {
                    s.run(page());
                  } catch (const std::runtime_error& e) {
                    refused = e.what();
                  }
                  return false;
                };
                if (s.run_batch({page(), page()}, calls_again).size() != 2) return std::string("batch lost pages");
                if (refused != kReentrantCallMessage) return "not refused: '" + refused + "'";
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

// The call count across forks: calls counted in the process this one forked from are calls
// whose threads stayed there; they never leave, so the session is stuck for good.
TEST(OcrSessionCalls, CountsPerForkGenerationAndStaysStuck) {
  using detail::enter_call;
  using detail::kCallsStuck;
  const auto at = [](uint64_t generation, uint64_t calls) { return (generation << detail::kCallGenerationShift) | calls; };
  struct Case {
    uint64_t seen, generation, next;
    bool stuck;
  } cases[] = {
      {at(0, 0), 0, at(0, 1), false},             // first call
      {at(3, 2), 3, at(3, 3), false},             // one more beside two in this process
      {at(0, 0), 1, at(1, 1), false},             // idle at the fork: the child takes over
      {at(0, 1), 1, at(1, 0) | kCallsStuck, true},  // a call in flight at the fork
      {at(1, 0) | kCallsStuck, 1, at(1, 0) | kCallsStuck, true},
      {at(1, 0) | kCallsStuck, 2, at(2, 0) | kCallsStuck, true},  // and in the child's children
  };
  for (const Case& c : cases) {
    const detail::CallEntry e = enter_call(c.seen, c.generation);
    EXPECT_EQ(e.next, c.next) << c.seen << " in generation " << c.generation;
    EXPECT_EQ(e.stuck, c.stuck) << c.seen << " in generation " << c.generation;
  }
}

// In a forked child a session whose call was in flight on another thread refuses every call at
// once (that thread holds its mutex for good), an idle one built in the parent runs, and
// neither is destroyed when the child drops it: what the parent built may hold threads that
// stayed there. A session built in the child lives and dies as usual.
TEST(OcrSessionFork, AForkedChildRefusesSessionsCaughtInACallAndNeverDestroysInheritedOnes) {
  reset_next_load();
  auto idle = std::make_unique<OcrSession>();
  auto busy = std::make_unique<OcrSession>();
  ASSERT_TRUE(idle->init(fake_config()));
  ASSERT_TRUE(busy->init(fake_config()));
  next_load().recognizer_delay_ms = 500;
  std::thread caller([&] { busy->run(page()); });
  while (next_load().concurrent_runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string child = norva_test::in_forked_child([&]() -> std::string {
    next_load().recognizer_delay_ms = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        busy->run(page());
        return "a session caught in a call ran";
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != kForkedDuringCallMessage) return std::string("refused with: ") + e.what();
      }
    }
    try {
      busy->init(fake_config());
      return "a session caught in a call took a new engine";
    } catch (const std::runtime_error&) {
    }
    if (idle->run(page()).size() != 1) return "the idle inherited session did not read";
    if (!idle->init(fake_config()) || idle->run(page()).size() != 1) return "re-init in the child failed";
    const int live = next_load().live_backends.load();  // the two inherited and the new one
    idle.reset();
    busy.reset();
    if (next_load().live_backends.load() != live - 1) return "an inherited backend was destroyed in the child";
    OcrSession fresh;
    if (!fresh.init(fake_config()) || fresh.run(page()).size() != 1) return "a session made in the child failed";
    return "";
  });
  EXPECT_EQ(child, "");
  caller.join();
  next_load().recognizer_delay_ms = 0;
  EXPECT_EQ(busy->run(page()).size(), 1u);  // the parent's sessions serve on
  EXPECT_EQ(idle->run(page()).size(), 1u);
}

TEST(OcrSession, LayoutRequestsPassTheGateAndComeBackAssigned) {
  reset_next_load();
  OcrSession s;
  // Without an engine every request says so, as run does, before the gate looks at what it
  // asks for (the gate would blame a model the caller may well have given).
  for (const RunFlags& asked : {RunFlags{.layout = true}, RunFlags{.tables = true}, RunFlags{}}) {
    try {
      s.run_with_layout(page(), asked);
      ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& e) {
      ADD_FAILURE() << "refused by the gate: " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kNotInitializedMessage);
    }
  }
  EXPECT_THROW(s.load_structure(), std::runtime_error);
  EXPECT_THROW(s.warmup(), std::runtime_error);

  next_load().capabilities = kCapLayout;
  ASSERT_TRUE(s.init(fake_config()));
  const OcrPipelineResult r = s.run_with_layout(page(), RunFlags{.layout = true});
  ASSERT_EQ(r.items.size(), 1u);
  ASSERT_EQ(r.layout.size(), 2u);
  EXPECT_EQ(r.layout[0].id, 0);
  EXPECT_EQ(r.layout[1].label, -1);
  EXPECT_EQ(r.items[0].layout_id, 1);
  EXPECT_TRUE(r.reading_order.empty());
  const OcrPipelineResult ordered = s.run_with_layout(page(), RunFlags{.reading_order = true});
  EXPECT_EQ(ordered.reading_order, std::vector<int32_t>{0});
  try {
    s.run_with_layout(page(), RunFlags{.tables = true});
    ADD_FAILURE() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("tables is required for this request but ", 0), 0u) << e.what();
  }

  // No routing configured: nothing to load, and that is not a failure.
  EXPECT_TRUE(s.load_structure());
  EXPECT_FALSE(s.has_table_backend());
  // Without the model, an answer of 0 would pass a turned page for upright.
  try {
    s.detect_orientation(page());
    ADD_FAILURE() << "no refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kNoDocOriMessage);
  }
  const auto batch = s.run_batch({page(), page()});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].size(), 1u);
  s.warmup();
}

}  // namespace
}  // namespace norva_ocr::pipeline
