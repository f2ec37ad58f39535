// Python-object idioms shared by the compiled modules: plain classes made of C++
// functions, the interpreter's argument binding and messages, raising the base
// Exception, traceback text, and reading names from a module's globals at call time.
//
// Ownership, one spelling each, in this layer and the extensions:
// - A function that makes or looks up an object returns py::object, a new reference;
//   on failure it throws, never returns null. A raw new reference from the C API
//   becomes one through steal(), which throws the pending error for null. Only where
//   null is an answer rather than a failure (the caller clears or tests the error at
//   once) is it taken by py::reinterpret_steal and checked on the next line.
// - A reference borrowed from a container or an owner that outlives the call is
//   returned as py::handle, and is held (py::reinterpret_borrow) before any code runs
//   that could drop it from there: Python code, a call, a dict or cache update.
// - Counts change only through those owners: no Py_INCREF or Py_DECREF outside this
//   layer. A C API function that steals a reference is given new_reference(h), or
//   obj.release() of an owner that is done with it.
// - An object that lives as long as the module (a cache, a saved builtin, the module
//   itself) is held in an Immortal, which is never released: see the class for why.
//   A py::object in a global or static would be released by its destructor at exit.
// - An interned name is a Name, made once and kept for the process's life, as the
//   functions that use it are; a Name is not copyable, so each has one home: a file
//   of its own or the extension's names header. KwNames is the same for a call's
//   keyword names.
// - One way to raise: set the Python error (a helper below or the C API) and throw
//   py::error_already_set. A C++ exception that escapes a body anyway becomes a
//   Python error in one place, set_error_from_current_exception (std::bad_alloc is
//   MemoryError).
// - A function made here gets an entry point of its own, instantiated from its body
//   (make_function<body>): there are as many as the code has bodies, with no table to
//   outgrow.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace pyutil {

// A strong reference held for the rest of the process and deliberately never released.
// Module-level objects outlive every call into the module, and releasing them at exit
// would be wrong whichever way it came: a static destructor runs after the interpreter
// has finalised (the object may already be freed, and the GIL is not held), and the
// interpreter's own teardown order between modules is not ours to rely on. So the
// holder is trivially destructible and nothing runs for it at exit; the process's end
// reclaims the memory. Set under the GIL, once at module initialisation or on first
// use; setting it again (a module executed anew) keeps the former object alive too,
// since functions made before may still hold it borrowed.
template <typename T = py::object>
class Immortal {
public:
    constexpr Immortal() = default;
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    void set(T value) { ptr_ = value.release().ptr(); }
    explicit operator bool() const { return ptr_ != nullptr; }
    // Borrowed from the holder, which keeps it for ever: no count is needed to use it.
    PyObject* ptr() const { return ptr_; }
    py::handle handle() const { return ptr_; }
    // The object as its type, a new reference.
    T object() const { return py::reinterpret_borrow<T>(ptr_); }

private:
    PyObject* ptr_ = nullptr;
};
static_assert(std::is_trivially_destructible<Immortal<>>::value, "an Immortal must have nothing to do at exit");

// A new reference from the C API as an object; a null one raises the pending error.
template <typename T = py::object>
T steal(PyObject* obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<T>(obj);
}

// A new reference to h for a C API function that steals one (PyTuple_SET_ITEM,
// PyException_SetContext, PyErr_Restore); null stays null.
inline PyObject* new_reference(py::handle h) { return py::reinterpret_borrow<py::object>(h).release().ptr(); }

// An interned name, made once; attribute and global lookups with it skip building a str.
class Name {
public:
    explicit Name(const char* text) : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    // The interned str, borrowed from the Name (which keeps it for the process's life).
    PyObject* get() const;
    const char* c_str() const { return text_; }

private:
    const char* text_;
    mutable Immortal<py::str> interned_;
};

// Parameters as a Python `def` declares them: positional-or-keyword names, defaults
// for the trailing ones, and optionally a `**name` parameter for surplus keywords.
struct Params {
    Params(std::initializer_list<const char*> names_, std::vector<py::object> defaults_ = {},
           const char* var_keywords_ = nullptr)
        : names(names_), defaults(std::move(defaults_)), var_keywords(var_keywords_) {}
    std::vector<const char*> names;
    std::vector<py::object> defaults;
    const char* var_keywords;
};

constexpr size_t kMaxParams = 8;

// The arguments of one call, bound to the parameters. Values are borrowed from the
// call or from the defaults and live as long as the call.
struct Args {
    py::handle operator[](size_t i) const { return values_[i]; }
    // Surplus keywords, for a function with a `**name` parameter (a new dict).
    py::dict keywords() const { return keywords_ ? py::reinterpret_borrow<py::dict>(keywords_) : py::dict(); }

    std::array<PyObject*, kMaxParams> values_{};
    py::object keywords_;  // null until a surplus keyword comes
};

using Body = py::object (*)(const Args&);

namespace detail {

struct FunctionRecord;
using EntryPoint = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* dispatch(const FunctionRecord* rec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The entry point of the function whose body is B, which knows its record: the
// function object's `self` can then be the module, as for any extension function,
// and its name, qualname and repr are the function's own.
template <Body B>
struct Entry {
    static inline const FunctionRecord* record = nullptr;
    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return dispatch(record, args, nargs, kwnames);
    }
};

py::object make_function(const char* name, const std::string& qualname, const char* doc, Params params, Body body,
                         EntryPoint entry, const FunctionRecord** record);

}  // namespace detail

