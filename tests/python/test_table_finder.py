"""The table finder through run_with_layout: a ruled grid that the layout model leaves unmarked
becomes a table region marked as the finder's, and find_tables=False keeps to the model."""
import cv2
import numpy as np
import pytest

import _norvaocr

CELLS = [["Name", "Value", "Unit"], ["alpha", "12", "mm"], ["beta", "40", "kg"], ["gamma", "75", "cm"]]
GRID = (100, 300, 700, 540)  # x0, y0, x1, y1 of the grid on the page


def grid_page():
    page = np.full((1000, 800, 3), 255, np.uint8)
    cv2.putText(page, "Measurements of the samples", (100, 250), cv2.FONT_HERSHEY_SIMPLEX, 1.0, (0, 0, 0), 2)
    x0, y0, x1, y1 = GRID
    rows, cols = len(CELLS), len(CELLS[0])
    for r in range(rows + 1):
        y = y0 + r * (y1 - y0) // rows
        cv2.line(page, (x0, y), (x1, y), (0, 0, 0), 2)
    for c in range(cols + 1):
        x = x0 + c * (x1 - x0) // cols
        cv2.line(page, (x, y0), (x, y1), (0, 0, 0), 2)
    for r, row in enumerate(CELLS):
        for c, text in enumerate(row):
            x = x0 + c * (x1 - x0) // cols + 20
            y = y0 + r * (y1 - y0) // rows + 42
            cv2.putText(page, text, (x, y), cv2.FONT_HERSHEY_SIMPLEX, 1.0, (0, 0, 0), 2)
    return page


@pytest.fixture(scope="module")
def pipeline(real_models, test_models_dir):
    p = _norvaocr.Pipeline()
    # A layout model that marks a fixed title and text regions, never a table.
    assert p.init(**real_models, layout=str(test_models_dir / "layout_sample_page.onnx"))
    return p


def bounds(region):
    xs = [x for x, _ in region.box]
    ys = [y for _, y in region.box]
    return min(xs), min(ys), max(xs), max(ys)


def test_a_ruled_grid_the_model_missed_becomes_a_finder_table(pipeline):
    page = grid_page()
    r = pipeline.run_with_layout(page)
    found = [region for region in r.layout if region.source == "finder"]
    assert [region.label for region in found] == ["table"]
    x0, y0, x1, y1 = bounds(found[0])
    assert abs(x0 - GRID[0]) <= 4 and abs(y0 - GRID[1]) <= 4 and abs(x1 - GRID[2]) <= 4 and abs(y1 - GRID[3]) <= 4
    # The lines inside the grid are the table's; the title above it is not.
    inside = [i for i in r.items if i.layout_id == found[0].id]
    assert {i.text.strip().lower() for i in inside} >= {"alpha", "beta", "gamma"}
    assert not any("samples" in i.text for i in inside)
    assert {region.source for region in r.layout if region.id != found[0].id} <= {"model", "supplementary"}
    assert all(region.to_dict()["source"] == region.source for region in r.layout)
    supplementary = [region.source for region in r.layout if region.label == "SupplementaryRegion"]
    assert supplementary in ([], ["supplementary"])


def test_find_tables_false_keeps_to_the_model(pipeline):
    page = grid_page()
    r = pipeline.run_with_layout(page, find_tables=False)
    assert all(region.source != "finder" for region in r.layout)
    assert "table" not in [region.label for region in r.layout]
    with pytest.raises(TypeError, match="find_tables"):
        pipeline.run_with_layout(page, find_tables="no")
