import _norvaocr


def test_module_imports_with_version():
    assert _norvaocr.__version__ == "0.2.0"
