// Module._gen_cls: the node class of a component, by its type. Every type builds a
// "from ... import ..." statement and runs it in the private import namespace; custom
// components first keep their stored code as a file in the code cache folder.
//
// Class names come from database records and end up in statements and paths, so
// every word is checked to be a plain identifier before anything is built from it.
#include <chrono>
#include <string>
#include <thread>

#include "module_names.hpp"
#include "module_parts.hpp"
// After Python.h, which the line above brings in.
#include <frameobject.h>

namespace tessaril {
namespace module {

namespace {

using pyutil::Args;
using pyutil::Name;
using pyutil::eq;
using pyutil::make_ready;
using pyutil::steal;
using pyutil::text_of;

const Name n_code("code"), n_version("version"), n_dunder_version("__version__"),
    n_INNER_NON_CUSTOM("INNER_NON_CUSTOM"), n_OUTER("OUTER"), n_settings("settings"),
    n_CUSTOM_CACHE_PATH("CUSTOM_CACHE_PATH"), n_CUSTOM_MODULES_IMPORT_PATH("CUSTOM_MODULES_IMPORT_PATH"),
    n_INNER_MODULES_IMPORT_PATH("INNER_MODULES_IMPORT_PATH"), n_reload("reload"), n_rlog("rlog"), n_error("error"),
    n_traceback("traceback"), n_format_exc("format_exc"), n_lower("lower"), n_dot_py(".py"), n_dot("."),
    n_slash("/"), n_from("from "), n_import(" import "), n_from_modcls("from Tessaril.core.modcls."),
    n_package_file("__init__"), n_loader("loader"), n_executed_source("executed_source");

const char kBadName[] = "组件类名不合法(%r)：必须是Python标识符，且不能是关键字";
const char kBadParentName[] = "父组件类名不合法(%r)：必须是Python标识符，且不能是关键字";
const char kBadCode[] = "组件代码不合法(%r)：必须是文本，不能是%s";
const char kCodeKeptChanging[] = "组件代码文件%s在加载时被其他进程改写了%d次，仍未加载到组件%r记录中的代码";
const char kBadOuterName[] = "外部组件类路径不合法(%r)：必须是以点分隔的至少两个Python标识符，且都不能是关键字";


// info["mtype"] == MTYPE.member, the record read first.
bool mtype_is(py::handle info, const Name& member) {
    py::object mtype = pyutil::item(info, n_mtype);
    return eq(mtype, pyutil::attr(pyutil::global(n_MTYPE), member));
}

// str.lower, without a method call for the usual ASCII name.
py::object lowered(py::handle text) {
    PyObject* s = text.ptr();
    if (PyUnicode_CheckExact(s)) make_ready(s);
    if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const Py_UCS1* data = PyUnicode_1BYTE_DATA(s);
        Py_ssize_t i = 0;
        while (i < n && !(data[i] >= 'A' && data[i] <= 'Z')) ++i;
        if (i == n) return py::reinterpret_borrow<py::object>(s);
        py::object out = steal(PyUnicode_New(n, 127));
        Py_UCS1* dst = PyUnicode_1BYTE_DATA(out.ptr());
        for (Py_ssize_t k = 0; k < n; ++k) dst[k] = (data[k] >= 'A' && data[k] <= 'Z') ? data[k] + 32 : data[k];
        return out;
    }
    return pyutil::call(pyutil::attr(text, n_lower), {});
}

void require_name(py::handle word, py::handle shown, const char* message) {
    if (!is_plain_name(word)) pyutil::raise_exception(message, py::make_tuple(shown));
}

// A file word names a module file in its package folder, and "__init__" would be the
// package itself: writing it would break every component of the family.
void require_file_word(py::handle file, py::handle cls_name) {
    require_name(file, cls_name, kBadName);
    if (pyutil::equal(file, n_package_file.get())) pyutil::raise_exception(kBadName, py::make_tuple(cls_name));
}

// The package word and the file word of a component under its parent, checked with
// the class name itself: both words lowered first, then the checks in that order.
void derive_words(py::handle parent_name, py::handle cls_name, py::object& package, py::object& file) {
    package = lowered(text_of(parent_name));
    file = lowered(text_of(cls_name));
    require_name(package, parent_name, kBadParentName);
    require_name(cls_name, cls_name, kBadName);
    require_file_word(file, cls_name);
}

// "{}".format(value), as the statement templates fill their slots.
py::object formatted(py::handle value) { return steal(PyObject_Format(value.ptr(), nullptr)); }

// The class name as its statement slot takes it, checked: the text that goes into
// the statement is what must be a name, whatever the value's own text is.
py::object class_slot(py::handle cls_name) {
    py::object slot = formatted(cls_name);
    require_name(slot, slot, kBadName);
    return slot;
}

// os.path.join(a, b); a plain str joined here with posixpath's rule, else by os.path.join.
py::object join(py::handle a, py::handle b) {
#ifndef _WIN32
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
        make_ready(a.ptr());
        make_ready(b.ptr());
        if (PyUnicode_GET_LENGTH(b.ptr()) && PyUnicode_READ_CHAR(b.ptr(), 0) == '/') {
            return py::reinterpret_borrow<py::object>(b);
        }
        Py_ssize_t n = PyUnicode_GET_LENGTH(a.ptr());
        if (n == 0 || PyUnicode_READ_CHAR(a.ptr(), n - 1) == '/') return steal(PyUnicode_Concat(a.ptr(), b.ptr()));
        return pyutil::concat({a, n_slash.get(), b});
    }
#endif
    return pyutil::call(pyutil::attr(pyutil::attr(pyutil::global(n_os), n_path), n_join), {a, b});
}

// The record's code as the file holds it: CR LF becomes LF, nothing else changes.
py::object file_text(py::handle code) {
    py::object text = PyUnicode_CheckExact(code.ptr())
                          ? steal(PyUnicode_Replace(code.ptr(), py::str("\r\n").ptr(), py::str("\n").ptr(), -1))
                          : pyutil::call(pyutil::attr(code, n_replace), {py::str("\r\n"), py::str("\n")});
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    return text;
}

// What a type derives from the class names (checked words, the statement, paths) is
// kept per name: a long-running runner rebuilds handles on the same few components
// over and over. An entry only ever holds names that passed the checks, and it is
// used only while the global or setting it was built from is the very object it is now.
class Memo {
public:
    // The entry under (outer, inner), or null, borrowed from the memo; keys must be plain str.
    py::handle find(PyObject* outer, PyObject* inner) const {
        if (!table_ || !PyUnicode_CheckExact(outer) || !PyUnicode_CheckExact(inner)) return nullptr;
        PyObject* names = PyDict_GetItemWithError(table_.ptr(), outer);
        PyObject* entry = names ? PyDict_GetItemWithError(names, inner) : nullptr;
        if (!entry && PyErr_Occurred()) throw py::error_already_set();
        return entry;
    }
    void keep(PyObject* outer, PyObject* inner, py::handle entry) {
        if (!PyUnicode_CheckExact(outer) || !PyUnicode_CheckExact(inner)) return;
        if (!table_) table_.set(py::dict());
        if (++size_ > kMaxEntries) {  // only a catalogue of thousands of components gets here
            PyDict_Clear(table_.ptr());
            size_ = 1;
        }
        PyObject* names = PyDict_GetItemWithError(table_.ptr(), outer);
        if (!names) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object fresh = steal(PyDict_New());
            if (PyDict_SetItem(table_.ptr(), outer, fresh.ptr()) < 0) throw py::error_already_set();
            names = fresh.ptr();
        }
        if (PyDict_SetItem(names, inner, entry.ptr()) < 0) throw py::error_already_set();
    }

private:
    static constexpr Py_ssize_t kMaxEntries = 4096;
    pyutil::Immortal<py::dict> table_;  // outer name -> {inner name -> entry}
    Py_ssize_t size_ = 0;
};

