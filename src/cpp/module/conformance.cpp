// Module.check_code: does the node class offer the methods its component family
// (the parent's class name) requires, and may that family have custom code at all.
#include "module_names.hpp"
#include "module_parts.hpp"

namespace tessaril {
namespace module {

namespace {

using pyutil::Args;
using pyutil::Name;

const Name n_TRANSFORMER_MODULES("TRANSFORMER_MODULES"), n_ESTIMATOR_MODULES("ESTIMATOR_MODULES"),
    n_MODULES("MODULES"), n_RUN_CUSTOM_MODULES("RUN_CUSTOM_MODULES"), n_RUN_MODULES("RUN_MODULES"),
    n_ENSEMBLE("ENSEMBLE"), n_POSTPROCESSOR("POSTPROCESSOR"), n_METRICS("METRICS"), n_transform("transform"),
    n_fit_transform("fit_transform"), n_fit("fit"), n_predict("predict"), n_run("run");

// Present when reading it from the class succeeds; an error of the lookup means absent.
// An interrupt, an exit or exhausted memory says nothing about the class, and is not
// swallowed: those propagate.
bool has(py::handle cls, const Name& name) {
    try {
        return static_cast<bool>(pyutil::attr_or_null(cls, name));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        return false;
    }
}

bool member_of(py::handle value, const Name& table) { return pyutil::contains(pyutil::global(table), value); }

// value == MODULES.<name>, by the interpreter's == (no identity shortcut, as `==` has none).
bool equals_family(py::handle value, const Name& name) {
    return pyutil::eq(value, pyutil::attr(pyutil::global(n_MODULES), name));
}

// The message names the component's own class, read only when the check fails.
[[noreturn]] void refuse(py::handle self, const char* text) {
    py::object own = pyutil::item(pyutil::attr(self, n_info), n_cls_name);
    py::object head = pyutil::text_of(own);
    py::str message = pyutil::concat({head, py::str(text)});
    PyErr_SetObject(PyExc_Exception, message.ptr());
    throw py::error_already_set();
}

py::object check_code(const Args& a) {
    py::handle self = a[0];
    py::object parent_cls_name = pyutil::item(pyutil::attr(pyutil::attr(self, n_parent), n_info), n_cls_name);
    py::object cls = pyutil::attr(self, n_cls);
    bool ok = false;
    const char* message = "";
    if (member_of(parent_cls_name, n_TRANSFORMER_MODULES)) {
        ok = has(cls, n_transform) && (has(cls, n_fit_transform) || has(cls, n_fit));
        message = "代码中必须存在transform方法,并且fit_transform和fit方法至少存在一个";
    } else if (member_of(parent_cls_name, n_ESTIMATOR_MODULES)) {
        ok = has(cls, n_fit) && has(cls, n_predict);
        message = "代码中必须存在fit和predict方法,";
    } else if (equals_family(parent_cls_name, n_ENSEMBLE)) {
        ok = has(cls, n_predict);
        message = "代码中必须存在predict方法,";
    } else if (equals_family(parent_cls_name, n_POSTPROCESSOR)) {
        ok = has(cls, n_transform);
        message = "代码中必须存在transform方法,";
    } else if (equals_family(parent_cls_name, n_METRICS)) {
        return py::bool_(true);
    } else if (member_of(parent_cls_name, n_RUN_CUSTOM_MODULES)) {
        ok = has(cls, n_run) && has(cls, n_predict);
        message = "代码中必须存在run和predict方法,";
    } else if (member_of(parent_cls_name, n_RUN_MODULES)) {
        ok = has(cls, n_run);
        message = "代码中必须存在run方法,";
    } else {
        pyutil::raise_exception(std::string("此类型不可以自定义组件"));
    }
    if (!ok) refuse(self, message);
    return py::bool_(true);
}

}  // namespace

void add_conformance_members(pyutil::ClassBuilder& cls) {
    cls.method<check_code>("check_code", "检查代码格式的合理性", {{"self"}});
}

}  // namespace module
}  // namespace tessaril
