"""Renders the sample page the examples and tests read: a few lines of text on white.

    python examples/make_sample_page.py OUT.png
"""
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # Debian package fonts-dejavu-core

# Top to bottom; the second row has two columns, so reading order matters.
SAMPLE_LINES = [
    ("NorvaOCR sample page", (60, 40)),
    ("Invoice 2024-0117", (60, 130)),
    ("Total 348.50 EUR", (620, 130)),
    ("The quick brown fox jumps over the lazy dog", (60, 220)),
    ("Reading order follows the lines", (60, 310)),
]


def render_page(path, size=(1000, 400), font_size=34):
    """Writes the page as PNG to `path` and returns its lines in reading order."""
    font = ImageFont.truetype(FONT, font_size)
    page = Image.new("RGB", size, "white")
    draw = ImageDraw.Draw(page)
    for text, xy in SAMPLE_LINES:
        draw.text(xy, text, fill="black", font=font)
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    page.save(path)
    return [text for text, _ in SAMPLE_LINES]


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    render_page(sys.argv[1])
    print(sys.argv[1])