Memo g_builtin_memo;  // ("", cls_name) -> statement
Memo g_custom_memo;   // (parent cls_name, cls_name) -> (prefix, cache path, statement, file word, package path, file path)
Memo g_shipped_memo;  // (parent cls_name, cls_name) -> (prefix, statement)
Memo g_outer_memo;    // ("", cls_name) -> (statement, class name)

py::object builtin_class(py::handle info) {
    py::object cls_name = pyutil::item(info, n_cls_name);
    py::object statement = py::reinterpret_borrow<py::object>(g_builtin_memo.find(n_empty.get(), cls_name.ptr()));
    if (!statement) {
        py::object file = lowered(text_of(cls_name));
        require_name(cls_name, cls_name, kBadName);
        require_file_word(file, cls_name);
        statement = pyutil::concat({n_from_modcls.get(), file, n_import.get(), class_slot(cls_name)});
        g_builtin_memo.keep(n_empty.get(), cls_name.ptr(), statement);
    }
    run_statement(statement);
    return namespace_get(cls_name);
}

enum CustomEntry { kPrefix, kCachePath, kStatement, kFile, kPackagePath, kFilePath, kModuleName };

// What this process last executed for a code module, for loaders that do not say so
// themselves (the host's loader does, by its executed_source): module name ->
// (module, the record's code at its last successful reload here). Only reloads made
// here are known, so such a module is reloaded once before it is first served.
pyutil::Immortal<py::dict> g_reloaded_code;

