#pragma once
// How a caller stops a long call: the pipeline asks a check between pages (and between the
// stages of a page) and, when it answers true, starts nothing new and throws RunStopped.

#include <functional>
#include <stdexcept>

#include "norva_ocr/backend/stages.hpp"

namespace norva_ocr::pipeline {

// Called on the calling thread only. It may throw instead of answering; that exception leaves
// the call the same way.
using StopCheck = std::function<bool()>;

class RunStopped : public std::runtime_error {
 public:
  RunStopped() : std::runtime_error("the call was stopped at its caller's request") {}
};

// Throws RunStopped when `stop` is set and answers true.
inline void stop_if_asked(const StopCheck& stop) {
  if (stop && stop()) throw RunStopped();
}

// Lends the pipeline's stop point to a stage for the calls the pipeline makes itself: a shared
// detection batch also runs pages of other pipelines, which this call's check must not stop.
class LentStopPoint {
 public:
  LentStopPoint(backend::StageStopPoint& stage, const std::function<void()>& stop) : stage_(stage) {
    stage.set_stop_point(&stop);
  }
  ~LentStopPoint() { stage_.set_stop_point(nullptr); }
  LentStopPoint(const LentStopPoint&) = delete;
  LentStopPoint& operator=(const LentStopPoint&) = delete;

 private:
  backend::StageStopPoint& stage_;
};

// Words asked of a recognizer for one call: the table stage's cell reads, which share it, ask
// none.
class WordsAsked {
 public:
  WordsAsked(backend::IRecognizer& recognizer, bool on) : recognizer_(recognizer) { recognizer.set_words(on); }
  ~WordsAsked() { recognizer_.set_words(false); }
  WordsAsked(const WordsAsked&) = delete;
  WordsAsked& operator=(const WordsAsked&) = delete;

 private:
  backend::IRecognizer& recognizer_;
};

}  // namespace norva_ocr::pipeline
