#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "arguments.hpp"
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

// A method that asks the session what is loaded; it answers also before init.
template <typename Answer>
auto query(Answer (OcrSession::*ask)(const StopCheck&) const) {
  return [ask](PyPipeline& self) {
    return without_gil([&](const StopCheck& stop) { return ((*self.session).*ask)(stop); });
  };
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

std::vector<PyItem> to_items(std::vector<norva_ocr::OCRResultItem>&& items, bool words_asked) {
  std::vector<PyItem> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(PyItem::from(std::move(item), words_asked));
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

// The reading order run_with_layout uses unless told: the learned one, which read more lines
// right than the rules on pages of documents no rule or model was made on.
constexpr const char* kDefaultOrder = "learned";

bool learned_order_asked(const std::string& order) {
  if (order == "learned") return true;
  if (order == "rules") return false;
  throw nb::value_error(("Pipeline.run_with_layout(): order must be 'learned' or 'rules', not '" + order + "'").c_str());
}

}  // namespace

void define_pipeline(nb::module_& m) {
  nb::class_<PyPipeline>(m, "Pipeline")
      .def(nb::init<>())
      .def(
          "init",
          [](PyPipeline& self, nb::handle det, nb::handle rec, nb::handle dict, nb::handle cls,
             nb::handle layout, nb::handle doc_ori, nb::handle backend, nb::handle mode, nb::handle fp16,
             nb::handle device, const nb::kwargs& unknown) {
            const CallArguments a("Pipeline.init",
                                  {{"det", det}, {"rec", rec}, {"dict", dict}, {"cls", cls}, {"layout", layout},
                                   {"doc_ori", doc_ori}, {"backend", backend}, {"mode", mode}, {"fp16", fp16},
                                   {"device", device}},
                                  unknown);
            SessionConfig c;
            c.det = a.path("det");
            c.rec = a.path("rec");
            c.dict = a.path("dict");
            c.cls = a.path("cls");
            c.layout = a.path("layout");
            c.doc_ori = a.path("doc_ori");
            c.backend = a.text("backend");
            c.mode = a.text("mode");
            c.fp16 = a.flag("fp16");
            c.device = a.text("device");
            return without_gil([&](const StopCheck& stop) { return self.session->init(c, stop); });
          },
          nb::arg("det").none() = missing_argument(), nb::arg("rec").none() = missing_argument(),
          nb::arg("dict").none() = missing_argument(), nb::arg("cls").none() = "", nb::arg("layout").none() = "",
          nb::arg("doc_ori").none() = "", nb::arg("backend").none() = "cpu", nb::arg("mode").none() = "auto",
          nb::arg("fp16").none() = true, nb::arg("device").none() = "", nb::arg("kwargs"),
          nb::sig("def init(self, det: str | bytes | os.PathLike, rec: str | bytes | os.PathLike, "
                  "dict: str | bytes | os.PathLike, cls: str | bytes | os.PathLike = '', "
                  "layout: str | bytes | os.PathLike = '', doc_ori: str | bytes | os.PathLike = '', "
                  "backend: str = 'cpu', mode: str = 'auto', fp16: bool = True, device: str = '') -> bool"),
          "Load detector + recognizer (+ optional angle classifier, layout model, "
          "doc-orientation model) on the named backend, via engine mode 'native'/'ultra', "
          "'onnx'/'fast', or 'auto'. Returns True on success.")
      .def(
          "load_structure",
          [](PyPipeline& self, const nb::kwargs& unknown) {
            CallArguments("Pipeline.load_structure", {}, unknown);
            return without_gil(
                [&](const StopCheck& stop) { return self.session->load_structure(stop); });
          },
          nb::arg("kwargs"), nb::sig("def load_structure(self) -> bool"),
          "Bootstrap table/formula recognizers from the routing config / env "
          "(TABLE_SLANEXT_ENCODER_ONNX, FORMULA_ONNX + FORMULA_TOKENIZER). Returns False when an "
          "explicitly configured local backend failed.")
      .def(
          "capabilities",
          [](PyPipeline& self) { return capabilities_dict(query(&OcrSession::capability_bits)(self)); },
          "What this pipeline loaded, as {capability_name: bool} (layout, tables, formulas, "
          "autorotate). Every value is False before a successful "
          "init() (and after a failed one).")
      .def("has_layout", query(&OcrSession::has_layout),
           "Whether init() loaded a layout model. False before a successful init() (and after a failed one).")
      .def("has_table_backend", query(&OcrSession::has_table_backend),
           "Whether load_structure() loaded a table recognizer. False before a successful init() (and after "
           "a failed one).")
      .def("has_formula_backend", query(&OcrSession::has_formula_backend),
           "Whether load_structure() loaded a formula recognizer. False before a successful init() (and "
           "after a failed one).")
      .def("has_doc_ori", query(&OcrSession::has_doc_ori),
           "Whether init() loaded a doc-orientation model (doc_ori=). False before a successful init() (and "
           "after a failed one).")
      .def("mode", query(&OcrSession::mode),
           "The engine mode in use: 'native' or 'onnx'. '' before a successful init() (and after a failed "
           "one).")
      .def(
          "detect_orientation",
          [](PyPipeline& self, const ImageArg& img, const nb::kwargs& unknown) {
            CallArguments("Pipeline.detect_orientation", {{"img", img.object}}, unknown);
            const ImageArray array = image_array(img);
            const cv::Mat image = wrap_image(array);
            return without_gil(
                [&](const StopCheck& stop) { return self.session->detect_orientation(image, stop); });
          },
          nb::arg("img").none() = missing_argument(), nb::arg("kwargs"),
          nb::sig("def detect_orientation(self, img: numpy.ndarray) -> int"),
          "The page angle: 0, 90, 180 or 270. Raises RuntimeError on a Pipeline without a "
          "doc-orientation model (init(doc_ori=...)).")
      .def(
          "warmup",
          [](PyPipeline& self, const nb::kwargs& unknown) {
            CallArguments("Pipeline.warmup", {}, unknown);
            without_gil([&](const StopCheck& stop) { self.session->warmup(stop); });
          },
          nb::arg("kwargs"), nb::sig("def warmup(self) -> None"),
          "Run one synthetic page through the text path so every stage loads its lazy state.")
      .def(
          "run",
          [](PyPipeline& self, const ImageArg& img, nb::handle words, const nb::kwargs& unknown) {
            const CallArguments a("Pipeline.run", {{"img", img.object}, {"words", words}}, unknown);
            const bool with_words = a.flag("words");
            const ImageArray array = image_array(img);
            const cv::Mat image = wrap_image(array);
            return to_items(without_gil([&](const StopCheck& stop) {
                              return self.session->run(image, stop, with_words);
                            }),
                            with_words);
          },
          nb::arg("img").none() = missing_argument(), nb::arg("words").none() = false, nb::arg("kwargs"),
          nb::sig("def run(self, img: numpy.ndarray, words: bool = False) -> list[Item]"),
          "Run OCR on a BGR uint8 HxWx3 image; returns list[Item]. words=True also places each "
          "line's words (Item.words: text, box in page pixels, confidence).")
      .def(
          "run_batch",
          [](PyPipeline& self, nb::handle batch, nb::handle words, const nb::kwargs& unknown) {
            const CallArguments a("Pipeline.run_batch", {{"imgs", batch}, {"words", words}}, unknown);
            const bool with_words = a.flag("words");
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
                [&](const StopCheck& stop) { return self.session->run_batch(images, stop, with_words); });
            std::vector<std::vector<PyItem>> out;
            out.reserve(lists.size());
            for (auto& items : lists) out.push_back(to_items(std::move(items), with_words));
            return out;
          },
          nb::arg("imgs").none() = missing_argument(), nb::arg("words").none() = false, nb::arg("kwargs"),
          nb::sig("def run_batch(self, imgs: collections.abc.Sequence[numpy.ndarray], words: bool = False) -> "
                  "list[list[Item]]"),
          "Run a whole batch of HxWx3 BGR uint8 images through one pipeline submission. Returns "
          "one result list per image, in input order. words=True also places each line's words.")
      .def(
          "run_with_layout",
          [](PyPipeline& self, const ImageArg& img, nb::handle layout, nb::handle reading_order,
             nb::handle tables, nb::handle formulas, nb::handle text, nb::handle find_tables,
             nb::handle words, nb::handle order, const nb::kwargs& unknown) {
            const CallArguments a("Pipeline.run_with_layout",
                                  {{"img", img.object}, {"layout", layout}, {"reading_order", reading_order},
                                   {"tables", tables}, {"formulas", formulas}, {"text", text},
                                   {"find_tables", find_tables}, {"words", words}, {"order", order}},
                                  unknown);
            const RunFlags asked{a.flag("layout"), a.flag("reading_order"), a.flag("tables"), a.flag("formulas"),
                                 a.flag("text"), a.flag("find_tables"), a.flag("words"),
                                 learned_order_asked(a.text("order"))};
            const ImageArray array = image_array(img);
            const cv::Mat image = wrap_image(array);
            return PyResult::from(without_gil([&](const StopCheck& stop) {
                                    return self.session->run_with_layout(image, asked, stop);
                                  }),
                                  asked.words);
          },
          nb::arg("img").none() = missing_argument(), nb::arg("layout").none() = true,
          nb::arg("reading_order").none() = false, nb::arg("tables").none() = false,
          nb::arg("formulas").none() = false, nb::arg("text").none() = true,
          nb::arg("find_tables").none() = true, nb::arg("words").none() = false,
          nb::arg("order").none() = kDefaultOrder, nb::arg("kwargs"),
          nb::sig("def run_with_layout(self, img: numpy.ndarray, layout: bool = True, "
                  "reading_order: bool = False, tables: bool = False, formulas: bool = False, "
                  "text: bool = True, find_tables: bool = True, words: bool = False, "
                  "order: str = 'learned') -> LayoutResult"),
          "Run OCR + layout (+ optional tables→HTML / formulas→LaTeX); returns a LayoutResult. "
          "find_tables=False keeps to the layout model's regions (no table finder, and no check of "
          "the model's tables). "
          "words=True also places each line's words (Item.words). "
          "order='learned' (the default) orders the lines with the reading-order model shipped with the "
          "module, order='rules' with the geometric rules alone; when the model cannot be used the rules "
          "order the page and layout_warning says why. "
          "A capability this pipeline did not load, or an invalid combination of flags, raises "
          "ValueError saying what was asked and what to change (an init argument, a setting, "
          "load_structure()).");
}

}  // namespace norva_py
