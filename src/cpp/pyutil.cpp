/*
 * Bridges C++ bodies and the Python C API: it turns C++ functions into Python functions and
 * classes, and wraps object operations so that a Python error becomes a C++ exception. A call from
 * Python enters through dispatch, which has Binder sort the arguments into an Args, runs the body
 * and turns a thrown exception back into a Python error. bind_module has to run before functions,
 * classes or globals are used, because they read the module and name it stores. Interned names and
 * keyword tuples are built on first use and then kept.
 */
#include "pyutil.hpp"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace pyutil {

// Interns the text on the first call and returns a borrowed pointer from then on; the holder keeps
// the string, so callers must not release it.
PyObject* Name::get() const {
    if (!interned_) interned_.set(steal<py::str>(PyUnicode_InternFromString(text_)));
    return interned_.ptr();
}

namespace detail {

// Everything a function object needs at call time; made once and never freed, as the
// function lives as long as the process (so are the objects it holds).
struct FunctionRecord {
    explicit FunctionRecord(Params p) : params(std::move(p)) {}
    std::string name;
    std::string qualname;
    std::string doc;
    Params params;
    std::vector<py::object> interned_names;
    Body body;
    // Points into name and doc above and is itself pointed to by the function object, so the
    // record must stay at one address.
    PyMethodDef def{};
};

}  // namespace detail