// What the module's loader recorded of its last execution, or null for a loader that
// records nothing.
py::object recorded_execution(py::handle module) {
    py::object spec = pyutil::attr_or_null(module, n_spec);
    py::object loader = spec && !spec.is_none() ? pyutil::attr_or_null(spec, n_loader) : py::object();
    return loader ? pyutil::attr_or_null(loader, n_executed_source) : py::object();
}

// The module's last complete execution in this process ran the record's code (line
// breaks aside). False when it ran other code, failed, or is not known.
bool executed_record_code(py::handle module, py::handle module_name, py::handle code) {
    py::object executed = recorded_execution(module);
    if (executed) return same_text_ignoring_breaks(executed, code);
    if (!g_reloaded_code) return false;
    PyObject* entry = PyDict_GetItemWithError(g_reloaded_code.ptr(), module_name.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return PyTuple_GET_ITEM(entry, 0) == module.ptr() && same_text_ignoring_breaks(PyTuple_GET_ITEM(entry, 1), code);
}

// reload() of the module the statement bound, noted for loaders that do not note it.
void reload_for(py::handle file, py::handle module_name, py::handle code) {
    if (!g_reloaded_code) g_reloaded_code.set(py::dict());
    if (PyDict_DelItem(g_reloaded_code.ptr(), module_name.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object module = namespace_get(file);
    pyutil::call(pyutil::global(n_reload), {module});
    if (recorded_execution(module)) return;
    py::tuple noted = py::make_tuple(module, code);
    if (PyDict_SetItem(g_reloaded_code.ptr(), module_name.ptr(), noted.ptr()) < 0) throw py::error_already_set();
}

// Another process may rewrite the shared file between this process's check or write
// and its reload, so what was executed is checked, not assumed: until the module ran
// the record's code, the file is made to hold that code again and reloaded, a bounded
// number of times. A failed execution raises on the way and is never served.
constexpr int kMaxReloads = 8;

void pause_without_the_gil(std::chrono::microseconds pause) {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(pause);
    Py_END_ALLOW_THREADS
}

py::object module_of_record_code(py::handle file, py::handle module_name, py::handle package_path,
                                 py::handle file_path, py::handle cls_name, py::handle code) {
    py::object module = namespace_get(file);
    for (int reloads = 0; !executed_record_code(module, module_name, code); ++reloads) {
        if (reloads == kMaxReloads) {
            pyutil::raise_exception(kCodeKeptChanging, py::make_tuple(file_path, reloads, cls_name));
        }
        // From the second try on, the processes that fight over the file get time to
        // read the record that a writer has just changed: 0.5 ms, then twice as long each time.
        if (reloads) pause_without_the_gil(std::chrono::microseconds(250 << reloads));
        ensure_package_folder(package_path);
        if (!cache_file_matches(file_path, code)) write_code_file(file_path, file_text(code));
        reload_for(file, module_name, code);
        module = namespace_get(file);
    }
    return module;
}

// The module's is_same_code as the generation asks it: a file that cannot be read as
// UTF-8 does not hold the record's code, and is rewritten from it.
int cache_file_state(py::handle file_path, py::handle code, bool first_try) {
    try {
        if (first_try) return try_is_same_code(file_path, code);
        return call_is_same_code(file_path, code) ? 1 : 0;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_UnicodeDecodeError)) return 0;
        throw;
    }
}

bool is_loaded(py::handle module_name) {
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found != nullptr;
}

py::object custom_class(py::handle self, py::handle info) {
    py::object parent_name = pyutil::item(pyutil::attr(pyutil::attr(self, n_parent), n_info), n_cls_name);
    py::object cls_name = pyutil::item(info, n_cls_name);
    py::object prefix = pyutil::global(n_CUSTOM_MODULES_IMPORT_PATH);
    py::object cache_path = pyutil::attr(pyutil::global(n_settings), n_CUSTOM_CACHE_PATH);
    py::object entry = py::reinterpret_borrow<py::object>(g_custom_memo.find(parent_name.ptr(), cls_name.ptr()));
    if (!entry || PyTuple_GET_ITEM(entry.ptr(), kPrefix) != prefix.ptr() ||
        PyTuple_GET_ITEM(entry.ptr(), kCachePath) != cache_path.ptr()) {
        py::object package, file;
        derive_words(parent_name, cls_name, package, file);
        py::object prefix_text = formatted(prefix);
        py::object statement = pyutil::concat({n_from.get(), prefix_text, n_dot.get(), package, n_import.get(), file});
        py::object package_path = join(cache_path, package);
        py::object file_path = join(package_path, pyutil::concat({file, n_dot_py.get()}));
        py::object module_name = pyutil::concat({prefix_text, n_dot.get(), package, n_dot.get(), file});
        entry = py::make_tuple(prefix, cache_path, statement, file, package_path, file_path, module_name);
        g_custom_memo.keep(parent_name.ptr(), cls_name.ptr(), entry);
    }
    py::handle statement = PyTuple_GET_ITEM(entry.ptr(), kStatement);
    py::handle file = PyTuple_GET_ITEM(entry.ptr(), kFile);
    py::handle package_path = PyTuple_GET_ITEM(entry.ptr(), kPackagePath);
    py::handle file_path = PyTuple_GET_ITEM(entry.ptr(), kFilePath);
    py::handle module_name = PyTuple_GET_ITEM(entry.ptr(), kModuleName);
    py::object code;
    try {
        code = pyutil::item(info, n_code);
    } catch (py::error_already_set&) {
        // The package folder comes before the code is read, so a record without code
        // still leaves it made.
        ensure_package_folder(package_path);
        throw;
    }
    if (!PyUnicode_Check(code.ptr())) {
        ensure_package_folder(package_path);
        pyutil::raise_exception(kBadCode, py::make_tuple(cls_name, py::str(Py_TYPE(code.ptr())->tp_name)));
    }
    // The usual case, an unchanged file of a loaded module, costs the file's open and
    // read: that it opens shows the package folder exists. Whenever code is about to be
    // imported or written, the folder and its "__init__.py" are made sure of first.
    int same = cache_file_state(file_path, code, true);
    if (same != 1 || !is_loaded(module_name)) ensure_package_folder(package_path);
    if (same < 0) same = cache_file_state(file_path, code, false);
    if (!same) {
        write_code_file(file_path, file_text(code));
        run_statement(statement);
        reload_for(file, module_name, code);
    } else if (!call_is_same_version(statement, file, cls_name, pyutil::get(info, n_version))) {
        run_statement(statement);
        reload_for(file, module_name, code);
    } else {
        run_statement(statement);
    }
    py::object module = module_of_record_code(file, module_name, package_path, file_path, cls_name, code);
    py::object node_cls = steal(PyObject_GetAttr(module.ptr(), cls_name.ptr()));
    // Only now, on a class built from the record's code, may its version be stamped.
    pyutil::set_attr(node_cls, n_dunder_version, pyutil::get(info, n_version));
    return node_cls;
}

py::object shipped_class(py::handle self, py::handle info) {
    py::object parent_name = pyutil::item(pyutil::attr(pyutil::attr(self, n_parent), n_info), n_cls_name);
    py::object cls_name = pyutil::item(info, n_cls_name);
    py::object prefix = pyutil::global(n_INNER_MODULES_IMPORT_PATH);
    py::object entry = py::reinterpret_borrow<py::object>(g_shipped_memo.find(parent_name.ptr(), cls_name.ptr()));
    if (!entry || PyTuple_GET_ITEM(entry.ptr(), 0) != prefix.ptr()) {
        py::object package, file;
        derive_words(parent_name, cls_name, package, file);
        py::object statement = pyutil::concat({n_from.get(), formatted(prefix), n_dot.get(), package, n_dot.get(), file,
                                               n_import.get(), class_slot(cls_name)});
        entry = py::make_tuple(prefix, statement);
        g_shipped_memo.keep(parent_name.ptr(), cls_name.ptr(), entry);
    }
    run_statement(PyTuple_GET_ITEM(entry.ptr(), 1));
    return namespace_get(cls_name);
}

py::object outer_class(py::handle info) {
    py::object cls_name = pyutil::item(info, n_cls_name);
    py::object entry = py::reinterpret_borrow<py::object>(g_outer_memo.find(n_empty.get(), cls_name.ptr()));
    if (!entry) {
        bool plain = PyUnicode_Check(cls_name.ptr());
        py::object parts;
        if (plain) {
            parts = steal(PyUnicode_Split(cls_name.ptr(), n_dot.get(), -1));
            plain = PyList_GET_SIZE(parts.ptr()) >= 2;
            for (py::handle part : parts) plain = plain && is_plain_name(part);
        }
        if (!plain) pyutil::raise_exception(kBadOuterName, py::make_tuple(cls_name));
        Py_ssize_t last = PyList_GET_SIZE(parts.ptr()) - 1;
        py::object name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parts.ptr(), last));
        py::object module_path = steal(PyUnicode_Join(n_dot.get(), steal(PyList_GetSlice(parts.ptr(), 0, last)).ptr()));
        entry = py::make_tuple(pyutil::concat({n_from.get(), module_path, n_import.get(), name}), name);
        g_outer_memo.keep(n_empty.get(), cls_name.ptr(), entry);
    }
    run_statement(PyTuple_GET_ITEM(entry.ptr(), 0));
    return namespace_get(PyTuple_GET_ITEM(entry.ptr(), 1));
}

