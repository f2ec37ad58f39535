// The code-file functions: random names, finding and comparing cached code files,
// and the version check of a loaded custom class.
//
// Code files are always written as UTF-8, so they are read as UTF-8 with universal
// newlines whatever the locale. Comparison is on the flattened texts: the file loses
// every CR and LF (universal newlines turn both into LF, then LF goes), the code
// loses each CR LF pair and then each LF. That is done here on the raw bytes and the
// str's own code points, without building strings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "module_names.hpp"
#include "module_parts.hpp"

namespace tessaril {
namespace module {

namespace {

using pyutil::Args;
using pyutil::Name;

const Name n_listdir("listdir"), n_isfile("isfile"), n_endswith("endswith"), n_random("random"), n_choice("choice"),
    n_version("__version__"), n_read("read"), n_close("close"), n_is_same_code("is_same_code"),
    n_is_same_version("is_same_version");
const pyutil::KwNames kw_encoding{"encoding"};

const char kAlphabet[] = "abcdefjhijklmnopqrstuvwxyz0123456789";

pyutil::Immortal<> g_is_same_code;  // the module's own function objects
pyutil::Immortal<> g_is_same_version;

// Strict UTF-8 as the interpreter's codec accepts it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(1)) return false;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (i + 1 >= n) return false;
            unsigned char c1 = s[i + 1];
            if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return false;
            if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return false;
            if (!cont(1) || !cont(2)) return false;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (i + 1 >= n) return false;
            unsigned char c1 = s[i + 1];
            if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return false;
            if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return false;
            if (!cont(1) || !cont(2) || !cont(3)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// The next code point of validated UTF-8 at s[j], advancing j.
inline uint32_t next_code_point(const unsigned char* s, size_t& j) {
    unsigned char c = s[j];
    if (c < 0x80) {
        ++j;
        return c;
    }
    if (c < 0xE0) {
        uint32_t cp = ((c & 0x1Fu) << 6) | (s[j + 1] & 0x3Fu);
        j += 2;
        return cp;
    }
    if (c < 0xF0) {
        uint32_t cp = ((c & 0x0Fu) << 12) | ((s[j + 1] & 0x3Fu) << 6) | (s[j + 2] & 0x3Fu);
        j += 3;
        return cp;
    }
    uint32_t cp = ((c & 0x07u) << 18) | ((s[j + 1] & 0x3Fu) << 12) | ((s[j + 2] & 0x3Fu) << 6) | (s[j + 3] & 0x3Fu);
    j += 4;
    return cp;
}

// Flattened file bytes (validated UTF-8) against the flattened code units.
template <typename Unit>
bool flat_equal_units(const unsigned char* f, size_t n, const Unit* code, size_t len) {
    size_t i = 0, j = 0;
    for (;;) {
        while (i < len) {
            if (code[i] == '\n') {
                ++i;
            } else if (code[i] == '\r' && i + 1 < len && code[i + 1] == '\n') {
                i += 2;
            } else {
                break;
            }
        }
        while (j < n && (f[j] == '\r' || f[j] == '\n')) ++j;
        if (i == len || j == n) return i == len && j == n;
        if (static_cast<uint32_t>(code[i]) != next_code_point(f, j)) return false;
        ++i;
    }
}

// The same for ASCII code, a line at a time with memchr and memcmp. The flattened
// file holds no CR at all, so a CR left in the flattened code (one not followed by
// LF) settles it: unequal.
bool flat_equal_ascii(const char* f, size_t n, const char* c, size_t len) {
    size_t i = 0, j = 0, ck = 0, fk = 0;
    const char* cs = nullptr;
    const char* fs = nullptr;
    for (;;) {
        if (ck == 0) {
            while (i < len && (c[i] == '\n' || (c[i] == '\r' && i + 1 < len && c[i + 1] == '\n'))) i += c[i] == '\n' ? 1 : 2;
            if (i < len) {
                const char* nl = static_cast<const char*>(std::memchr(c + i, '\n', len - i));
                size_t e = nl ? static_cast<size_t>(nl - c) : len;
                size_t se = (nl && c[e - 1] == '\r') ? e - 1 : e;
                if (std::memchr(c + i, '\r', se - i)) return false;
                cs = c + i;
                ck = se - i;
                i = e;
            }
        }
        if (fk == 0) {
            while (j < n && (f[j] == '\r' || f[j] == '\n')) ++j;
            if (j < n) {
                const char* nl = static_cast<const char*>(std::memchr(f + j, '\n', n - j));
                size_t e = nl ? static_cast<size_t>(nl - f) : n;
                const char* cr = static_cast<const char*>(std::memchr(f + j, '\r', e - j));
                if (cr) e = static_cast<size_t>(cr - f);
                fs = f + j;
                fk = e - j;
                j = e;
            }
        }
        if (ck == 0 || fk == 0) return ck == 0 && fk == 0;
        size_t m = ck < fk ? ck : fk;
        if (std::memcmp(cs, fs, m) != 0) return false;
        cs += m;
        fs += m;
        ck -= m;
        fk -= m;
    }
}

bool flat_equal(const std::string& file, PyObject* code) {
    pyutil::make_ready(code);
    const auto* f = reinterpret_cast<const unsigned char*>(file.data());
    size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(code));
    if (PyUnicode_IS_ASCII(code)) {
        return flat_equal_ascii(file.data(), file.size(), reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(code)), len);
    }
    switch (PyUnicode_KIND(code)) {
        case PyUnicode_1BYTE_KIND:
            return flat_equal_units(f, file.size(), PyUnicode_1BYTE_DATA(code), len);
        case PyUnicode_2BYTE_KIND:
            return flat_equal_units(f, file.size(), PyUnicode_2BYTE_DATA(code), len);
        default:
            return flat_equal_units(f, file.size(), PyUnicode_4BYTE_DATA(code), len);
    }
}

// The next run of bytes in s[*at, n) that holds no CR and no LF, skipping any that
// stand before it; false when only line breaks are left.
inline bool next_unbroken_run(const char* s, size_t n, size_t& at, const char*& run, size_t& length) {
    while (at < n && (s[at] == '\r' || s[at] == '\n')) ++at;
    if (at == n) return false;
    const char* start = s + at;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', n - at));
    size_t end = nl ? static_cast<size_t>(nl - s) : n;
    const char* cr = static_cast<const char*>(std::memchr(start, '\r', end - at));
    if (cr) end = static_cast<size_t>(cr - s);
    run = start;
    length = end - at;
    at = end;
    return true;
}

// Two UTF-8 texts equal once every CR and every LF is dropped from both.
bool equal_without_breaks(const char* a, size_t na, const char* b, size_t nb) {
    size_t i = 0, j = 0, ka = 0, kb = 0;
    const char* ra = nullptr;
    const char* rb = nullptr;
    for (;;) {
        if (ka == 0) next_unbroken_run(a, na, i, ra, ka);  // leaves ka 0 at the end
        if (kb == 0) next_unbroken_run(b, nb, j, rb, kb);
        if (ka == 0 || kb == 0) return ka == 0 && kb == 0;
        size_t m = ka < kb ? ka : kb;
        if (std::memcmp(ra, rb, m) != 0) return false;
        ra += m;
        rb += m;
        ka -= m;
        kb -= m;
    }
}

// Reads the whole file into out. False, with the open's errno in err, when it cannot be
// opened; a failing read raises OSError naming the file (a directory: IsADirectoryError).
bool read_whole(const char* path, py::handle filename, std::string& out, int& err) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        err = errno;
        return false;
    }
    out.clear();
    size_t used = 0;
    for (;;) {
        if (out.size() - used < 4096) out.resize(out.size() < 8192 ? 8192 : out.size() * 2);
        ssize_t got = ::read(fd, &out[used], out.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            int read_err = errno;
            ::close(fd);
            raise_os_error(read_err, filename);
        }
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    ::close(fd);
    out.resize(used);
    return true;
}

// The file's flattened text as a str (for comparisons with objects other than str).
py::object flattened_file_text(const std::string& file) {
    std::string kept;
    kept.reserve(file.size());
    for (char c : file) {
        if (c != '\r' && c != '\n') kept.push_back(c);
    }
    return pyutil::steal(PyUnicode_DecodeUTF8(kept.data(), static_cast<Py_ssize_t>(kept.size()), "strict"));
}

// x.replace("\r\n", "").replace("\n", "") as the interpreter would run it.
py::object flatten_by_calls(py::handle text) {
    py::object once = pyutil::call(pyutil::attr(text, n_replace), {py::str("\r\n"), py::str("")});
    return pyutil::call(pyutil::attr(once, n_replace), {py::str("\n"), py::str("")});
}

bool equal_flattened(py::handle content_flat, py::handle code) {
    py::object code_flat = flatten_by_calls(code);
    return pyutil::eq(content_flat, code_flat);
}

// Compares file bytes read whole with the code; invalid UTF-8 raises the codec's
// UnicodeDecodeError before anything is compared, as reading the file would.
bool same_content(const std::string& file, py::handle code) {
    if (!valid_utf8(reinterpret_cast<const unsigned char*>(file.data()), file.size())) {
        // It fails; if it did not, the file is valid after all.
        pyutil::steal(PyUnicode_DecodeUTF8(file.data(), static_cast<Py_ssize_t>(file.size()), "strict"));
    }
    if (PyUnicode_CheckExact(code.ptr())) return flat_equal(file, code.ptr());
    return equal_flattened(flattened_file_text(file), code);
}

// Reading through the interpreter's own open, for path objects other than str.
bool same_content_by_open(py::handle path, py::handle code) {
    py::object io_open = py::module_::import("io").attr("open");
    py::object f = pyutil::call(io_open, {path, py::str("r")}, kw_encoding, {py::str("utf-8")});
    py::object content;
    try {
        content = pyutil::call(pyutil::attr(f, n_read), {});
    } catch (...) {
        pyutil::call(pyutil::attr(f, n_close), {});
        throw;
    }
    pyutil::call(pyutil::attr(f, n_close), {});
    return equal_flattened(flatten_by_calls(content), code);
}

thread_local std::string t_file_bytes;

// Reads the file at path (which exists, or is meant to) and compares it with the code.
bool file_holds_code(py::handle path, py::handle code) {
    if (!PyUnicode_CheckExact(path.ptr())) return same_content_by_open(path, code);
    py::object holder;
    const char* p = fs_path(path, holder);
    if (!p) return same_content_by_open(path, code);
    int err = 0;
    if (!read_whole(p, path, t_file_bytes, err)) raise_os_error(err, path);
    return same_content(t_file_bytes, code);
}

bool same_code(py::handle code_path, py::handle code) {
    if (PyUnicode_CheckExact(code_path.ptr())) {
        py::object holder;
        const char* p = fs_path(code_path, holder);
        if (!p) return false;  // os.path.exists is false for a path the OS cannot take
        int err = 0;
        if (!read_whole(p, code_path, t_file_bytes, err)) {
            // Opening failed: a path that does not exist is False; anything else is the open's error.
            struct stat st;
            if (::stat(p, &st) != 0) return false;
            raise_os_error(err, code_path);
        }
        return same_content(t_file_bytes, code);
    }
    if (!path_exists(code_path)) return false;
    return same_content_by_open(code_path, code);
}

bool same_version(py::handle source_str, py::handle file, py::handle cls, py::handle new_version) {
    try {
        run_statement(source_str);
        py::object target;
        auto step = [&target](py::handle word) {
            if (!is_plain_name(word)) pyutil::raise(PyExc_NameError, "not a name: " + std::string(py::repr(word)));
            if (!target) {
                target = namespace_get(word);
                return;
            }
            target = pyutil::steal(PyObject_GetAttr(target.ptr(), word.ptr()));
        };
        for (py::handle text : {file, cls}) {
            py::str words(text);
            // A dotted name is resolved attribute by attribute; a plain one (the usual) as it is.
            if (PyUnicode_FindChar(words.ptr(), '.', 0, PyUnicode_GET_LENGTH(words.ptr()), 1) == -1) {
                step(words);
                continue;
            }
            py::object parts = pyutil::steal(PyUnicode_Split(words.ptr(), py::str(".").ptr(), -1));
            for (py::handle word : parts) step(word);
        }
        py::object old_version = pyutil::attr_or_null(target, n_version);
        if (!old_version) old_version = py::none();
        if (!pyutil::truthy(new_version)) return true;
        return !pyutil::truthy(pyutil::steal(PyObject_RichCompare(old_version.ptr(), new_version.ptr(), Py_NE)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

py::object gen_random_str(const Args& a) {
    py::object steps = pyutil::call(reinterpret_cast<PyObject*>(&PyRange_Type), {a[0]});
    py::str alphabet(kAlphabet);
    py::list drawn;
    for (py::handle step : steps) {
        (void)step;
        py::object choice = pyutil::attr(pyutil::global(n_random), n_choice);
        py::object letters = pyutil::steal(PySequence_List(alphabet.ptr()));
        drawn.append(pyutil::call(choice, {letters}));
    }
    return pyutil::steal(PyUnicode_Join(py::str("").ptr(), drawn.ptr()));
}

py::object get_code_file(const Args& a) {
    py::handle package_path = a[0], code = a[1];
    py::object os_path = pyutil::attr(pyutil::global(n_os), n_path);
    if (!pyutil::truthy(pyutil::call(pyutil::attr(os_path, n_exists), {package_path}))) return py::none();
    py::object entries = pyutil::call(pyutil::attr(pyutil::global(n_os), n_listdir), {package_path});
    for (py::handle dir_file : entries) {
        py::object dir_file_path = pyutil::call(pyutil::attr(os_path, n_join), {package_path, dir_file});
        if (!pyutil::truthy(pyutil::call(pyutil::attr(os_path, n_isfile), {dir_file_path}))) continue;
        py::object endswith = pyutil::attr(dir_file_path, n_endswith);
        if (pyutil::truthy(pyutil::call(endswith, {py::str("__init__.py")}))) continue;
        if (!pyutil::truthy(pyutil::call(endswith, {py::str(".py")}))) continue;
        if (file_holds_code(dir_file_path, code)) return dir_file_path;
    }
    return py::none();
}

py::object is_same_code(const Args& a) { return py::bool_(same_code(a[0], a[1])); }

py::object is_same_version(const Args& a) { return py::bool_(same_version(a[0], a[1], a[2], a[3])); }

}  // namespace

void add_code_file_functions(py::module_& m) {
    m.attr("gen_random_str") = pyutil::make_function<gen_random_str>("gen_random_str", "gen_random_str", nullptr,
                                                                     {{"num"}, {py::int_(10)}});
    m.attr("get_code_file") =
        pyutil::make_function<get_code_file>("get_code_file", "get_code_file", nullptr, {{"package_path", "code"}});
    py::object same_code_fn = pyutil::make_function<is_same_code>(
        "is_same_code", "is_same_code", "获取不变代码文件路径，如果代码做了改变，那么返回的就是None",
        {{"code_path", "code"}});
    py::object same_version_fn = pyutil::make_function<is_same_version>(
        "is_same_version", "is_same_version", "检查版本号是否有变更, 没有版本号的默认为True",
        {{"source_str", "_file", "_cls", "new_version"}});
    g_is_same_code.set(same_code_fn);
    g_is_same_version.set(same_version_fn);
    m.attr("is_same_code") = same_code_fn;
    m.attr("is_same_version") = same_version_fn;
}

bool same_text_ignoring_breaks(py::handle a, py::handle b) {
    if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return false;
    Py_ssize_t na = 0, nb = 0;
    const char* sa = PyUnicode_AsUTF8AndSize(a.ptr(), &na);
    const char* sb = sa ? PyUnicode_AsUTF8AndSize(b.ptr(), &nb) : nullptr;
    if (!sa || !sb) {
        // A lone surrogate has no UTF-8 form; such a text was never read from a file.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return equal_without_breaks(sa, static_cast<size_t>(na), sb, static_cast<size_t>(nb));
}

bool cache_file_matches(py::handle code_path, py::handle code) {
    try {
        return same_code(code_path, code);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_UnicodeDecodeError)) return false;
        throw;
    }
}

bool call_is_same_code(py::handle code_path, py::handle code) {
    py::object fn = pyutil::global(n_is_same_code);
    if (fn.ptr() == g_is_same_code.ptr()) return same_code(code_path, code);
    return pyutil::truthy(pyutil::call(fn, {code_path, code}));
}

int try_is_same_code(py::handle code_path, py::handle code) {
    if (!PyUnicode_CheckExact(code_path.ptr())) return -1;
    py::object fn = pyutil::global(n_is_same_code);
    if (fn.ptr() != g_is_same_code.ptr()) return -1;
    py::object holder;
    const char* p = fs_path(code_path, holder);
    if (!p) return -1;
    int err = 0;
    if (!read_whole(p, code_path, t_file_bytes, err)) return -1;
    return same_content(t_file_bytes, code) ? 1 : 0;
}

bool call_is_same_version(py::handle source_str, py::handle file, py::handle cls, py::handle new_version) {
    py::object fn = pyutil::global(n_is_same_version);
    if (fn.ptr() == g_is_same_version.ptr()) return same_version(source_str, file, cls, new_version);
    return pyutil::truthy(pyutil::call(fn, {source_str, file, cls, new_version}));
}

}  // namespace module
}  // namespace tessaril