namespace {

using detail::FunctionRecord;

// Error messages name the function as the running interpreter does for a `def`.
const std::string& message_name(const FunctionRecord& rec) {
#if PY_VERSION_HEX >= 0x030A0000
    return rec.qualname;
#else
    return rec.name;
#endif
}

void type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

// Needs at least one name, as n - 2 would wrap around for none. Three names read "'a', 'b', and
// 'c'", and two are joined by "and" without a comma.
void missing_error(const FunctionRecord& rec, const std::vector<const char*>& missing) {
    std::string names;
    size_t n = missing.size();
    if (n == 1) {
        names = quoted(missing[0]);
    } else if (n == 2) {
        names = quoted(missing[0]) + " and " + quoted(missing[1]);
    } else {
        for (size_t i = 0; i + 2 < n; ++i) names += quoted(missing[i]) + ", ";
        names += quoted(missing[n - 2]) + ", and " + quoted(missing[n - 1]);
    }
    type_error(message_name(rec) + "() missing " + std::to_string(n) + " required positional argument" +
               (n == 1 ? "" : "s") + ": " + names);
}

// With 5 parameters and 3 defaults the text says "from 2 to 5 positional arguments"; with one
// required parameter and two values given it says "takes 1 positional argument but 2 were given".
void too_many_error(const FunctionRecord& rec, Py_ssize_t given) {
    size_t count = rec.params.names.size();
    size_t ndefaults = rec.params.defaults.size();
    std::string sig;
    bool plural;
    if (ndefaults) {
        sig = "from " + std::to_string(count - ndefaults) + " to " + std::to_string(count);
        plural = true;
    } else {
        sig = std::to_string(count);
        plural = count != 1;
    }
    type_error(message_name(rec) + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
               std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

// Used while composing an error message, so a failing __str__ or encoding is cleared and shown as
// "?" instead of replacing the error being reported.
std::string str_of(PyObject* obj) {
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(obj));
    const char* utf8 = s ? PyUnicode_AsUTF8(s.ptr()) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

}  // namespace

// Binds a vectorcall to the parameters in the interpreter's order: positionals, then
// keywords (unexpected, duplicated), then surplus positionals, then missing ones.
struct Binder {
    // Stores borrowed pointers in out, where null means not yet given, so out has to start empty.
    // Keyword values follow the positional ones in args, hence args + nargs. On false a Python
    // error is set.
    static bool bind(const FunctionRecord& rec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Args& out) {
        const size_t count = rec.params.names.size();
        const Py_ssize_t npos = nargs < static_cast<Py_ssize_t>(count) ? nargs : static_cast<Py_ssize_t>(count);
        for (Py_ssize_t i = 0; i < npos; ++i) out.values_[i] = args[i];
        if (kwnames && !bind_keywords(rec, args + nargs, kwnames, out)) return false;
        if (nargs > static_cast<Py_ssize_t>(count)) {
            too_many_error(rec, nargs);
            return false;
        }
        return fill_defaults(rec, out);
    }

private:
    // The parameter a keyword names (by identity first, the usual case, then by
    // value), `count` when none; -1 with an error set when comparing failed.
    static Py_ssize_t keyword_index(const FunctionRecord& rec, PyObject* key) {
        const size_t count = rec.params.names.size();
        for (size_t i = 0; i < count; ++i) {
            if (key == rec.interned_names[i].ptr()) return static_cast<Py_ssize_t>(i);
        }
        // Reached when the key is not one of the interned objects, for instance an equal string
        // built at run time.
        for (size_t i = 0; i < count; ++i) {
            int cmp = PyUnicode_Compare(key, rec.interned_names[i].ptr());
            // -1 means both "less than" and "failed", so the error indicator decides.
            if (cmp == -1 && PyErr_Occurred()) return -1;
            if (cmp == 0) return static_cast<Py_ssize_t>(i);
        }
        return static_cast<Py_ssize_t>(count);
    }

    static bool bind_keywords(const FunctionRecord& rec, PyObject* const* values, PyObject* kwnames, Args& out) {
        const Params& p = rec.params;
        const size_t count = p.names.size();
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = values[k];
            Py_ssize_t index = keyword_index(rec, key);
            if (index < 0) return false;
            if (static_cast<size_t>(index) == count) {
                if (!p.var_keywords) {
                    type_error(message_name(rec) + "() got an unexpected keyword argument '" + str_of(key) + "'");
                    return false;
                }
                // The dict is made at the first extra keyword, so keywords_ stays null for calls
                // without one.
                if (!out.keywords_) out.keywords_ = steal(PyDict_New());
                if (PyDict_SetItem(out.keywords_.ptr(), key, value) < 0) return false;
                continue;
            }
            if (out.values_[index]) {
                type_error(message_name(rec) + "() got multiple values for argument '" + p.names[index] + "'");
                return false;
            }
            out.values_[index] = value;
        }
        return true;
    }

    // Missing required parameters are an error naming them all; the rest take their defaults.
    static bool fill_defaults(const FunctionRecord& rec, Args& out) {
        const Params& p = rec.params;
        const size_t count = p.names.size();
        // Defaults line up with the end of the list: 5 parameters with 3 defaults give 2 here, so
        // index 4 takes defaults[2].
        const size_t first_default = count - p.defaults.size();
        std::vector<const char*> missing;
        for (size_t i = 0; i < first_default; ++i) {
            if (!out.values_[i]) missing.push_back(p.names[i]);
        }
        if (!missing.empty()) {
            missing_error(rec, missing);
            return false;
        }
        for (size_t i = first_default; i < count; ++i) {
            // Borrowed from the record, which is not freed. The same default object serves each
            // call, so a body must not modify it.
            if (!out.values_[i]) out.values_[i] = p.defaults[i - first_default].ptr();
        }
        return true;
    }
};

// The border between the interpreter and C++: an exception must not travel into C frames, so it
// becomes a Python error plus a null return. A normal result hands its reference to the caller.
PyObject* detail::dispatch(const FunctionRecord* rec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        Args bound;
        if (!Binder::bind(*rec, args, nargs, kwnames, bound)) return nullptr;
        return rec->body(bound).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

namespace {

// "name(a, b=None, **kw)\n--\n\n" before the docstring gives the function a
// __text_signature__ for inspect, and the interpreter strips it from __doc__.
std::string signature_prefix(const char* name, const Params& params) {
    std::string sig = std::string(name) + "(";
    const size_t first_default = params.names.size() - params.defaults.size();
    for (size_t i = 0; i < params.names.size(); ++i) {
        if (i) sig += ", ";
        sig += params.names[i];
        if (i >= first_default) sig += "=" + py::repr(params.defaults[i - first_default]).cast<std::string>();
    }
    if (params.var_keywords) {
        if (!params.names.empty()) sig += ", ";
        sig += std::string("**") + params.var_keywords;
    }
    return sig + ")\n--\n\n";
}

Immortal<py::module_> g_module;
std::string g_module_name;

}  // namespace

py::object detail::make_function(const char* name, const std::string& qualname, const char* doc, Params params,
                                 Body body, EntryPoint entry, const FunctionRecord** record) {
    // More defaults than names would wrap the unsigned count of required parameters that
    // signature_prefix and Binder compute.
    if (params.names.size() > kMaxParams || params.defaults.size() > params.names.size()) {
        throw std::logic_error("bad parameter list for " + qualname);
    }
    // Made again only when the module is executed anew: the entry point then serves the
    // new record, which must be the same function's.
    if (*record && (*record)->qualname != qualname) throw std::logic_error("one body for two functions: " + qualname);
    // Has to come before the record takes params by move, after which it can no longer be read
    // here.
    std::string full_doc = signature_prefix(name, params) + (doc ? doc : "");
    // Owned until everything that can throw is done; a failure on the way frees the record and
    // leaves *record as it was.
    std::unique_ptr<FunctionRecord> rec(new FunctionRecord(std::move(params)));
    rec->name = name;
    rec->qualname = qualname;
    rec->doc = std::move(full_doc);
    for (const char* n : rec->params.names) {
        rec->interned_names.push_back(steal(PyUnicode_InternFromString(n)));
    }
    rec->body = body;
    rec->def.ml_name = rec->name.c_str();
    // The entry point takes an argument array and keyword names, not PyCFunction's two arguments;
    // the flags below tell the interpreter to call it by its true signature, so the two must
    // change together.
    rec->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry));
    rec->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    rec->def.ml_doc = rec->doc.c_str();
    py::str module(g_module_name);
    py::object fn = steal(PyCFunction_NewEx(&rec->def, g_module.ptr(), module.ptr()));
    *record = rec.release();  // never freed, as the function is not
    return fn;
}

