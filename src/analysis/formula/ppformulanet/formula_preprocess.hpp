#pragma once
// One B, G, R formula crop to the model's normalised 384 x 384 grey plane: margin crop to the
// ink, bicubic resize of the long side to 384 in 22-bit fixed point, normalisation, grey
// mix, centred padding.

#include <cstdint>
#include <utility>

namespace norva_ocr::formula {

inline constexpr int kFormulaSide = 384;
inline constexpr int kFormulaPlaneSize = kFormulaSide * kFormulaSide;
// The normalised value of black, -0.7931 / 0.1738 as float32: fills around the crop.
inline constexpr float kFormulaPadValue = -4.563291072845459f;

// `bgr` holds `height` rows of `width` x 3 bytes without gaps; `out` receives
// kFormulaPlaneSize floats, row-major. A crop without pixels gives a plane of padding.
void formula_preprocess_one(const uint8_t* bgr, int width, int height, float* out);

namespace detail {

// (width, height) the working image is resized to: the long side becomes 384 (a square
// counts as tall), the short side follows through r = rint(long x 384 / short), r >= 384.
std::pair<int, int> formula_target_size(int width, int height);

}  // namespace detail

}  // namespace norva_ocr::formula
