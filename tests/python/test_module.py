import zuv_code


def test_module_imports_with_its_doc():
    assert zuv_code.__doc__ == "ZUV Code - Native AI coding agent library for Python."