ClassBuilder::ClassBuilder(const char* name, py::tuple bases) : name_(name), bases_(std::move(bases)) {
    // Given explicitly because type() would otherwise take the module name from the Python frame
    // that is running, which during import is not this module's.
    namespace_["__module__"] = py::str(g_module_name);
    namespace_["__qualname__"] = py::str(name_);
}

void ClassBuilder::add_method(const char* name, py::object fn) {
    // A built-in function does not bind when read from an instance; the wrapper adds that, so self
    // arrives as the first argument.
    namespace_[name] = steal(PyInstanceMethod_New(fn.ptr()));
}

void ClassBuilder::add_classmethod(const char* name, py::object fn) {
    namespace_[name] = steal(PyClassMethod_New(fn.ptr()));
}

void ClassBuilder::attr(const char* name, py::object value) { namespace_[name] = std::move(value); }

// type() copies the namespace, so members added to the builder afterwards do not reach the class.
py::object ClassBuilder::build() {
    py::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
    return type_type(py::str(name_), bases_, namespace_);
}

void bind_module(py::module_ module) {
    g_module_name = module.attr("__name__").cast<std::string>();
    g_module.set(std::move(module));
}

py::module_ bound_module() { return g_module.object(); }

const std::string& module_name() { return g_module_name; }

static py::handle module_dict() { return PyModule_GetDict(g_module.ptr()); }

// Looks in the live module dict on each call, so patched globals are seen. A missing name gives a
// null object without an error; builtins are not searched.
py::object global_or_null(const Name& name) {
    PyObject* value = PyDict_GetItemWithError(module_dict().ptr(), name.get());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

py::object global(const Name& name) {
    py::object value = global_or_null(name);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
        throw py::error_already_set();
    }
    return value;
}

