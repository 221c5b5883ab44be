"""Layout models for whole-pipeline tests on the rendered sample page (1000 x 400)."""
from models_stages import _layout_const

# A title, the two halves of the invoice row and a text block around the third line; the
# fourth line (y 310) lies outside every region.
LAYOUT_SAMPLE_PAGE = [
    [6, 0.9, 50, 30, 520, 90, 0],      # doc_title
    [22, 0.85, 50, 120, 400, 180, 1],  # text: "Invoice 2024-0117"
    [22, 0.8, 600, 120, 950, 180, 2],  # text: "Total 348.50 EUR"
    [22, 0.75, 50, 200, 950, 270, 3],  # text: the long line
]

MODELS = {
    "layout_sample_page.onnx": _layout_const(LAYOUT_SAMPLE_PAGE),
}
