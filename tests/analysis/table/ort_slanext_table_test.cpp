/*
 * Tests for the SLANeXt table recognizer on the CPU: how a table crop becomes the encoder's
 * normalised input planes, how crop rectangles and default model paths are derived, how loading
 * reacts to missing or broken files, and how regions are run. The run tests compare results with a
 * host decode of fixed features, and also cover failures, shared threads, and the
 * CpuTableRecognizer adapter and its factory. Any test that changes the environment or working
 * directory runs in norva_test::in_child under EXPECT_EXIT, so its setenv and chdir calls stay out
 * of the other tests. Each child lambda returns an empty string when its checks pass, or text
 * naming the check that failed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "analysis/table/ort_slanext_encoder.hpp"
#include "analysis/table/ort_slanext_table.hpp"
#include "cpu/cpu_table_recognizer.hpp"
#include "cpu/host_device.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::table {
namespace {

using norva_test::capture_stdout;

// One 488 x 488 channel plane. The encoder input holds three planes back to back and each is
// row-major, so pixel (y, x) of plane p sits at p * kPlane + y * 488 + x, as the indices below
// use.
constexpr size_t kPlane = 488 * 488;

Box rect_box(int x0, int y0, int x1, int y1) {
  return Box{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}};
}

// The value the encoder input should hold for a byte of colour plane 0, 1 or 2. For example, byte
// 30 in plane 0 gives (0.1176 - 0.485) / 0.229, which is about -1.60.
float normalised(float byte, int plane) {
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float std_dev[3] = {0.229f, 0.224f, 0.225f};
  return (byte / 255.0f - mean[plane]) / std_dev[plane];
}

// The buffer starts filled with 7.0, so every value that is checked proves it was written. The 1 x
// 1 BGR pixel (10, 20, 30) fills the whole 488 x 488 area, and its planes come out reversed: plane
// 0 holds the red 30 and plane 2 the blue 10.
TEST(SlanextEncoderInput, CropIsScaledIntoTheTopLeftCornerAsRgbPlanes) {
  std::vector<float> input(3 * kPlane, 7.0f);
  cv::Mat one(1, 1, CV_8UC3, cv::Scalar(10, 20, 30));  // B, G, R
  EXPECT_EQ(detail::fill_encoder_input(one, input.data()), cv::Size(488, 488));
  EXPECT_NEAR(input[0], normalised(30, 0), 1e-5f);
  EXPECT_NEAR(input[kPlane + 1234], normalised(20, 1), 1e-5f);
  EXPECT_NEAR(input[2 * kPlane + kPlane - 1], normalised(10, 2), 1e-5f);

  // A 10 x 1000 crop is scaled by 488 / 1000, to 488 wide and 4.88 (rounded to 5) tall. The
  // returned size is therefore width 488, height 5, and rows 5 and below are padding.
  cv::Mat wide(10, 1000, CV_8UC3, cv::Scalar(255, 255, 255));
  EXPECT_EQ(detail::fill_encoder_input(wide, input.data()), cv::Size(488, 5));
  EXPECT_NEAR(input[4 * 488 + 487], normalised(255, 0), 1e-5f);
  // A normalised black would be -0.485 / 0.229, about -2.12. An exact 0 shows that the padding is
  // written as a plain zero.
  EXPECT_EQ(input[5 * 488], 0.0f);  // padding is zero, not a normalised black
  // The end of plane 2 held a value from the first call, so it being zero now shows that each call
  // clears the padding left by a previous crop.
  EXPECT_EQ(input[2 * kPlane + kPlane - 1], 0.0f);
}

// A black pixel beside a red one is scaled by 244, to 488 x 244. Each target column maps its pixel
// centre back to source x = (tx + 0.5) / 244 - 0.5, and the red weight is that x clamped to [0,
// 1]. Column 0 gives -0.498, which is pure black. Column 244 gives 0.502, about 128 red. Column
// 487 gives 1.498, clamped to full red.
TEST(SlanextEncoderInput, BilinearWithPixelCentres) {
  std::vector<float> input(3 * kPlane);
  cv::Mat two(1, 2, CV_8UC3, cv::Scalar(0, 0, 0));
  two.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 0, 255);  // right pixel red
  EXPECT_EQ(detail::fill_encoder_input(two, input.data()), cv::Size(488, 244));
  for (int tx : {0, 100, 243, 244, 300, 487}) {
    const float sx = (tx + 0.5f) / 244.0f - 0.5f;
    const float frac = sx < 0 ? 0.0f : sx > 1 ? 1.0f : sx;
    // Row 243 is the last scaled row, and plane 0 carries the red channel.
    EXPECT_NEAR(input[static_cast<size_t>(243 * 488 + tx)], normalised(255 * frac, 0), 1e-4f) << tx;
  }
}

// Here the page is 200 columns by 100 rows. Corners outside the page are clamped to it, and a box
// lying wholly past the right edge or with no area still yields at least one pixel, taken from the
// last column or at its own origin.
TEST(SlanextEncoderInput, CropRectangleIsClampedToThePage) {
  EXPECT_EQ(detail::table_crop_rect(rect_box(-10, -5, 50, 40), 100, 200), cv::Rect(0, 0, 50, 40));
  EXPECT_EQ(detail::table_crop_rect(rect_box(150, 10, 400, 300), 100, 200), cv::Rect(150, 10, 50, 90));
  EXPECT_EQ(detail::table_crop_rect(rect_box(250, 10, 300, 20), 100, 200), cv::Rect(199, 10, 1, 10));
  EXPECT_EQ(detail::table_crop_rect(rect_box(20, 20, 20, 20), 100, 200), cv::Rect(20, 20, 1, 1));
}

// The decoder default swaps only the final "_encoder.onnx" for "_decoder.bin". The dictionary
// default is a fixed file name in the encoder's directory, or a bare relative name when the path
// has no directory.
TEST(SlanextTablePaths, DecoderAndDictionaryDefaultsSitBesideTheEncoder) {
  EXPECT_EQ(detail::default_decoder_path("/m/t/SLANeXt_wired_encoder.onnx"),
            "/m/t/SLANeXt_wired_decoder.bin");
  EXPECT_EQ(detail::default_dict_path("/m/t/SLANeXt_wired_encoder.onnx"),
            "/m/t/SLANeXt_dict_infer.txt");
  EXPECT_EQ(detail::default_decoder_path("a_encoder.onnx_encoder.onnx"),
            "a_encoder.onnx_decoder.bin");
  // With no "_encoder.onnx" suffix, the decoder default is the encoder path itself, which
  // BrokenFilesFailTheLoad relies on.
  EXPECT_EQ(detail::default_decoder_path("enc.onnx"), "enc.onnx");
  EXPECT_EQ(detail::default_dict_path("enc.onnx"), "SLANeXt_dict_infer.txt");
}

// Environment pointing at the synthetic encoder and the random decoder weights.
void use_test_models(const char* encoder = "table_encoder_fixed.onnx") {
  setenv("TABLE_SLANEXT_ENCODER_ONNX", norva_test::test_model(encoder).c_str(), 1);
  setenv("TABLE_SLANEXT_DECODER_BIN", norva_test::test_model("table_decoder_random.bin").c_str(), 1);
  // Clearing these two leaves the dictionary to the built-in list or a file beside the encoder,
  // and keeps the wireless warning out of the logs.
  unsetenv("TABLE_SLANEXT_DICT");
  unsetenv("TABLE_SLANEXT_WIRELESS_ENCODER_ONNX");
}

// In the first child no encoder is configured, so the load falls back to kDefaultEncoder. Failing
// must give exactly one log line that names both the variable to set and the default path.
TEST(SlanextTableLoad, MissingEncoderFiles) {
  EXPECT_EXIT(norva_test::in_child([] {
                unsetenv("TABLE_SLANEXT_ENCODER_ONNX");
                // Moving into gtest's temp directory keeps the default encoder lookup away from
                // files in the starting directory.
                if (chdir(testing::TempDir().c_str()) != 0) return std::string("chdir");
                OrtSlanextTableRecognizer r;
                bool ok = true;
                const std::string err = norva_test::capture_stderr([&] { ok = r.load(); });
                if (ok || r.is_ready()) return std::string("loaded");
                if (err.find("table encoder not found: set TABLE_SLANEXT_ENCODER_ONNX") ==
                        std::string::npos ||
                    err.find(kDefaultEncoder) == std::string::npos)
                  return "no log line: " + err;
                // A non-empty return names the failure. Any second line, such as a separate error
                // for the decoder, fails the check.
                return norva_ocr::testing_support::parse_log_lines(err).size() == 1 ? std::string() : "more than one line: " + err;
              }),
              ::testing::ExitedWithCode(0), "");
  // A configured encoder path that does not exist gives an encoder-missing error carrying that
  // path in its encoder field.
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("TABLE_SLANEXT_ENCODER_ONNX", "/nonexistent/enc.onnx", 1);
                OrtSlanextTableRecognizer r;
                bool ok = true;
                const std::string err = norva_test::capture_stderr([&] { ok = r.load(); });
                if (ok) return std::string("loaded");
                // log_rows renders each line as "level: message" plus the requested fields, so
                // this compares the whole error and its encoder field at once.
                return norva_ocr::testing_support::log_rows(err, {"encoder"}) ==
                               std::vector<std::string>{"error: table: encoder ONNX missing encoder=/nonexistent/enc.onnx"}
                           ? std::string()
                           : err;
              }),
              ::testing::ExitedWithCode(0), "");
}

// Each case runs in its own child, so its environment starts from the parent's. A failed load must
// leave the recognizer not ready and log the case's message at error level.
TEST(SlanextTableLoad, BrokenFilesFailTheLoad) {
  struct Case {
    const char* encoder;
    std::string decoder;  // empty: the default beside the encoder
    const char* message;
  };
  const std::string random = norva_test::test_model("table_decoder_random.bin");
  for (const Case& c :
       {Case{"garbage.onnx", random, "table: encoder load failed"},
        Case{"table_encoder_fixed.onnx", "/nonexistent/dec.bin", "table: cannot open decoder blob"},
        Case{"table_encoder_fixed.onnx", norva_test::test_model("table_features_random.bin"),
             "table: decoder blob truncated"},
        // No "_encoder.onnx" in the name: the default decoder is the model file itself.
        Case{"table_encoder_fixed.onnx", "", "table: decoder blob truncated"}}) {
    EXPECT_EXIT(norva_test::in_child([&] {
                  setenv("TABLE_SLANEXT_ENCODER_ONNX", norva_test::test_model(c.encoder).c_str(), 1);
                  // An empty decoder unsets the variable, which makes the load derive the decoder
                  // path from the encoder.
                  if (!c.decoder.empty())
                    setenv("TABLE_SLANEXT_DECODER_BIN", c.decoder.c_str(), 1);
                  else
                    unsetenv("TABLE_SLANEXT_DECODER_BIN");
                  OrtSlanextTableRecognizer r;
                  bool ok = true;
                  const std::string err = norva_test::capture_stderr([&] { ok = r.load(); });
                  if (ok || r.is_ready()) return std::string("loaded");
                  const auto line = norva_ocr::testing_support::find_log_line(err, c.message);
                  return line && line->level == "error" ? std::string() : err;
                }),
                ::testing::ExitedWithCode(0), "")
        << c.message;
  }
}

// Loads with the synthetic encoder linked into a directory of its own, beside which
// `make_beside` puts the dictionary (its path goes to `beside`); returns what the load wrote
// to standard error.
std::string load_with_dictionary_beside(void (*make_beside)(const std::string& path), bool& ok,
                                        std::string& beside) {
  namespace fs = std::filesystem;
  // The temporary directory, with the link and dictionary placed in it, holds only what this load
  // should see.
  const norva_test::TempDir temp("slanext_dict");
  const fs::path dir = temp.path();
  const std::string encoder = (dir / "t_encoder.onnx").string();
  // Naming the link t_encoder.onnx gives it the suffix that makes the default dictionary path land
  // in the same temporary directory.
  fs::create_symlink(norva_test::test_model("table_encoder_fixed.onnx"), encoder);
  beside = (dir / "SLANeXt_dict_infer.txt").string();
  make_beside(beside);
  setenv("TABLE_SLANEXT_ENCODER_ONNX", encoder.c_str(), 1);
  OrtSlanextTableRecognizer r;
  // Standard output is swallowed and only standard error is returned. ok counts only when the
  // recognizer also reports ready.
  const std::string err = norva_test::capture_stderr([&] { capture_stdout([&] { ok = r.load(); }); });
  ok = ok && r.is_ready();
  return err;
}

// The built-in list numbers the classes of one decoder only: a dictionary that is configured
// or sits beside the encoder, yet cannot be read or does not number the model's classes, fails
// the load and is named.
TEST(SlanextTableLoad, AnUnusableDictionaryFailsTheLoad) {
  struct Case {
    const char* what;
    const char* configured;  // TABLE_SLANEXT_DICT, or null
    void (*make_beside)(const std::string&);
    const char* named;  // the path the error names, "beside" for the file beside the encoder;
                        // null: the load succeeds
    const char* message;
  };
  // The two messages the load gives: one when the dictionary file cannot be read at all, and one
  // when it is read but its tokens do not match the model's classes.
  const char* kUnreadable = "table: structure dictionary load failed";
  const char* kMisfit =
      "table: the structure dictionary does not fit the structure model (its tokens, sos + lines + eos with "
      "\"<td>\" made \"<td></td>\", must be the model's classes)";
  const auto nothing = [](const std::string&) {};
  const auto directory = [](const std::string& p) { std::filesystem::create_directory(p); };
  const auto dangling = [](const std::string& p) {
    std::filesystem::create_symlink("/nonexistent/dict.txt", p);
  };
  // DEFAULT_DICT_TEXT beside the encoder must load like the built-in list. The CRLF copy checks
  // that line endings do not add characters to the tokens.
  const auto standard = [](const std::string& p) { std::ofstream(p) << DEFAULT_DICT_TEXT; };
  const auto windows = [](const std::string& p) {
    std::ofstream out(p);
    for (char c : DEFAULT_DICT_TEXT) out << (c == '\n' ? "\r\n" : std::string(1, c));
  };
  // One token, no tokens after a byte-order mark, and one token too many each give a class count
  // that differs from the model's, so all three are reported as misfits.
  const auto one_line = [](const std::string& p) { std::ofstream(p) << "<tr>\n"; };
  const auto only_a_mark = [](const std::string& p) { std::ofstream(p) << "\xEF\xBB\xBF"; };
  const auto one_extra = [](const std::string& p) { std::ofstream(p) << DEFAULT_DICT_TEXT << "<caption>\n"; };
  for (const Case& c :
       {Case{"none anywhere: built-in", nullptr, nothing, nullptr, nullptr},
        Case{"standard beside", nullptr, standard, nullptr, nullptr},
        Case{"standard with CRLF beside", nullptr, windows, nullptr, nullptr},
        Case{"configured missing", "/nonexistent/dict.txt", nothing, "/nonexistent/dict.txt", kUnreadable},
        Case{"configured missing, standard beside", "/nonexistent/dict.txt", standard, "/nonexistent/dict.txt",
             kUnreadable},
        Case{"a directory beside", nullptr, directory, "beside", kUnreadable},
        Case{"a dangling link beside", nullptr, dangling, "beside", kUnreadable},
        Case{"one line beside", nullptr, one_line, "beside", kMisfit},
        Case{"only a byte-order mark beside", nullptr, only_a_mark, "beside", kMisfit},
        Case{"one line too many beside", nullptr, one_extra, "beside", kMisfit}}) {
    EXPECT_EXIT(norva_test::in_child([&] {
                  use_test_models();
                  if (c.configured != nullptr) setenv("TABLE_SLANEXT_DICT", c.configured, 1);
                  bool ok = false;
                  std::string beside;
                  const std::string err = load_with_dictionary_beside(c.make_beside, ok, beside);
                  // Cases with no named path expect success. The rest expect exactly one error
                  // line, whose dictionary field names the failing path.
                  if (c.named == nullptr) return ok ? std::string() : "not loaded: " + err;
                  if (ok) return std::string("loaded");
                  const std::string named = std::string(c.named) == "beside" ? beside : std::string(c.named);
                  const auto lines = norva_ocr::testing_support::parse_log_lines(err);
                  return lines.size() == 1 && lines[0].level == "error" && lines[0].msg == c.message &&
                                 lines[0].fields.value("dictionary", "") == named
                             ? std::string()
                             : "stderr: " + err;
                }),
                ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

// The first load must print nothing to standard output and log exactly the wireless warning
// followed by the ready line. The reloads that follow check which failures keep the recognizer
// that is already loaded.
TEST(SlanextTableLoad, ReloadRules) {
  EXPECT_EXIT(norva_test::in_child([] {
                use_test_models();
                setenv("TABLE_RULED", "0", 1);  // the synthetic encoder has no ruled-table models beside it
                setenv("TABLE_SLANEXT_WIRELESS_ENCODER_ONNX", "/x.onnx", 1);
                OrtSlanextTableRecognizer r;
                bool ok = false;
                std::string out;
                const std::string err = norva_test::capture_stderr(
                    [&] { out = capture_stdout([&] { ok = r.load(); }); });
                if (!ok || !r.is_ready()) return "not loaded: " + err;
                if (!out.empty()) return "stdout: " + out;
                if (norva_ocr::testing_support::log_rows(err, {"backend"}) !=
                    std::vector<std::string>{
                        "warn: table: wired/wireless routing removed, ignoring TABLE_SLANEXT_WIRELESS_ENCODER_ONNX",
                        "info: table backend ready backend=slanext-cpu"})
                  return "stderr: " + err;
                // A missing encoder keeps the loaded one; a broken decoder or dictionary drops it.
                setenv("TABLE_SLANEXT_ENCODER_ONNX", "/nonexistent/enc.onnx", 1);
                // A missing encoder makes load return false, yet is_ready stays true, so the
                // models from the earlier load are still used.
                norva_test::capture_stderr([&] { ok = r.load(); });
                if (ok || !r.is_ready()) return std::string("missing encoder dropped the old one");
                // For the decoder blob and the dictionary in turn, a good reload first restores
                // readiness, then a broken path must leave the recognizer not ready.
                for (const char* broken : {"TABLE_SLANEXT_DECODER_BIN", "TABLE_SLANEXT_DICT"}) {
                  use_test_models();
                  capture_stdout([&] { ok = r.load(); });
                  if (!ok || !r.is_ready()) return std::string("reload failed");
                  setenv(broken, "/nonexistent/file", 1);
                  norva_test::capture_stderr([&] { ok = r.load(); });
                  if (ok || r.is_ready()) return std::string(broken) + ": broken reload kept ready";
                }
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

// A cell text recognizer that records the boxes of each call and the image pointer it was given.
// It answers every box with the same text.
class FakeRecognizer final : public backend::IRecognizer {
 public:
  bool load(const std::string&) override { return true; }
  std::vector<backend::RecResult> run(const backend::ImageView& image, const std::vector<Box>& boxes,
                                      backend::DeviceQueue&) override {
    calls.push_back(boxes);
    seen_data = image.data;
    // The text holds '&' and '<', so the HTML check below can see that cell text is escaped.
    return std::vector<backend::RecResult>(boxes.size(), {"R&D <script>", 0.9f});
  }
  int dropped_count() const override { return 0; }
  bool loaded() const override { return true; }

  std::vector<std::vector<Box>> calls;
  const uint8_t* seen_data = nullptr;
};

// Reads the raw floats from the features file, kSlanextPositions * kSlanextChannels of them. The
// run test expects the fixed encoder's output to decode like these features for every crop it
// gets.
std::vector<float> fixed_features() {
  std::ifstream in(norva_test::test_model("table_features_random.bin"), std::ios::binary);
  std::vector<float> f(kSlanextPositions * kSlanextChannels);
  in.read(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(f.size() * sizeof(float)));
  return f;
}

// Runs regions through the adapter and compares them with a host decode of the fixed features.
// Cell quads are moved from crop to page coordinates, and the cell recognizer is given the page
// itself.
TEST(SlanextTableRun, RegionsDecodeLikeTheHostDecoderAndEmptyCellsAreReRead) {
  EXPECT_EXIT(norva_test::in_child([] {
                use_test_models();
                cpu::CpuTableRecognizer adapter;
                if (adapter.is_ready()) return std::string("ready before load");
                bool ok = false;
                capture_stdout([&] { ok = adapter.load(); });
                if (!ok || !adapter.is_ready()) return std::string("load failed");
                FakeRecognizer reader;
                adapter.set_cell_recognizer(&reader);

                cv::Mat page(300, 400, CV_8UC3, cv::Scalar(255, 255, 255));
                const backend::ImageView view = cpu::image_view_from_mat(page);
                cpu::HostDeviceQueue queue;
                // The third region starts past the page's right edge: its crop is the last
                // column, and its cells start there too.
                const std::vector<Box> regions{rect_box(10, 20, 310, 140), rect_box(0, 0, 50, 50),
                                               rect_box(600, 20, 700, 140)};
                // No layout information is passed, so each result's layout_id must be -1.
                const auto results = adapter.run(view, regions, {}, queue);
                if (results.size() != 3) return std::string("result count");

                SlanextDecoderWeights w;
                w.load(norva_test::test_model("table_decoder_random.bin"));
                const std::vector<float> features = fixed_features();
                // The last two arguments are the first crop's width and height: 300 (310 - 10) and
                // 120 (140 - 20).
                const StructureResult expected = slanext_host_decode(
                    features.data(), w, CharDict::from_text(DEFAULT_DICT_TEXT), 300, 120);
                const backend::TableResult& r = results[0];
                if (std::fabs(r.score - expected.score) > 1e-6f) return std::string("score");
                if (r.box != regions[0] || r.layout_id != -1) return std::string("box");
                if (r.cells.size() != expected.cell_quads.size() || r.cells.empty())
                  return std::string("cells");
                // Quads are moved by the region's origin, (10, 20), to reach page coordinates.
                if (r.cells[0].quad[0] != expected.cell_quads[0][0] + 10 ||
                    r.cells[0].quad[1] != expected.cell_quads[0][1] + 20)
                  return std::string("quads not shifted to the page");
                if (reader.calls.empty() || reader.seen_data != page.data)
                  return std::string("cell recognizer not called on the page");
                if (r.cells[0].text != "R&D <script>") return "cell text " + r.cells[0].text;
                // The cell's text lands in the structure's <td> with '&' and '<' escaped as
                // entities.
                if (r.html.find("<td>R&amp;D &lt;script&gt;</td>") == std::string::npos)
                  return "html " + r.html;
                if (results[1].box != regions[1]) return std::string("second box");
                // The third region starts at x 600 on a 400-wide page, so its crop is clamped to
                // column 399 and is 1 wide and 120 tall. The host decode therefore uses width 1,
                // and its quads are moved by (399, 20).
                const StructureResult off_page = slanext_host_decode(
                    features.data(), w, CharDict::from_text(DEFAULT_DICT_TEXT), 1, 120);
                const backend::TableResult& third = results[2];
                if (third.box != regions[2] || third.cells.empty() ||
                    third.cells.size() != off_page.cell_quads.size())
                  return std::string("third region");
                for (size_t c = 0; c < third.cells.size(); ++c)
                  for (size_t k = 0; k < 8; k += 2)
                    if (third.cells[c].quad[k] != off_page.cell_quads[c][k] + 399 ||
                        third.cells[c].quad[k + 1] != off_page.cell_quads[c][k + 1] + 20)
                      return std::string("cells of the clamped crop not at its origin");
                // An empty region list gives an empty result list.
                if (!adapter.run(view, {}, {}, queue).empty()) return std::string("no regions");
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

// The short encoder makes every encoder run fail. Each region is logged as dropped, with its box
// written as [x,y,wxh] (here [5,6,40x30], from 45 - 5 and 36 - 6). It still gets a result that
// keeps its box but has empty HTML, no cells and score 0.
TEST(SlanextTableRun, FailedEncoderRunsAndEmptyPagesDropTheStructureOnly) {
  EXPECT_EXIT(norva_test::in_child([] {
                use_test_models("table_encoder_short.onnx");
                OrtSlanextTableRecognizer r;
                bool ok = false;
                capture_stdout([&] { ok = r.load(); });
                if (!ok) return std::string("load failed");
                cv::Mat page(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
                cpu::HostDeviceQueue queue;
                const std::vector<Box> regions{rect_box(5, 6, 45, 36), rect_box(0, 0, 10, 10)};
                std::vector<backend::TableResult> results;
                const std::string err = norva_test::capture_stderr([&] {
                  results = r.run(page, cpu::image_view_from_mat(page), regions, {}, queue);
                });
                const auto rows = norva_ocr::testing_support::log_rows(err, {"region"});
                if (rows.empty() || rows[0] != "error: table: encoder run failed, region DROPPED region=[5,6,40x30]")
                  return "stderr: " + err;
                if (results.size() != 2) return std::string("count");
                for (size_t i = 0; i < 2; ++i)
                  if (!results[i].html.empty() || !results[i].cells.empty() ||
                      results[i].score != 0.0f || results[i].box != regions[i])
                    return std::string("not an empty result");
                // An empty page still yields one empty result per region.
                const auto empty_page = r.run(cv::Mat(), backend::ImageView{}, regions, {}, queue);
                if (empty_page.size() != 2 || !empty_page[0].html.empty())
                  return std::string("empty page");
                // A one-channel page is refused rather than read as three channels.
                cv::Mat gray(100, 100, CV_8UC1, cv::Scalar(0));
                // A one-channel page yields empty results and writes nothing to standard error.
                std::string gray_err = norva_test::capture_stderr([&] {
                  results = r.run(gray, backend::ImageView{}, regions, {}, queue);
                });
                return results.size() == 2 && results[0].html.empty() && gray_err.empty()
                           ? std::string()
                           : "gray page: " + gray_err;
              }),
              ::testing::ExitedWithCode(0), "");
}

// Four threads run the same loaded recognizer at once, each with its own queue. Each must get the
// same HTML and scores as a single run first made on the main thread.
TEST(SlanextTableRun, ThreadsShareOneRecognizer) {
  EXPECT_EXIT(norva_test::in_child([] {
                use_test_models();
                OrtSlanextTableRecognizer r;
                capture_stdout([&] { r.load(); });
                cv::Mat page(200, 300, CV_8UC3, cv::Scalar(200, 100, 50));
                // Both regions reach the last column or row of the 300 x 200 page.
                const std::vector<Box> regions{rect_box(0, 0, 299, 150), rect_box(20, 20, 60, 199)};
                cpu::HostDeviceQueue queue;
                const auto expected = r.run(page, backend::ImageView{}, regions, {}, queue);
                std::vector<std::vector<backend::TableResult>> got(4);
                std::vector<std::thread> threads;
                for (auto& g : got)
                  threads.emplace_back([&] {
                    cpu::HostDeviceQueue own;
                    g = r.run(page, backend::ImageView{}, regions, {}, own);
                  });
                for (auto& t : threads) t.join();
                for (const auto& g : got)
                  for (size_t i = 0; i < regions.size(); ++i)
                    if (g[i].html != expected[i].html || g[i].score != expected[i].score)
                      return std::string("threads disagree");
                // An empty HTML in the reference run would make the comparison prove nothing, so
                // it fails the test too.
                return expected[0].html.empty() ? std::string("no structure") : std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

// A new adapter is not loaded and has no asynchronous path: submit_async returns nothing and the
// result parser passes its text through unchanged.
TEST(CpuTableRecognizer, AdapterDefaults) {
  cpu::CpuTableRecognizer adapter;
  EXPECT_EQ(adapter.name(), "slanext");
  EXPECT_FALSE(adapter.is_ready());
  EXPECT_FALSE(adapter.supports_async());
  cpu::HostDeviceQueue queue;
  EXPECT_TRUE(adapter.submit_async(backend::ImageView{}, {rect_box(0, 0, 5, 5)}, queue).empty());
  const auto parse = adapter.async_result_parser();
  EXPECT_EQ(parse(""), "");
  EXPECT_EQ(parse("<table>"), "<table>");
  // Unloaded: every region is treated like a failed encoder run.
  std::vector<uint8_t> pixels(100 * 3 * 4, 255);
  backend::ImageView view{pixels.data(), 0, 4, 100, backend::kHost};
  const auto results = adapter.run(view, {rect_box(0, 0, 50, 3)}, {}, queue);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].html.empty());
}

// A stop point lent to the adapter is called between regions, outside a region's own failure
// handling: what it throws ends the run rather than dropping one region.
TEST(CpuTableRecognizer, LentStopPointIsCalledBetweenRegions) {
  cpu::CpuTableRecognizer adapter;  // unloaded: every region still goes through the run
  std::vector<uint8_t> pixels(100 * 3 * 4, 255);
  const backend::ImageView view{pixels.data(), 0, 4, 100, backend::kHost};
  cpu::HostDeviceQueue queue;
  const std::vector<Box> regions{rect_box(0, 0, 50, 3), rect_box(50, 0, 100, 3), rect_box(0, 0, 10, 3)};
  int calls = 0;
  const std::function<void()> count = [&] { ++calls; };
  adapter.set_stop_point(&count);
  EXPECT_EQ(adapter.run(view, regions, {}, queue).size(), 3u);
  EXPECT_EQ(calls, 2);
  const std::function<void()> stop = [] { throw std::runtime_error("stopped"); };
  adapter.set_stop_point(&stop);
  EXPECT_THROW(adapter.run(view, regions, {}, queue), std::runtime_error);
  adapter.set_stop_point(nullptr);
  EXPECT_EQ(adapter.run(view, regions, {}, queue).size(), 3u);
}

// Only local specs whose engine is empty or exactly "slanext" produce a recognizer; the check is
// case-sensitive and suffixes do not match. Every recognizer made is named "slanext" and starts
// not ready.
TEST(CpuTableRecognizer, FactoryServesLocalSlanextSpecsOnly) {
  struct Case {
    backend_routing::Kind kind;
    const char* engine;
    bool made;
  };
  for (const Case& c : {Case{backend_routing::Kind::kLocal, "", true},
                        Case{backend_routing::Kind::kLocal, "slanext", true},
                        Case{backend_routing::Kind::kLocal, "SLANeXt", false},
                        Case{backend_routing::Kind::kLocal, "slanext_plus", false},
                        Case{backend_routing::Kind::kOpenai, "slanext", false},
                        Case{backend_routing::Kind::kOpenai, "", false}}) {
    backend_routing::BackendSpec spec;
    spec.name = "slanext";  // the name plays no part
    spec.kind = c.kind;
    spec.engine = c.engine;
    const auto made = cpu::make_cpu_table_recognizer(spec);
    EXPECT_EQ(made != nullptr, c.made) << c.engine;
    if (made) {
      EXPECT_EQ(made->name(), "slanext");
      EXPECT_FALSE(made->is_ready());
    }
  }
}

}  // namespace
}  // namespace norva_ocr::table