py::object attr(py::handle obj, const Name& name) { return steal(PyObject_GetAttr(obj.ptr(), name.get())); }

py::object attr_or_null(py::handle obj, const Name& name) {
    PyObject* value = nullptr;
    // The interpreter's own lookup skips building an AttributeError it would drop at once.
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj.ptr(), name.get(), &value) < 0) throw py::error_already_set();
#else
    if (_PyObject_LookupAttr(obj.ptr(), name.get(), &value) < 0) throw py::error_already_set();
#endif
    return py::reinterpret_steal<py::object>(value);
}

void set_attr(py::handle obj, const Name& name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()) < 0) throw py::error_already_set();
}

// Interned names let a callee made by make_function match its keywords by identity in
// keyword_index.
PyObject* KwNames::get() const {
    if (!tuple_) {
        auto t = steal<py::tuple>(PyTuple_New(static_cast<Py_ssize_t>(names_.size())));
        for (size_t i = 0; i < names_.size(); ++i) {
            // May throw: the half-built tuple goes with t.
            py::object name = steal(PyUnicode_InternFromString(names_[i]));
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), name.release().ptr());
        }
        // Stored only once complete, so a failed attempt is simply repeated by the next call.
        tuple_.set(std::move(t));
    }
    return tuple_.ptr();
}

// Lays out a vectorcall: positionals, then keyword values, with the keyword names in a separate
// tuple. call(f, {}, kw_id, {id}) fills slot 1 with id and passes a positional count of 0 with the
// names ("id",).
py::object call(py::handle fn, std::initializer_list<py::handle> positional, const KwNames& names,
                std::initializer_list<py::handle> keyword_values) {
    if (names.size() != keyword_values.size()) throw std::logic_error("keyword names and values differ in number");
    // One spare slot in front lets the callee prepend `self` without copying.
    std::array<PyObject*, 1 + 2 * kMaxParams> slots{};
    size_t n = 1;
    if (positional.size() + keyword_values.size() > 2 * kMaxParams) throw std::logic_error("too many arguments");
    for (py::handle h : positional) slots[n++] = h.ptr();
    for (py::handle h : keyword_values) slots[n++] = h.ptr();
    PyObject* kwnames = names.size() ? names.get() : nullptr;
#if PY_VERSION_HEX >= 0x03090000
    PyObject* result = PyObject_Vectorcall(fn.ptr(), slots.data() + 1,
                                           positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
#else
    PyObject* result = _PyObject_Vectorcall(fn.ptr(), slots.data() + 1,
                                            positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
#endif
    return steal(result);
}

py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> positional) {
#if PY_VERSION_HEX >= 0x03090000
    if (positional.size() + 1 > 2 * kMaxParams) throw std::logic_error("too many arguments");
    // A spare slot in front, as in call(): the callee may use it.
    std::array<PyObject*, 2 + 2 * kMaxParams> slots{};
    size_t n = 1;
    slots[n++] = obj.ptr();
    for (py::handle h : positional) slots[n++] = h.ptr();
    return steal(
        PyObject_VectorcallMethod(name.get(), slots.data() + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
    return call(attr(obj, name), positional);
#endif
}

py::object item(py::handle mapping, const Name& key) { return steal(PyObject_GetItem(mapping.ptr(), key.get())); }

// Follows dict.get: a missing key is None, not an error. The shortcut is limited to exact dicts
// because a subclass or another mapping may define its own get.
py::object get(py::handle mapping, const Name& key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.get());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return value ? py::reinterpret_borrow<py::object>(value) : py::none();
    }
    static const Name get_name("get");
    return call(attr(mapping, get_name), {py::handle(key.get())});
}

// Identity counts as equality without asking __eq__, as list membership does, whereas eq below
// runs the comparison itself. For one NaN object compared with itself, equal is true and eq is
// false.
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool eq(py::handle a, py::handle b) { return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }

bool contains(py::handle container, py::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void set_item(py::handle mapping, const Name& key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.get(), value.ptr()) < 0) throw py::error_already_set();
}

