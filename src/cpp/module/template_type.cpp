// get_template_type: a component's INPUT, OUTPUT and TEMPLATE, each taken from the
// component or, where it declares None, from its parent or grandparent.
#include "module_names.hpp"
#include "module_parts.hpp"

namespace tessaril {
namespace module {

namespace {

using pyutil::Args;
using pyutil::Name;

// The first level (handle, parent, grandparent) whose value is not None, or a null
// object. A missing level declares nothing, so a chain shorter than three still answers.
py::object declared(py::handle module, const Name& name) {
    py::object level = py::reinterpret_borrow<py::object>(module);
    for (int depth = 0; depth < 3; ++depth) {
        if (depth) {
            level = pyutil::attr(level, n_parent);
            if (level.is_none()) break;
        }
        py::object value = pyutil::attr(level, name);
        if (!value.is_none()) return value;
    }
    return py::object();
}

py::object get_template_type(const Args& a) {
    py::handle mod_id = a[0], type = a[1];
    py::object module = pyutil::call(pyutil::global(n_Module), {mod_id});
    py::dict templates;
    for (const Name* t : {&n_INPUT, &n_OUTPUT, &n_TEMPLATE}) {
        py::object value = declared(module, *t);
        if (!value) return py::none();
        templates[py::handle(t->get())] = value;
    }
    if (pyutil::truthy(type)) {
        return pyutil::steal(PyObject_GetItem(templates.ptr(), type.ptr()));
    }
    return templates;
}

}  // namespace

void add_template_function(py::module_& m) {
    m.attr("get_template_type") = pyutil::make_function<get_template_type>(
        "get_template_type", "get_template_type", "通过mod_id获取INPUT,OUTPUT,TEMPLATE", {{"mod_id", "_type"}, {py::none()}});
}

}  // namespace module
}  // namespace tessaril
