/*
 * Checks the session wrapper that loads a graph on the CPU and runs it, either into an int64 id
 * matrix or between named float tensors. planes builds batches of padded input planes, each marked
 * with a number the middle-row graph echoes back. run_tokens gathers the outputs into a Tokens
 * record whose -7 defaults show which fields a failed call left untouched. run_graph binds its
 * buffers on its first successful call and reuses that binding until reset_graph or a reload.
 */
#include "analysis/formula/ppformulanet/ort_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/formula/ppformulanet/formula_preprocess.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace norva_ocr::formula {
namespace {

using norva_test::capture_stderr;
using norva_test::test_model;

// n planes of padding; plane i has `widths[i]` positive values in its middle row, which the
// middle-row graph reports as the row's second id.
std::vector<float> planes(const std::vector<int>& widths) {
  // Every element starts at the pad value. The positive run starts at row 192 of plane i, at
  // offset i * kFormulaPlaneSize + 192 * kFormulaSide.
  std::vector<float> data(widths.size() * kFormulaPlaneSize, kFormulaPadValue);
  for (size_t i = 0; i < widths.size(); ++i)
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(i * kFormulaPlaneSize + 192 * kFormulaSide),
                widths[i], 1.0f);
  return data;
}

// -7 is a value no call writes, so a test can tell a field left alone from one that was set;
// failed calls set rows to 0.
struct Tokens {
  bool ok = false;
  std::vector<int64_t> ids{-7};
  int64_t seq_len = -7;
  int64_t rows = -7;
};

Tokens run_tokens(OrtSession& session, const std::vector<float>& data, const char* input = "x",
                  const char* output = "fetch_name_0") {
  // The batch size is the buffer length over one plane's size; planes({10, 384, 0}) passes 3.
  Tokens t;
  t.ok = session.run_tokens(input, output, data.data(),
                            static_cast<int64_t>(data.size() / kFormulaPlaneSize), t.ids, t.seq_len, t.rows);
  return t;
}

TEST(FormulaOrtSession, NewSessionHasNoModel) {
  OrtSession session;
  EXPECT_FALSE(session.ready());
  EXPECT_TRUE(session.input_names().empty());
  EXPECT_TRUE(session.output_names().empty());
  std::string err;
  Tokens t;
  err = capture_stderr([&] { t = run_tokens(session, planes({1})); });
  // Without a model the run fails, rows drops to 0 and ids keep their sentinel.
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.rows, 0);
  EXPECT_EQ(t.ids, std::vector<int64_t>{-7});
}

TEST(FormulaOrtSession, LoadFailuresAreLogged) {
  OrtSession session;
  const std::string missing = test_model("no_such_formula.onnx");
  const std::string err = capture_stderr([&] { EXPECT_FALSE(session.load_cpu(missing)); });
  EXPECT_NE(err.find("OrtSession FATAL CPU load failed"), std::string::npos) << err;
  // The load error names the path it tried.
  EXPECT_NE(err.find("no_such_formula.onnx"), std::string::npos) << err;
  EXPECT_FALSE(session.ready());

  // A failed reload keeps the earlier model.
  ASSERT_TRUE(session.load_cpu(test_model("formula_middle_row.onnx")));
  capture_stderr([&] { EXPECT_FALSE(session.load_cpu(test_model("garbage.onnx"))); });
  EXPECT_TRUE(session.ready());
  EXPECT_TRUE(run_tokens(session, planes({3})).ok);
}

TEST(FormulaOrtSession, RunTokensReturnsTheIdMatrix) {
  OrtSession session;
  ASSERT_TRUE(session.load_cpu(test_model("formula_middle_row.onnx")));
  EXPECT_EQ(session.input_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(session.output_names(), std::vector<std::string>{"fetch_name_0"});
  const Tokens t = run_tokens(session, planes({10, 384, 0}));
  ASSERT_TRUE(t.ok);
  // Each row is 0, the marked width, 2: three ids per row, so seq_len is 3 and ids is the 3 x 3
  // matrix in row order.
  EXPECT_EQ(t.rows, 3);
  EXPECT_EQ(t.seq_len, 3);
  EXPECT_EQ(t.ids, (std::vector<int64_t>{0, 10, 2, 0, 384, 2, 0, 0, 2}));

  // A graph may answer fewer rows than crops; the caller handles the shortfall.
  OrtSession short_session;
  ASSERT_TRUE(short_session.load_cpu(test_model("formula_short_rows.onnx")));
  // Three planes go in and two rows come out; ids cover only the rows returned.
  const Tokens s = run_tokens(short_session, planes({10, 20, 30}));
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.rows, 2);
  EXPECT_EQ(s.ids, (std::vector<int64_t>{0, 10, 2, 0, 20, 2}));
}

TEST(FormulaOrtSession, RankOneOutputGivesNoIds) {
  OrtSession session;
  ASSERT_TRUE(session.load_cpu(test_model("formula_rank1.onnx")));
  const Tokens t = run_tokens(session, planes({10, 20}));
  // A one-dimensional output gives rows from its only dimension and no sequence: success with
  // seq_len 0 and no ids.
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.rows, 2);
  EXPECT_EQ(t.seq_len, 0);
  EXPECT_TRUE(t.ids.empty());
}