// A function object with the given name, docstring (nullptr for none) and parameters,
// whose body is C++. Argument errors carry the interpreter's own messages; `qualname`
// is what they name (for a method, "Class.method"). A body makes one function.
template <Body B>
py::object make_function(const char* name, const std::string& qualname, const char* doc, Params params) {
    return detail::make_function(name, qualname, doc, std::move(params), B, &detail::Entry<B>::call,
                                 &detail::Entry<B>::record);
}

// Builds a plain Python class with `type(name, bases, namespace)`, members in the
// order they are added.
class ClassBuilder {
public:
    ClassBuilder(const char* name, py::tuple bases);
    template <Body B>
    void method(const char* name, const char* doc, Params params) {
        add_method(name, make_function<B>(name, name_ + "." + name, doc, std::move(params)));
    }
    template <Body B>
    void classmethod(const char* name, const char* doc, Params params) {
        add_classmethod(name, make_function<B>(name, name_ + "." + name, doc, std::move(params)));
    }
    void attr(const char* name, py::object value);
    py::object build();

private:
    void add_method(const char* name, py::object fn);
    void add_classmethod(const char* name, py::object fn);
    std::string name_;
    py::tuple bases_;
    py::dict namespace_;
};

// The module whose globals `global` reads; set once when the extension initialises.
void bind_module(py::module_ module);
py::module_ bound_module();
const std::string& module_name();

// A global of the bound module, read now (a patched name is seen at once). A missing
// one raises NameError as the interpreter would.
py::object global(const Name& name);
// The global if it is present, else a null object.
py::object global_or_null(const Name& name);

// obj.name, raising as the interpreter does.
py::object attr(py::handle obj, const Name& name);
// obj.name, or a null object when reading it raises AttributeError.
py::object attr_or_null(py::handle obj, const Name& name);
void set_attr(py::handle obj, const Name& name, py::handle value);

// The keyword names of one call site, made once.
class KwNames {
public:
    KwNames(std::initializer_list<const char*> names) : names_(names) {}
    KwNames(const KwNames&) = delete;
    KwNames& operator=(const KwNames&) = delete;
    // The tuple of names, borrowed from the KwNames as Name::get is.
    PyObject* get() const;
    size_t size() const { return names_.size(); }

private:
    std::vector<const char*> names_;
    mutable Immortal<py::tuple> tuple_;
};

// fn(*positional, **dict(zip(names, keyword_values))) through the vectorcall protocol.
py::object call(py::handle fn, std::initializer_list<py::handle> positional, const KwNames& names = KwNames{},
                std::initializer_list<py::handle> keyword_values = {});

// obj.name(*positional), without making a bound method where the interpreter allows.
py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> positional = {});

// mapping[key], raising what the mapping raises (KeyError for a dict).
py::object item(py::handle mapping, const Name& key);
// mapping.get(key): None when absent.
py::object get(py::handle mapping, const Name& key);
// a == b as `in` and dict lookups test it: identity first, then ==.
bool equal(py::handle a, py::handle b);
// a == b as an `if` tests it: the comparison's result by its truth, no identity shortcut.
bool eq(py::handle a, py::handle b);
// value in container, by the container's own test.
bool contains(py::handle container, py::handle value);
inline bool contains(py::handle container, const Name& key) { return contains(container, py::handle(key.get())); }
// isinstance(obj, cls).
bool is_instance(py::handle obj, py::handle cls);
// mapping[key] = value.
void set_item(py::handle mapping, const Name& key, py::handle value);

// Inside a catch block: the C++ exception being handled becomes the pending Python
// error. A Python error stays itself, std::bad_alloc is MemoryError, pybind11's
// exceptions their Python class, anything else RuntimeError.
void set_error_from_current_exception() noexcept;

// str(obj), as the interpreter's str() gives it.
py::object text_of(py::handle obj);

// Raise the interpreter's base Exception with one argument, the message.
[[noreturn]] void raise_exception(const std::string& message);
// Raise Exception(format % value), with Python's % formatting.
[[noreturn]] void raise_exception(const char* format, py::handle value);
// Raise an exception of the given class with one text argument.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The concatenation of str objects, in one allocation.
py::str concat(std::initializer_list<py::handle> parts);

// format % value, as Python's str % operator.
py::str percent(const char* format, py::handle value);

// The traceback text of a caught Python error, as traceback.format_exc() renders it
// inside the matching except clause.
py::str format_exception(const py::error_already_set& error);

// While alive, `error` is the exception being handled, as inside its except clause:
// sys.exc_info() and traceback.format_exc() see it, and an error raised meanwhile
// gets it as its __context__. What was being handled before comes back at the end.
class Handling {
public:
    explicit Handling(const py::error_already_set& error);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// `from module import name`: the module's attribute, or the interpreter's ImportError.
py::object from_import(const char* module, const char* name);

// Makes a str's data readable; only strings made by the legacy API before 3.12 need it.
void make_ready(PyObject* text);

// Truth of an object by the interpreter's test; raises what __bool__ raises.
bool truthy(py::handle obj);

}  // namespace pyutil
