// The module's private namespace for generated import statements. Statements run
// here, never in the module's globals, so a component named like one of those
// globals (Random, Settings, Module, ...) cannot replace it.
#include <cstring>

#include "module_names.hpp"
#include "module_parts.hpp"

namespace tessaril {
namespace module {

namespace {

const pyutil::Name n_builtins("__builtins__"), n_import("__import__"), n_initializing("_initializing");

using pyutil::Immortal;
using pyutil::steal;

Immortal<py::dict> g_namespace;     // the namespace dict, also the module's _import_namespace
Immortal<py::dict> g_statements;    // statement text -> (code, module name or None, name or None)
Immortal<> g_keywords;              // frozenset of the interpreter's keywords
Immortal<> g_builtin_import;        // builtins.__import__ as the interpreter started
Immortal<> g_compile;               // builtins.compile
Immortal<> g_exec;                  // builtins.exec
Immortal<> g_normalize;             // unicodedata.normalize

// Distinct statements are few (one per component); the bound only guards against
// a caller feeding endless distinct texts to is_same_version.
constexpr Py_ssize_t kMaxCachedStatements = 4096;

bool ascii_name_char(char c, bool first) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
}

// Length of the ASCII identifier at p (0 if none).
size_t ascii_name_length(const char* p, const char* end) {
    const char* q = p;
    while (q < end && ascii_name_char(*q, q == p)) ++q;
    return static_cast<size_t>(q - p);
}

bool is_keyword_text(const char* p, size_t n) {
    py::object word = steal(PyUnicode_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
    int r = PySet_Contains(g_keywords.ptr(), word.ptr());
    if (r < 0) throw py::error_already_set();
    // Binding __debug__ is a compile error; leave that to the compiler.
    return r == 1 || (n == 9 && std::memcmp(p, "__debug__", 9) == 0);
}

// "from a.b.c import d" in plain ASCII, exactly as the module builds its statements:
// the module name and the bound name, or false when the text is anything else.
bool parse_from_import(PyObject* text, py::object& module_name, py::object& name) {
    pyutil::make_ready(text);
    if (!PyUnicode_IS_ASCII(text)) return false;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &size);
    if (!s) throw py::error_already_set();
    const char* p = s;
    const char* end = s + size;
    if (size < 5 || std::memcmp(p, "from ", 5) != 0) return false;
    p += 5;
    const char* module_start = p;
    for (;;) {
        size_t n = ascii_name_length(p, end);
        if (n == 0 || is_keyword_text(p, n)) return false;
        p += n;
        if (p < end && *p == '.') {
            ++p;
            continue;
        }
        break;
    }
    const char* module_end = p;
    if (end - p < 8 || std::memcmp(p, " import ", 8) != 0) return false;
    p += 8;
    size_t n = ascii_name_length(p, end);
    if (n == 0 || p + n != end || is_keyword_text(p, n)) return false;
    module_name = steal(PyUnicode_FromStringAndSize(module_start, static_cast<Py_ssize_t>(module_end - module_start)));
    name = steal(PyUnicode_InternFromString(std::string(p, n).c_str()));
    return true;
}

// The cache entry of one statement text, compiling it on first sight as exec would.
// A new reference: running the statement may clear the cache that holds it.
py::tuple statement_entry(PyObject* text) {
    PyObject* entry = PyDict_GetItemWithError(g_statements.ptr(), text);
    if (entry) return py::reinterpret_borrow<py::tuple>(entry);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object code = pyutil::call(g_compile.handle(), {text, py::str("<string>"), py::str("exec"), py::int_(0), py::bool_(true)});
    py::object module_name, name;
    if (!parse_from_import(text, module_name, name)) {
        module_name = py::none();
        name = py::none();
    }
    py::tuple fresh = py::make_tuple(code, module_name, name);
    if (PyDict_GET_SIZE(g_statements.ptr()) >= kMaxCachedStatements) PyDict_Clear(g_statements.ptr());
    if (PyDict_SetItem(g_statements.ptr(), text, fresh.ptr()) < 0) throw py::error_already_set();
    return fresh;
}

// The import system would only rebind `name` here: the module is loaded and fully
// initialised, the import hook is the interpreter's own, and the module has the name.
// Then do just that; anything unusual goes the full way.
bool bind_from_loaded_module(PyObject* module_name, PyObject* name) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* found = PyDict_GetItemWithError(modules, module_name);
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (found == Py_None) return false;
    // Held: reading its attributes may run code that drops it from sys.modules.
    py::object held = py::reinterpret_borrow<py::object>(found);
    PyObject* module = held.ptr();
    PyObject* builtins = PyDict_GetItemWithError(g_namespace.ptr(), n_builtins.get());
    if (!builtins) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (!PyDict_Check(builtins)) return false;
    PyObject* hook = PyDict_GetItemWithError(builtins, n_import.get());
    if (hook != g_builtin_import.ptr()) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // Any error from here on leaves the work to the full way, which will meet it again.
    py::object spec = py::reinterpret_steal<py::object>(PyObject_GetAttr(module, n_spec.get()));
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    if (!spec.is_none()) {
        try {
            py::object initializing = pyutil::attr_or_null(spec, n_initializing);
            if (initializing && pyutil::truthy(initializing)) return false;
        } catch (py::error_already_set&) {
            return false;  // dropping the caught error clears it
        }
    }
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttr(module, name));
    if (!value) {
        PyErr_Clear();
        return false;
    }
    if (PyDict_SetItem(g_namespace.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    return true;
}

}  // namespace

void add_import_namespace(py::module_& m) {
    py::module_ builtins = py::module_::import("builtins");
    py::dict ns;
    ns[n_builtins.get()] = builtins.attr("__dict__");
    g_namespace.set(ns);
    g_statements.set(py::dict());
    g_keywords.set(steal(PyFrozenSet_New(py::module_::import("keyword").attr("kwlist").ptr())));
    g_builtin_import.set(builtins.attr("__import__"));
    g_compile.set(builtins.attr("compile"));
    g_exec.set(builtins.attr("exec"));
    g_normalize.set(py::module_::import("unicodedata").attr("normalize"));
    m.attr("_import_namespace") = ns;
}

py::handle import_namespace() { return g_namespace.handle(); }

void run_statement(py::handle statement) {
    if (!PyUnicode_CheckExact(statement.ptr())) {
        pyutil::call(g_exec.handle(), {statement, g_namespace.handle()});
        return;
    }
    py::tuple entry = statement_entry(statement.ptr());
    PyObject* module_name = PyTuple_GET_ITEM(entry.ptr(), 1);
    PyObject* name = PyTuple_GET_ITEM(entry.ptr(), 2);
    if (module_name != Py_None && bind_from_loaded_module(module_name, name)) return;
    steal(PyEval_EvalCode(PyTuple_GET_ITEM(entry.ptr(), 0), g_namespace.ptr(), g_namespace.ptr()));
}

py::object namespace_get(py::handle name) {
    PyObject* value = PyDict_GetItemWithError(g_namespace.ptr(), name.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* builtins = PyDict_GetItemWithError(g_namespace.ptr(), n_builtins.get());
    if (builtins) {
        if (PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
        if (PyDict_Check(builtins)) {
            value = PyDict_GetItemWithError(builtins, name.ptr());
            if (value) return py::reinterpret_borrow<py::object>(value);
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%S' is not defined", name.ptr());
    throw py::error_already_set();
}

bool is_plain_name(py::handle word) {
    PyObject* w = word.ptr();
    if (!PyUnicode_Check(w)) return false;
    pyutil::make_ready(w);
    if (PyUnicode_IS_ASCII(w)) {
        const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(w));
        size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(w));
        if (n == 0 || ascii_name_length(p, p + n) != n) return false;
    } else if (!PyUnicode_IsIdentifier(w)) {
        return false;
    }
    int r = PySet_Contains(g_keywords.ptr(), w);
    if (r < 0) throw py::error_already_set();
    if (r == 1) return false;
    if (PyUnicode_IS_ASCII(w)) return true;
    // The compiler reads names in NFKC form: a name that changes there would bind
    // or look up something other than what it says.
    py::object normal = pyutil::call(g_normalize.handle(), {py::str("NFKC"), word});
    return pyutil::equal(normal, word);
}

}  // namespace module
}  // namespace tessaril
