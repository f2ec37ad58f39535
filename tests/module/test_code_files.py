import builtins
import os
import random
import subprocess
import sys
import textwrap
import types

import pytest

import Tessaril

ALPHABET = "abcdefjhijklmnopqrstuvwxyz0123456789"

# Child processes import the package the tests import: the source tree or the installed one.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))


def write(path, data):
    with open(str(path), "wb") as handle:
        handle.write(data)
    return str(path)


def flattened(text):
    return text.replace("\r\n", "").replace("\n", "")


def reference_is_same_code(path, code):
    """The rule written plainly: UTF-8 with universal newlines, then flattened."""
    with open(path, "r", encoding="utf-8") as handle:
        return flattened(handle.read()) == flattened(code)


# --- gen_random_str -----------------------------------------------------------


@pytest.mark.parametrize("args, length", [((), 10), ((0,), 0), ((-3,), 0), ((25,), 25)])
def test_gen_random_str_length(mod, args, length):
    text = mod.gen_random_str(*args)
    assert isinstance(text, str) and len(text) == length


def test_gen_random_str_draws_each_character_from_the_alphabet_list(mod, monkeypatch):
    drawn_from = []

    class Recorder(object):
        def choice(self, seq):
            drawn_from.append(seq)
            return seq[len(drawn_from) % len(seq)]

    monkeypatch.setattr(mod, "random", Recorder())  # the global is read at call time
    text = mod.gen_random_str(num=40)
    assert drawn_from == [list(ALPHABET)] * 40
    assert text == "".join(ALPHABET[(i + 1) % 36] for i in range(40))


def test_gen_random_str_never_gives_g(mod, monkeypatch):
    monkeypatch.setattr(mod, "random", random.Random(7))
    text = mod.gen_random_str(4000)
    assert set(text) == set(ALPHABET) and "g" not in text
    assert text.count("j") > 1.5 * text.count("k")  # j stands twice in the alphabet


@pytest.mark.parametrize("num", [2.5, "3", None])
def test_gen_random_str_needs_an_integer(mod, num):
    with pytest.raises(TypeError):
        mod.gen_random_str(num)


# --- signatures and docstrings --------------------------------------------------


def test_functions_have_their_docstrings(mod):
    assert mod.gen_random_str.__doc__ is None
    assert mod.get_code_file.__doc__ is None
    assert mod.is_same_code.__doc__ == "获取不变代码文件路径，如果代码做了改变，那么返回的就是None"
    assert mod.is_same_version.__doc__ == "检查版本号是否有变更, 没有版本号的默认为True"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.is_same_code("x"), "is_same_code() missing 1 required positional argument: 'code'"),
        (lambda m: m.gen_random_str(1, 2), "gen_random_str() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda m: m.get_code_file(package_path="x"), "get_code_file() missing 1 required positional argument: 'code'"),
        (lambda m: m.is_same_version("a", "b", "c", "d", e=1), "is_same_version() got an unexpected keyword argument 'e'"),
    ],
)
def test_argument_errors_are_the_interpreters(mod, call, message):
    with pytest.raises(TypeError) as error:
        call(mod)
    assert str(error.value) == message


# --- is_same_code ---------------------------------------------------------------


@pytest.mark.parametrize(
    "content, code, same",
    [
        (b"a = 1\nb = 2\n", "a = 1\nb = 2\n", True),
        (b"a = 1\r\nb = 2\r\n", "a = 1\nb = 2\n", True),  # CR LF file, LF code
        (b"a = 1\nb = 2", "a = 1\r\nb = 2\r\n", True),  # the code plus a trailing line break
        (b"a = 1\rb = 2\r", "a = 1\nb = 2", True),  # a lone CR in the file reads as a line break
        (b"a = 1\nb = 2\n", "a = 1\rb = 2\r", False),  # a lone CR in the code stays
        (b"ab\r\r\ncd", "ab\r\r\ncd", False),  # the first CR is lone on the code side
        (b"a = 1\nb = 2\n", "a = 1b = 2", True),  # line breaks are removed, not normalised
        (b"a = 1\nb = 2\n", "a = 1\n\n\nb\n = 2", True),
        (b"a = 1\nb = 2\n", "a = 1\nb = 3\n", False),
        (b"a = 1\nb = 2\n", "A = 1\nb = 2\n", False),
        (b"a = 1 \nb = 2\n", "a = 1\nb = 2\n", False),  # spaces and tabs count
        (b"\tx", " x", False),
        (b"", "", True),
        (b"\r\n\n\r", "\n\r\n", True),
        (b"", "x", False),
        (b"x", "", False),
        ("# 注释\nx = 'é'\n".encode("utf-8"), "# 注释\r\nx = 'é'", True),
        ("x = 'é'\n".encode("utf-8"), "x = 'e'\n", False),
        ("x = '😀'\n".encode("utf-8"), "x = '😀'", True),
        ("x = '😀'\n".encode("utf-8"), "x = '😁'", False),
        (b"\xef\xbb\xbfx = 1", "\ufeffx = 1", True),  # a BOM is an ordinary character
        (b"\xef\xbb\xbfx = 1", "x = 1", False),
        (b"x = 1\n" * 30000, "x = 1\r\n" * 30000, True),  # larger than one read
        (b"x = 1\n" * 30000, "x = 1\n" * 29999 + "x = 2\n", False),
        (b"x = 1\n", "x = 1\ud800", False),  # a lone surrogate never matches a decoded file
    ],
)
def test_is_same_code_compares_flattened_texts(mod, tmp_path, content, code, same):
    path = write(tmp_path / "comp.py", content)
    assert mod.is_same_code(path, code) is same
    assert reference_is_same_code(path, code) is same


