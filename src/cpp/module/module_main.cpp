// Tessaril.core.module: the component catalogue. Loading binds, in order, the imports,
// the three constants, the code-file functions, the class Module and get_template_type.
#include "module_parts.hpp"

using pyutil::from_import;

PYBIND11_MODULE(module, m) {
    // Must come first: function and class building below take the module object and its name from
    // what this call stores.
    pyutil::bind_module(m);

    m.attr("os") = py::module_::import("os");
    m.attr("pprint") = py::module_::import("pprint");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("random") = py::module_::import("random");
    m.attr("DefaultDict") = from_import("typing", "DefaultDict");
    // These become module globals, which members such as get_module_info look up by name at each
    // call, so a global that is rebound later is honoured.
    for (const char* name : {"ModulesTB", "OnlineGraphsModulesTB", "AlgoModTypeTB"}) {
        m.attr(name) = from_import("Tessaril.db.models", name);
    }
    for (const char* name : {"MTYPE", "MODULES_ID", "TRANSFORMER_MODULES", "ESTIMATOR_MODULES", "MODULES",
                             "RUN_CUSTOM_MODULES", "RUN_MODULES"}) {
        m.attr(name) = from_import("Tessaril.constants", name);
    }
    m.attr("rlog") = from_import("Tessaril.logger", "rlog");
    m.attr("settings") = from_import("Tessaril.config", "settings");
    m.attr("tid") = from_import("Tessaril.utils.str_handle", "tid");
    m.attr("reload") = from_import("importlib", "reload");

    m.attr("CUSTOM_MODULES_IMPORT_PATH") = py::str("custom");
    m.attr("INNER_MODULES_PATH") = py::str("Tessaril/core/modules/");
    m.attr("INNER_MODULES_IMPORT_PATH") = py::str("Tessaril.core.modules");
    tessaril::module::add_import_namespace(m);

    tessaril::module::add_code_file_functions(m);

    // The builder only gathers members; the class comes into being in build(), so the add_ calls
    // for it have to precede that.
    pyutil::ClassBuilder cls("Module", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    tessaril::module::add_handle_members(cls);
    tessaril::module::add_factory_members(cls);
    tessaril::module::add_conformance_members(cls);
    tessaril::module::add_generation_members(cls);
    m.attr("Module") = cls.build();

    // get_template_type finds Module through the globals when it is called, so it follows a
    // replaced class.
    tessaril::module::add_template_function(m);
}
