"""The `norvaocr` command and its helpers, written over the `_norvaocr` module's public calls.

    norvaocr page.png scan.pdf folder/ "more/*.tif"      # lines of each page, in reading order
    python -m norvaocr --json --workers 4 folder/         # one JSON object per page
"""
__all__ = ["main"]


def main(argv=None):
    from .cli import main as run

    return run(argv)
