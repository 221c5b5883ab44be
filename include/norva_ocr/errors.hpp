#pragma once
// The engine's own exception types. Bad input and unusable configuration are
// reported by these; a failing stage inside a request records a degraded note instead.

#include <stdexcept>
#include <string>

namespace norva_ocr {

class OcrError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ImageTooLargeError : public OcrError {
 public:
  ImageTooLargeError() : OcrError("decoded image dimensions exceed the configured maximum") {}
};

class ImageDecodeError : public OcrError {
 public:
  ImageDecodeError() : OcrError("failed to decode image") {}
};

// A page that was not read at all (its upload or its detection failed), where the caller would
// otherwise take an empty answer for a blank page. The message is the text stage's note.
class PageNotReadError : public OcrError {
 public:
  using OcrError::OcrError;
};

// A single-region table or formula request names a backend that is not loaded or not ready.
class BackendUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace norva_ocr
