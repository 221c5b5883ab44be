#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "engine_calls.hpp"
#include "norva_ocr/backend/backend.hpp"
#include "pipeline/session/ocr_session.hpp"
#include "py_item.hpp"
#include "py_layout.hpp"

namespace norva_py {

namespace {

using norva_ocr::pipeline::OcrSession;
using norva_ocr::pipeline::RunFlags;
using norva_ocr::pipeline::SessionConfig;
using norva_ocr::pipeline::StopCheck;

// The native object behind `Pipeline`. The session lives on the heap so the Python object
// stays movable although the session holds a mutex.
struct PyPipeline {
  std::unique_ptr<OcrSession> session = std::make_unique<OcrSession>();
};

bool on_main_thread() {
  const nb::object main = nb::module_::import_("threading").attr("main_thread")();
  return nb::cast<unsigned long>(main.attr("ident")) == PyThread_get_thread_ident();
}

// What a call from Python's main thread asks while it waits for a Pipeline busy on another
// thread, and between pages (and model runs): the interpreter's own signal check, under the
// lock taken for just that, so Ctrl-C or a signal.alarm timeout stops a long call or a long
// wait. Handlers run only on the main thread, so calls from other threads get no check and
// never wait for the lock. The lock is taken at most every kSignalCheckInterval: while other
// Python threads run, taking it can wait a whole switch interval. A handler's exception stays
// set on this thread until the call is back in Python.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(20);

StopCheck python_signal_check() {
  if (!on_main_thread()) return {};
  return [last = std::chrono::steady_clock::now()]() mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kSignalCheckInterval) return false;
    last = now;
    nb::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
  };
}

// Every call into the engine releases the interpreter lock first and only then waits for the
// session, so a long run on one thread never stalls the interpreter. The session is handed
// the check, and once the lock is back a handler's exception is raised in place of however
// the call ended. The call is counted until the lock is back, for the exit hook.
template <typename F>
auto without_gil(F&& f) {
  const EngineCall call;
  const StopCheck stop = python_signal_check();
  try {
    nb::gil_scoped_release release;
    return f(stop);
  } catch (...) {
    if (PyErr_Occurred() != nullptr) throw nb::python_error();
    throw;
  }
}

// A single array is a sequence too (of its rows), so run_batch(img) would read as a batch of
// H x 3 "images" and be refused with advice about grayscale pages; say what was meant instead.
std::vector<ImageArg> batch_images(nb::handle batch) {
  ImageArray one;
  if (nb::try_cast(batch, one))
    throw nb::type_error("run_batch takes a sequence of images (a list of HxWx3 BGR uint8 arrays), "
                         "got one array: use run(img) for a single image, or run_batch([img])");
  std::vector<ImageArg> imgs;
  if (!nb::try_cast(batch, imgs))
    throw nb::type_error(("run_batch takes a sequence of images (a list of HxWx3 BGR uint8 arrays), got " +
                          std::string(nb::type_name(batch.type()).c_str()))
                             .c_str());
  return imgs;
}

std::vector<PyItem> to_items(std::vector<norva_ocr::OCRResultItem>&& items) {
  std::vector<PyItem> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(PyItem::from(std::move(item)));
  return out;
}

nb::dict capabilities_dict(int32_t bits) {
  using namespace norva_ocr::backend;
  nb::dict d;
  d["autorotate"] = (bits & kCapAutorotate) != 0;
  d["formulas"] = (bits & kCapFormulas) != 0;
  d["layout"] = (bits & kCapLayout) != 0;
  d["tables"] = (bits & kCapTables) != 0;
  return d;
}

}  // namespace