def test_is_same_code_agrees_with_the_plain_rule_on_random_texts(mod, tmp_path):
    rng = random.Random(1234)
    pieces = ["a", "b", " ", "é", "中", "😀", "\r", "\n", "\r\n"]
    path = str(tmp_path / "comp.py")
    for _ in range(400):
        base = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 12)))
        write(path, base.encode("utf-8"))
        # The same text with its line breaks moved, dropped or added, or with one change.
        code = "".join(c if c not in "\r\n" else rng.choice(["", "\n", "\r\n", "\r", c]) for c in base)
        if rng.random() < 0.3:
            code += rng.choice(pieces)
        assert mod.is_same_code(path, code) is reference_is_same_code(path, code), (base, code)


def test_is_same_code_on_a_missing_file_is_false(mod, tmp_path):
    assert mod.is_same_code(str(tmp_path / "missing.py"), "x") is False
    assert mod.is_same_code(str(tmp_path / "missing.py"), None) is False  # the code is not looked at
    assert mod.is_same_code(str(tmp_path) + "/a\0b.py", "x") is False  # as os.path.exists says


def test_is_same_code_takes_any_path_type(mod, tmp_path):
    path = write(tmp_path / "comp.py", b"x = 1\n")
    assert mod.is_same_code(tmp_path / "comp.py", "x = 1") is True
    assert mod.is_same_code(os.fsencode(path), "x = 1") is True


@pytest.mark.parametrize(
    "content, code, error",
    [
        (b"x = '\xff'\n", "x", UnicodeDecodeError),  # not UTF-8
        (b"x = 1", None, AttributeError),  # a code without replace
        (b"x = 1", b"x = 1", TypeError),  # bytes.replace with str arguments
    ],
)
def test_is_same_code_lets_errors_through(mod, tmp_path, content, code, error):
    path = write(tmp_path / "comp.py", content)
    with pytest.raises(error) as raised:
        mod.is_same_code(path, code)
    with pytest.raises(error) as expected:
        reference_is_same_code(path, code)
    assert str(raised.value) == str(expected.value)


def test_is_same_code_on_a_folder_raises_as_open_would(mod, tmp_path):
    with pytest.raises(IsADirectoryError) as error:
        mod.is_same_code(str(tmp_path), "x")
    assert error.value.filename == str(tmp_path)