// Must be called inside a catch block, as throw without an active exception ends the process. The
// handlers go from specific to general: std::exception comes late because the types above it
// derive from it.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
    }
}

py::object text_of(py::handle obj) { return steal(PyObject_Str(obj.ptr())); }

void raise(PyObject* type, const std::string& message) {
    py::str text(message);
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

void raise_exception(const std::string& message) { raise(PyExc_Exception, message); }

// Measures first, then copies into one string of the final size. max_char selects the storage
// width: "ab" plus "é" gives length 3 and 255, so one byte per character. No parts give an empty
// string.
py::str concat(std::initializer_list<py::handle> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (py::handle part : parts) {
        PyObject* s = part.ptr();
        if (!PyUnicode_Check(s)) {
            PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(s)->tp_name);
            throw py::error_already_set();
        }
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) < 0) throw py::error_already_set();
#endif
        length += PyUnicode_GET_LENGTH(s);
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(s);
        if (m > max_char) max_char = m;
    }
    auto result = steal<py::str>(PyUnicode_New(length, max_char));
    PyObject* out = result.ptr();
    Py_ssize_t at = 0;
    for (py::handle part : parts) {
        PyObject* s = part.ptr();
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        // Pure ASCII parts use one byte per character and can be copied raw; otherwise widths may
        // differ between parts and the API converts them.
        if (max_char < 128) {
            std::memcpy(PyUnicode_1BYTE_DATA(out) + at, PyUnicode_1BYTE_DATA(s), static_cast<size_t>(n));
        } else if (PyUnicode_CopyCharacters(out, at, s, 0, n) < 0) {
            throw py::error_already_set();
        }
        at += n;
    }
    return result;
}

// Works as Python's % operator: a tuple supplies one item per placeholder, so a value that could
// itself be a tuple must be wrapped in one.
py::str percent(const char* format, py::handle value) {
    py::str fmt(format);
    return steal<py::str>(PyUnicode_Format(fmt.ptr(), value.ptr()));
}

void raise_exception(const char* format, py::handle value) {
    py::str text = percent(format, value);
    PyErr_SetObject(PyExc_Exception, text.ptr());
    throw py::error_already_set();
}

py::str format_exception(const py::error_already_set& error) {
    // An error raised from C++ has no traceback yet: that is None to the traceback module.
    py::handle trace = error.trace() ? error.trace() : py::none();
    py::object lines = py::module_::import("traceback").attr("format_exception")(error.type(), error.value(), trace);
    return py::str("").attr("join")(lines);
}

// Makes error the exception being handled until the destructor puts the earlier one back, as an
// except block does; sys.exc_info() sees it meanwhile. Nested objects have to be destroyed in
// reverse order of creation.
Handling::Handling(const py::error_already_set& error) {
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    PyObject* value = error.value().ptr();
    PyObject* trace = error.trace().ptr();
    // An except clause attaches the traceback to the exception it catches.
    if (trace && PyException_SetTraceback(value, trace) < 0) PyErr_Clear();
    // PyErr_SetExcInfo takes over the references it is given, so new ones are passed and error
    // keeps its own.
    PyErr_SetExcInfo(new_reference(error.type()), new_reference(value), new_reference(trace));
}

Handling::~Handling() { PyErr_SetExcInfo(type_, value_, trace_); }

py::object from_import(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(mod.ptr(), name));
    if (value) return value;
    // Only a missing attribute becomes an ImportError; other errors, such as one raised by a
    // module's own __getattr__, pass through.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object file = py::getattr(mod, "__file__", py::str("unknown location"));
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%S)", name, module, file.ptr());
    throw py::error_already_set();
}

void make_ready(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
#else
    (void)text;
#endif
}

// May run the object's __bool__ or __len__, so it can execute Python code and throw.
bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace pyutil
