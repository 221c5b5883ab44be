"""Where a searchable PDF's text layer lays each word, so that PDF text readers take the words
back whole, in their lines and in order.

Readers such as pdftotext cut a word where its glyphs' baseline moves by about half a point, and
a line where a word's baseline lies more than about half the font size from the line's: on a
scan turned by a degree, a line drifts by more than that across a column. So a line that reads
along the page is laid word by word, each word level at its own baseline's height, held within
SPREAD of the font size of the line's baseline at its middle; a line turned a quarter turn or
more is laid along its own direction."""
import math
from dataclasses import dataclass

from .hocr import ABOVE, BELOW

# How far a word's baseline may lie from the line's at its middle, in shares of the font size
# (ABOVE of the line's height): two words of a line then differ by less than half of it.
SPREAD = 0.2


@dataclass
class LaidWord:
    """A word laid level: its run along the page from x0 to x1, its baseline's height and its
    line's height, in page pixels."""
    word: object
    x0: float
    x1: float
    baseline: float
    height: float

    def quad(self, above=1 - BELOW):
        """The level box of the word: `above` of its height above the baseline, BELOW under it."""
        top, bottom = self.baseline - above * self.height, self.baseline + BELOW * self.height
        return [[self.x0, top], [self.x1, top], [self.x1, bottom], [self.x0, bottom]]


def level_words(line):
    """The words of a line laid level (LaidWord each), or None for a line that does not read
    along the page (turned a quarter turn or more)."""
    tl, tr, br, bl = line.quad
    ux, uy = (tr[0] - tl[0] + br[0] - bl[0]) / 2, (tr[1] - tl[1] + br[1] - bl[1]) / 2
    if ux <= abs(uy):
        return None
    height = max(1.0, (math.dist(tl, bl) + math.dist(tr, br)) / 2)
    slope = uy / ux
    length = math.hypot(ux, uy)
    # The baseline passes BELOW of the height above the lower edge, across the line.
    x0 = bl[0] + BELOW * height * uy / length
    y0 = bl[1] - BELOW * height * ux / length
    middle = sum(p[0] for p in line.quad) / 4
    at_middle = y0 + slope * (middle - x0)
    limit = SPREAD * ABOVE * height
    laid = []
    for word in line.words:
        wtl, wtr, wbr, wbl = word.quad
        left, right = (wtl[0] + wbl[0]) / 2, (wtr[0] + wbr[0]) / 2
        if right <= left:
            continue
        drift = y0 + slope * ((left + right) / 2 - x0) - at_middle
        laid.append(LaidWord(word, left, right, at_middle + max(-limit, min(limit, drift)), height))
    return laid