void define_pipeline(nb::module_& m) {
  nb::class_<PyPipeline>(m, "Pipeline")
      .def(nb::init<>())
      .def(
          "init",
          [](PyPipeline& self, std::string det, std::string rec, std::string dict, std::string cls,
             std::string layout, std::string doc_ori, std::string backend, std::string mode,
             bool fp16, std::string device) {
            SessionConfig c;
            c.det = std::move(det);
            c.rec = std::move(rec);
            c.dict = std::move(dict);
            c.cls = std::move(cls);
            c.layout = std::move(layout);
            c.doc_ori = std::move(doc_ori);
            c.backend = std::move(backend);
            c.mode = std::move(mode);
            c.fp16 = fp16;
            c.device = std::move(device);
            return without_gil([&](const StopCheck& stop) { return self.session->init(c, stop); });
          },
          nb::arg("det"), nb::arg("rec"), nb::arg("dict"), nb::arg("cls") = "",
          nb::arg("layout") = "", nb::arg("doc_ori") = "", nb::arg("backend") = "cpu",
          nb::arg("mode") = "auto", nb::arg("fp16").noconvert() = true, nb::arg("device") = "",
          "Load detector + recognizer (+ optional angle classifier, layout model, "
          "doc-orientation model) on the named backend, via engine mode 'native'/'ultra', "
          "'onnx'/'fast', or 'auto'. Returns True on success.")
      .def(
          "load_structure",
          [](PyPipeline& self) {
            return without_gil(
                [&](const StopCheck& stop) { return self.session->load_structure(stop); });
          },
          "Bootstrap table/formula recognizers from the routing config / env "
          "(TABLE_SLANEXT_ENCODER_ONNX, FORMULA_ONNX + FORMULA_TOKENIZER). Returns False when an "
          "explicitly configured local backend failed.")
      .def(
          "capabilities",
          [](PyPipeline& self) {
            const int32_t bits =
                without_gil([&](const StopCheck& stop) { return self.session->capability_bits(stop); });
            return capabilities_dict(bits);
          },
          "What this pipeline loaded, as {capability_name: bool} — the same names the HTTP API "
          "uses (layout/tables/formulas/autorotate).")
      .def("has_layout",
           [](PyPipeline& self) {
             return without_gil([&](const StopCheck& stop) { return self.session->has_layout(stop); });
           })
      .def("has_table_backend",
           [](PyPipeline& self) {
             return without_gil([&](const StopCheck& stop) { return self.session->has_table_backend(stop); });
           })
      .def("has_formula_backend",
           [](PyPipeline& self) {
             return without_gil(
                 [&](const StopCheck& stop) { return self.session->has_formula_backend(stop); });
           })
      .def("has_doc_ori",
           [](PyPipeline& self) {
             return without_gil([&](const StopCheck& stop) { return self.session->has_doc_ori(stop); });
           })
      .def(
          "mode",
          [](PyPipeline& self) {
            return without_gil([&](const StopCheck& stop) { return self.session->mode(stop); });
          },
          "The engine mode actually in use: 'native' or 'onnx'.")
      .def(
          "detect_orientation",
          [](PyPipeline& self, const ImageArg& img) {
            const ImageArray array = image_array(img);
            const cv::Mat image = wrap_image(array);
            return without_gil(
                [&](const StopCheck& stop) { return self.session->detect_orientation(image, stop); });
          },
          nb::arg("img").none(), "The page angle: 0, 90, 180 or 270 (0 without a doc-orientation model).")
      .def(
          "warmup",
          [](PyPipeline& self) { without_gil([&](const StopCheck& stop) { self.session->warmup(stop); }); },
          "Run one synthetic page through the text path so every stage loads its lazy state.")
      .def(
          "run",
          [](PyPipeline& self, const ImageArg& img) {
            const ImageArray array = image_array(img);
            const cv::Mat image = wrap_image(array);
            return to_items(
                without_gil([&](const StopCheck& stop) { return self.session->run(image, stop); }));
          },
          nb::arg("img").none(), "Run OCR on a BGR uint8 HxWx3 image; returns list[Item].")
      .def(
          "run_batch",
          [](PyPipeline& self, nb::handle batch) {
            const std::vector<ImageArg> imgs = batch_images(batch);
            // Every image is checked before any runs.
            std::vector<ImageArray> arrays;
            std::vector<cv::Mat> images;
            arrays.reserve(imgs.size());
            images.reserve(imgs.size());
            for (const auto& img : imgs) {
              const std::string where = " at index " + std::to_string(images.size());
              arrays.push_back(image_array(img, where));
              images.push_back(wrap_image(arrays.back(), where));
            }
            auto lists = without_gil(
                [&](const StopCheck& stop) { return self.session->run_batch(images, stop); });
            std::vector<std::vector<PyItem>> out;
            out.reserve(lists.size());
            for (auto& items : lists) out.push_back(to_items(std::move(items)));
            return out;
          },
          nb::arg("imgs"),
          nb::sig("def run_batch(self, imgs: collections.abc.Sequence[numpy.ndarray]) -> "
                  "list[list[Item]]"),
          "Run a whole batch of HxWx3 BGR uint8 images through one pipeline submission. Returns "
          "one result list per image, in input order.")
      .def(
          "run_with_layout",
          [](PyPipeline& self, const ImageArg& img, bool layout, bool reading_order, bool tables,
             bool formulas, bool text) {
            const ImageArray array = image_array(img);
            const cv::Mat image = wrap_image(array);
            const RunFlags asked{layout, reading_order, tables, formulas, text};
            return PyResult::from(
                without_gil([&](const StopCheck& stop) {
                  return self.session->run_with_layout(image, asked, stop);
                }));
          },
          nb::arg("img").none(), nb::arg("layout").noconvert() = true,
          nb::arg("reading_order").noconvert() = false, nb::arg("tables").noconvert() = false,
          nb::arg("formulas").noconvert() = false, nb::arg("text").noconvert() = true,
          "Run OCR + layout (+ optional tables→HTML / formulas→LaTeX); returns a LayoutResult. "
          "Flags run through the shared request-option gate (validation/options_core): a "
          "capability this pipeline did not load, or an invalid combination, raises ValueError "
          "whose message opens as the HTTP and gRPC surfaces' does and ends with what to change "
          "here (an init argument, a setting, load_structure()).");
}

}  // namespace norva_py
