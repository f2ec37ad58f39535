// Tessaril.core.modcls.evaluate: the evaluation node. Loading binds, in order, the
// imports, LIMIT_TYPES, update_score and the class Evaluate.
#include "evaluate_parts.hpp"

using pyutil::from_import;

PYBIND11_MODULE(evaluate, m) {
    // Every import and table is then bound as a module attribute, since the members reach them
    // with pyutil::global by name at run time.
    pyutil::bind_module(m);

    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("datetime") = from_import("datetime", "datetime");
    m.attr("timedelta") = from_import("datetime", "timedelta");
    m.attr("GraphsTB") = from_import("Tessaril.db.models", "GraphsTB");
    // add_declarations looks DATATYPE up as a global while the class is still being assembled, so
    // this loop has to stay ahead of it.
    for (const char* name : {"DATATYPE", "GRAPHTYPE", "STATUS"}) m.attr(name) = from_import("Tessaril.constants", name);
    m.attr("store") = from_import("Tessaril.storage", "store");
    m.attr("ModclsBase") = from_import("Tessaril.core.modcls.base", "ModclsBase");
    m.attr("settings") = from_import("Tessaril.config", "settings");
    m.attr("rlog") = from_import("Tessaril.logger", "rlog");

    m.attr("LIMIT_TYPES") = tessaril::evaluate::make_limit_types();
    m.attr("update_score") = tessaril::evaluate::make_update_score();

    // The base class is read back from the module, so ModclsBase must already be bound; init looks
    // up the same name again for each new node.
    pyutil::ClassBuilder cls("Evaluate", py::make_tuple(m.attr("ModclsBase")));
    tessaril::evaluate::add_declarations(cls);
    tessaril::evaluate::add_node_members(cls);
    tessaril::evaluate::add_run_member(cls);
    tessaril::evaluate::add_predict_member(cls);
    m.attr("Evaluate") = cls.build();
}
