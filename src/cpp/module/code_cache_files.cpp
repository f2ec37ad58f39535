// Files of the code cache folder. Several processes share that folder, so a code
// file is written beside its target under a unique name and renamed over it: no
// process ever imports half a file. After a rewrite the file's cached bytecode is
// dropped and the finders' caches invalidated, because bytecode is validated by
// whole-second mtime and size, and folder listings are cached.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "module_names.hpp"
#include "module_parts.hpp"

namespace tessaril {
namespace module {

namespace {

const pyutil::Name n_makedirs("makedirs"), n_cache_from_source("cache_from_source"),
    n_invalidate_caches("invalidate_caches");
const pyutil::KwNames kw_optimization{"optimization"};

int g_fs_is_utf8 = -1;  // the filesystem encoding, fixed for the interpreter's life

bool fs_is_utf8() {
    if (g_fs_is_utf8 < 0) {
        py::object sys = py::module_::import("sys");
        std::string encoding = sys.attr("getfilesystemencoding")().cast<std::string>();
        std::string errors = sys.attr("getfilesystemencodeerrors")().cast<std::string>();
        g_fs_is_utf8 = (encoding == "utf-8" && errors == "surrogateescape") ? 1 : 0;
    }
    return g_fs_is_utf8 == 1;
}

// One process-wide counter plus pid and clock make temporary names unique; O_EXCL
// makes a clash a retry rather than a shared file.
std::atomic<unsigned long long> g_temp_counter{0};

// The longest file name the folder takes; a target's name fits, so its temporary must too.
constexpr size_t kNameMax = 255;

std::string temporary_name(const std::string& target) {
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char suffix[96];
    std::snprintf(suffix, sizeof suffix, ".%ld.%llx.%llx.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(now), g_temp_counter.fetch_add(1));
    // The suffix alone makes the name unique, so the target's name is shortened to leave it
    // room, at a character boundary of its UTF-8.
    size_t room = kNameMax - 1 - std::strlen(suffix);
    if (base.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    // Hidden and not ending in ".py": neither the import system nor get_code_file takes it.
    return folder + "." + base + suffix;
}

bool write_all(int fd, const char* data, size_t n) {
    while (n) {
        ssize_t put = ::write(fd, data, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Write data to path whole, atomically. Errors name the target path.
void write_atomically(py::handle path, const char* data, size_t n) {
    py::object holder;
    const char* target = fs_path(path, holder);
    if (!target) {
        PyErr_Format(PyExc_ValueError, "cannot write a code file at %R", path.ptr());
        throw py::error_already_set();
    }
    std::string target_text(target);
    // A file being replaced keeps its permissions, as rewriting it in place would.
    struct stat old;
    bool had_old = ::stat(target, &old) == 0 && S_ISREG(old.st_mode);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temporary_name(target_text);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR) raise_os_error(errno, path);
    }
    if (fd < 0) raise_os_error(EEXIST, path);
    bool ok = write_all(fd, data, n);
    int err = ok ? 0 : errno;
    if (ok && had_old && ::fchmod(fd, old.st_mode & 07777) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), target) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        raise_os_error(err, path);
    }
}

// The file's cached bytecode, at every optimisation level, must not outlive its source.
void drop_cached_bytecode(py::handle path) {
    py::object util = py::module_::import("importlib.util");
    py::object cache_from_source = util.attr(n_cache_from_source.get());
    for (py::object level : {py::str(""), py::str("1"), py::str("2")}) {
        py::object pyc;
        try {
            pyc = pyutil::call(cache_from_source, {path}, kw_optimization, {level});
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_NotImplementedError)) return;  // no bytecode cache in this interpreter
            throw;
        }
        py::object holder;
        const char* p = fs_path(pyc, holder);
        if (p) ::unlink(p);  // absent is the usual case
    }
    pyutil::call(py::module_::import("importlib").attr(n_invalidate_caches.get()), {});
}

}  // namespace

void raise_os_error(int err, py::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

const char* fs_path(py::handle path, py::object& holder) {
    PyObject* text = path.ptr();
    if (!PyUnicode_Check(text)) return nullptr;
    Py_ssize_t size = 0;
    const char* p = nullptr;
    if (fs_is_utf8()) {
        p = PyUnicode_AsUTF8AndSize(text, &size);
        if (!p) PyErr_Clear();  // surrogates: the encoder below decides
    }
    if (!p) {
        holder = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text));
        if (!holder) {
            PyErr_Clear();
            return nullptr;
        }
        p = PyBytes_AS_STRING(holder.ptr());
        size = PyBytes_GET_SIZE(holder.ptr());
    }
    if (std::strlen(p) != static_cast<size_t>(size)) return nullptr;  // an embedded NUL
    return p;
}

bool path_exists(py::handle path) {
    if (PyUnicode_CheckExact(path.ptr())) {
        py::object holder;
        const char* p = fs_path(path, holder);
        struct stat st;
        return p && ::stat(p, &st) == 0;
    }
    py::object os_path = pyutil::attr(pyutil::global(n_os), n_path);
    return pyutil::truthy(pyutil::call(pyutil::attr(os_path, n_exists), {path}));
}

void ensure_package_folder(py::handle package_path) {
    py::object os = pyutil::global(n_os);
    if (!path_exists(package_path)) {
        try {
            pyutil::call(pyutil::attr(os, n_makedirs), {package_path});
        } catch (py::error_already_set& e) {
            // Another process made it between the check and here.
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
    }
    // Checked whoever made the folder: a process that made it may have failed (a full
    // disk) before writing "__init__.py", and the folder must not stay without it.
    py::object init_path = pyutil::call(pyutil::attr(pyutil::attr(os, n_path), n_join),
                                        {package_path, py::str("__init__.py")});
    if (path_exists(init_path)) return;
    static const char kInit[] = "# coding:utf8";
    write_atomically(init_path, kInit, sizeof kInit - 1);
}

void write_code_file(py::handle path, py::handle text) {
    py::object encoded = pyutil::steal(PyUnicode_AsUTF8String(text.ptr()));
    write_atomically(path, PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    drop_cached_bytecode(path);
}

}  // namespace module
}  // namespace tessaril
