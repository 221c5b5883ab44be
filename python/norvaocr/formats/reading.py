"""What reading a page for the formats needs from the engine and the source file."""

_keyword_known = {}


def with_words(call, img, words, **kwargs):
    """call(img, words=True, **kwargs) when words are asked for and the module takes the
    keyword; a module without it gives lines only, and the writers cut them into words."""
    if words and _keyword_known.get(call.__name__, True):
        try:
            return call(img, words=True, **kwargs)
        except TypeError:
            result = call(img, **kwargs)  # raises again if the keyword was not the trouble
            _keyword_known[call.__name__] = False
            return result
    return call(img, **kwargs)


def page_has_text(pdf_path, number, password=None):
    """Whether page `number` (1-based) of a PDF already holds text (its own, or a text layer
    laid before)."""
    import pypdfium2

    with pypdfium2.PdfDocument(pdf_path, password=password) as doc:
        return doc[number - 1].get_textpage().count_chars() > 0


def upright_to_source(quad, turns, width, height):
    """A quad on the page as read, turned `turns` quarter turns counter-clockwise from the source
    image (width x height of the page as read), back on the source image."""
    for _ in range(turns % 4):
        # One clockwise quarter turn: (x, y) in w x h goes to (h - y, x) in h x w.
        quad = [[height - p[1], p[0]] for p in quad]
        width, height = height, width
    return quad