TEST(FormulaOrtSession, RunTokensFailuresLeaveIdsAlone) {
  OrtSession session;
  ASSERT_TRUE(session.load_cpu(test_model("formula_float_ids.onnx")));
  Tokens t;
  std::string err = capture_stderr([&] { t = run_tokens(session, planes({10})); });
  // The output holds floats, so reading it as int64 must fail and leave ids untouched.
  EXPECT_FALSE(t.ok) << "float ids must not be read as int64";
  EXPECT_EQ(t.rows, 0);
  EXPECT_EQ(t.ids, std::vector<int64_t>{-7});
  EXPECT_NE(err.find("OrtSession run_tokens failed"), std::string::npos) << err;

  OrtSession good;
  ASSERT_TRUE(good.load_cpu(test_model("formula_middle_row.onnx")));
  // The input or output name must match the graph's own names exactly.
  capture_stderr([&] { t = run_tokens(good, planes({10}), "image"); });
  EXPECT_FALSE(t.ok) << "wrong input name";
  capture_stderr([&] { t = run_tokens(good, planes({10}), "x", "logits"); });
  EXPECT_FALSE(t.ok) << "wrong output name";
  EXPECT_EQ(t.rows, 0);

  // Shape [N, 5, 0]: five ids per row on paper, none in the (absent) buffer.
  OrtSession empty;
  ASSERT_TRUE(empty.load_cpu(test_model("formula_empty_dim.onnx")));
  // Reset to the sentinels so the checks below see only this call.
  t = Tokens{};
  err = capture_stderr([&] { t = run_tokens(empty, planes({10, 20})); });
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.rows, 0);
  EXPECT_EQ(t.ids, std::vector<int64_t>{-7});
  EXPECT_NE(err.find("holds fewer ids than its first two dimensions promise"), std::string::npos) << err;
}

// Wraps a float vector as a [1, 1, 2, n/2] tensor over the vector's own storage, so the vector
// must outlive every run that uses it. The last flag set to true gives 8-byte elements, as the
// scalar ids tensor below shows.
OrtTensor tensor(const char* name, std::vector<float>& data) {
  return OrtTensor{name, data.data(), {1, 1, 2, static_cast<int64_t>(data.size() / 2)}, false};
}

TEST(FormulaOrtSession, NamedTensorRuns) {
  OrtSession session;
  ASSERT_TRUE(session.load_cpu(test_model("identity_float.onnx")));
  std::vector<float> in = {1, 2, 3, 4}, out(4, 0.0f);
  ASSERT_TRUE(session.run({tensor("x", in)}, {tensor("y", out)}));
  EXPECT_EQ(out, in);

  OrtTensor t = tensor("x", in);
  EXPECT_EQ(t.element_count(), 4);
  // Four floats take 16 bytes.
  EXPECT_EQ(t.byte_size(), 16u);
  EXPECT_EQ((OrtTensor{"ids", nullptr, {}, true}).byte_size(), 8u) << "a scalar holds one element";

  const std::string err = capture_stderr([&] {
    // An input name the graph lacks makes run fail and log.
    EXPECT_FALSE(session.run({tensor("nope", in)}, {tensor("y", out)}));
  });
  EXPECT_NE(err.find("OrtSession run failed"), std::string::npos) << err;
}

TEST(FormulaOrtSession, RunGraphKeepsItsFirstBinding) {
  OrtSession session;
  ASSERT_TRUE(session.load_cpu(test_model("identity_float.onnx")));
  std::vector<float> in1 = {1, 2, 3, 4}, out1(4, 0.0f), in2 = {5, 6, 7, 8}, out2(4, 0.0f);
  // The first successful run_graph binds in1 and out1 by address; later calls ignore their own
  // arguments until reset_graph.
  ASSERT_TRUE(session.run_graph({tensor("x", in1)}, {tensor("y", out1)}));
  EXPECT_EQ(out1, in1);
  in1 = {9, 9, 9, 9};
  // Runs the old binding, so the new contents of in1 land in out1 and out2 stays zero.
  ASSERT_TRUE(session.run_graph({tensor("x", in2)}, {tensor("y", out2)}));
  EXPECT_EQ(out1, in1) << "the second call runs the first call's buffers";
  EXPECT_EQ(out2, std::vector<float>(4, 0.0f));

  // Drops the binding, so the next call binds in2 and out2.
  session.reset_graph();
  ASSERT_TRUE(session.run_graph({tensor("x", in2)}, {tensor("y", out2)}));
  EXPECT_EQ(out2, in2);
}

TEST(FormulaOrtSession, ReloadDropsTheCachedBinding) {
  OrtSession session;
  ASSERT_TRUE(session.load_cpu(test_model("identity_float.onnx")));
  std::vector<float> in1 = {1, 2, 3, 4}, out1(4, 0.0f), in2 = {5, 6, 7, 8}, out2(4, 0.0f);
  ASSERT_TRUE(session.run_graph({tensor("x", in1)}, {tensor("y", out1)}));
  // The old binding belongs to the session the reload releases.
  ASSERT_TRUE(session.load_cpu(test_model("identity_float.onnx")));
  ASSERT_TRUE(session.run_graph({tensor("x", in2)}, {tensor("y", out2)}));
  EXPECT_EQ(out2, in2);
}

TEST(FormulaOrtSession, FailedFirstBindIsNotCached) {
  OrtSession session;
  ASSERT_TRUE(session.load_cpu(test_model("identity_float.onnx")));
  std::vector<float> in = {1, 2, 3, 4}, out(4, 0.0f);
  // A bind that fails is not kept, so the next call binds its own tensors.
  capture_stderr([&] { EXPECT_FALSE(session.run_graph({tensor("nope", in)}, {tensor("y", out)})); });
  ASSERT_TRUE(session.run_graph({tensor("x", in)}, {tensor("y", out)}));
  EXPECT_EQ(out, in);
}

}  // namespace
}  // namespace norva_ocr::formula