def test_is_same_code_reads_utf8_whatever_the_locale(tmp_path):
    """Under the C locale with coercion and UTF-8 mode off, the default text
    encoding is ASCII; code files are still UTF-8."""
    path = write(tmp_path / "comp.py", "# 中文\r\nx = 'é'\n".encode("utf-8"))
    script = textwrap.dedent(
        """
        import locale, sys
        import Tessaril.core.module as m
        assert "utf" not in locale.getpreferredencoding(False).lower(), locale.getpreferredencoding(False)
        print(m.is_same_code(sys.argv[1], "# \\u4e2d\\u6587\\nx = '\\xe9'"))
        """
    )
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0",
               TESSARIL_HOME=str(tmp_path / "home"), PYTHONPATH=PACKAGE_ROOT)
    env.pop("LC_CTYPE", None)
    result = subprocess.run([sys.executable, "-c", script, path], env=env, capture_output=True, text=True,
                            encoding="utf-8", timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


# --- get_code_file ----------------------------------------------------------------


CODE = "class A:\n    x = 1\n"


def test_get_code_file_on_a_missing_folder_is_none(mod, tmp_path):
    assert mod.get_code_file(str(tmp_path / "missing"), CODE) is None


def test_get_code_file_skips_what_is_not_a_candidate(mod, tmp_path):
    folder = tmp_path / "pkg"
    folder.mkdir()
    for name in ["__init__.py", "x__init__.py", "upper.PY", "notes.txt", "nosuffix"]:
        write(folder / name, CODE.encode())
    (folder / "sub.py").mkdir()  # a folder named like a code file
    assert mod.get_code_file(str(folder), CODE) is None
    write(folder / "real.py", b"class A:\r\n    x = 1\r\n")
    assert mod.get_code_file(str(folder), CODE) == os.path.join(str(folder), "real.py")


def test_get_code_file_matches_flattened_code(mod, tmp_path):
    folder = tmp_path / "pkg"
    folder.mkdir()
    write(folder / "other.py", b"class B:\n    pass\n")
    write(folder / "comp.py", b"class A:\n    x\n = 1\n")  # one extra line break inside a line
    assert mod.get_code_file(str(folder), CODE) == os.path.join(str(folder), "comp.py")
    assert mod.get_code_file(str(folder), "class C: pass") is None


def test_get_code_file_returns_the_first_match_in_listing_order(mod, tmp_path):
    folder = tmp_path / "pkg"
    folder.mkdir()
    for name in ["one.py", "two.py", "three.py"]:
        write(folder / name, CODE.encode())
    first = [n for n in os.listdir(str(folder))][0]
    assert mod.get_code_file(str(folder), CODE) == os.path.join(str(folder), first)


def test_get_code_file_lets_errors_through(mod, tmp_path):
    folder = tmp_path / "pkg"
    folder.mkdir()
    write(folder / "bad.py", b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        mod.get_code_file(str(folder), CODE)
    with pytest.raises(NotADirectoryError):
        mod.get_code_file(write(tmp_path / "file", b""), CODE)


# --- is_same_version --------------------------------------------------------------


class Weird(object):
    """A version whose comparison fails."""

    def __ne__(self, other):
        raise ValueError("cannot compare")


@pytest.fixture
def versions(monkeypatch):
    """A loaded code module vt_file (in package vt_pkg) with classes of known versions."""
    code_module = types.ModuleType("vt_pkg.vt_file")

    class V1(object):
        __version__ = "1"

    class Inner(object):
        __version__ = "3"

    V1.Inner = Inner

    class V1Child(V1):
        pass

    class NoVersion(object):
        pass

    class Number(object):
        __version__ = 1

    for cls in (V1, V1Child, NoVersion, Number):
        setattr(code_module, cls.__name__, cls)
    package = types.ModuleType("vt_pkg")
    package.vt_file = code_module
    monkeypatch.setitem(sys.modules, "vt_pkg", package)
    monkeypatch.setitem(sys.modules, "vt_pkg.vt_file", code_module)
    return "from vt_pkg import vt_file"


@pytest.mark.parametrize(
    "cls, new_version, same",
    [
        ("V1", None, True),
        ("V1", "", True),
        ("V1", 0, True),
        ("NoVersion", None, True),
        ("V1", "1", True),
        ("V1Child", "1", True),  # an inherited __version__ counts
        ("V1", "2", False),
        ("NoVersion", "1", False),
        ("V1", 1, False),  # text "1" against number 1
        ("Number", 1, True),
        ("V1.Inner", "3", True),  # dotted: attribute by attribute
        ("V1.Inner", "1", False),
        ("Missing", "1", True),  # a name that does not exist
        ("V1", Weird(), True),  # the comparison fails
        ("V1 if print('ran') else V1", "2", True),  # not a name: never evaluated
        ("V1.", "2", True),
        ("class", "2", True),
    ],
)
def test_is_same_version(mod, versions, capsys, cls, new_version, same):
    assert mod.is_same_version(versions, "vt_file", cls, new_version) is same
    assert capsys.readouterr().out == ""


def test_is_same_version_when_the_import_fails_is_true(mod):
    assert mod.is_same_version("from vt_no_such_pkg import x", "x", "C", "1") is True
    assert mod.is_same_version("this is not python", "x", "C", "1") is True
    assert mod.is_same_version(None, "x", "C", "1") is True


def test_is_same_version_binds_in_the_private_namespace(mod, versions):
    namespace = mod._import_namespace
    namespace.pop("vt_file", None)
    assert mod.is_same_version(versions, "vt_file", "V1", None) is True  # runs even with no version
    assert namespace["vt_file"] is sys.modules["vt_pkg.vt_file"]
    assert "vt_file" not in vars(mod)
    assert namespace["__builtins__"] is vars(builtins)


def test_is_same_version_lets_interrupts_through(mod, versions):
    def interrupted(name):
        raise KeyboardInterrupt

    sys.modules["vt_pkg.vt_file"].__getattr__ = interrupted
    with pytest.raises(KeyboardInterrupt):
        mod.is_same_version(versions, "vt_file", "Missing", "1")