py::object generate(py::handle self) {
    py::object info = pyutil::attr(self, n_info);
    if (mtype_is(info, n_NON_CUSTOM) || mtype_is(info, n_CUSTOM)) return builtin_class(info);
    if (mtype_is(info, n_INNER_CUSTOM)) return custom_class(self, info);
    if (mtype_is(info, n_INNER_NON_CUSTOM)) return shipped_class(self, info);
    if (mtype_is(info, n_OUTER)) return outer_class(info);
    pyutil::raise_exception("组件类型错误：%s", pyutil::item(info, n_mtype));
}

// The error as it leaves a Python method _gen_cls: the same exception, its traceback
// headed by an entry for _gen_cls, so the logged text reads as format_exc() would
// render it there (and an error raised here in C++ still gets its "Traceback" header).
py::error_already_set through_gen_cls(py::error_already_set& error) {
    static pyutil::Immortal<> code;
    if (!code) {
        std::string where = "<" + pyutil::module_name() + ">";  // not a file: nothing is read for it
        code.set(steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(where.c_str(), "_gen_cls", 0))));
    }
    PyObject* globals = PyModule_GetDict(pyutil::bound_module().ptr());
    py::object frame = steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), globals, nullptr)));
    error.restore();
    int added = PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    if (added < 0) PyErr_Clear();  // the error stays set, with or without the entry
    return py::error_already_set();
}

py::object gen_cls(const Args& a) {
    try {
        try {
            return generate(a[0]);
        } catch (py::error_already_set&) {
            throw;
        } catch (...) {
            // A C++ failure (MemoryError, ...) is logged like any other.
            pyutil::set_error_from_current_exception();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        // Only Exception and its subclasses are logged; interrupts and exits pass as they are.
        if (!e.matches(PyExc_Exception)) throw;
        py::error_already_set raised = through_gen_cls(e);
        {
            // rlog.error(traceback.format_exc()), in that order, inside the except clause.
            pyutil::Handling handling(raised);
            py::object log_error = pyutil::attr(pyutil::global(n_rlog), n_error);
            py::object text = pyutil::call(pyutil::attr(pyutil::global(n_traceback), n_format_exc), {});
            pyutil::call(log_error, {text});
        }
        throw raised;
    }
}

}  // namespace

void add_generation_members(pyutil::ClassBuilder& cls) {
    cls.method<gen_cls>("_gen_cls", "获取组件对应类", {{"self"}});
}

}  // namespace module
}  // namespace tessaril
