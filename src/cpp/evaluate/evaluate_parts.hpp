// The pieces of Tessaril.core.modcls.evaluate, one file each; evaluate_main.cpp puts
// them together in the order the module defines them.
#pragma once

#include "../pyutil.hpp"

namespace tessaril {
namespace evaluate {

// evaluation_node.cpp: the curtailment table, and the members of Evaluate other than run.
py::dict make_limit_types();
void add_declarations(pyutil::ClassBuilder& cls);  // INPUT, OUTPUT, TEMPLATE, params_rules
void add_node_members(pyutil::ClassBuilder& cls);  // __init__, get_graph_ids
void add_predict_member(pyutil::ClassBuilder& cls);

// evaluation_run.cpp: Evaluate.run.
void add_run_member(pyutil::ClassBuilder& cls);

// score_writeback.cpp: the module function update_score.
py::object make_update_score();

// backtest_merge.cpp: the back-test frames of several graphs side by side, each
// column prefixed with its graph's name. `graphs` and `frames` are lists of equal length.
py::object merge_backtests(py::handle graphs, py::handle frames);

// Small idioms the files share.
inline void set_item(py::handle mapping, const pyutil::Name& key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.get(), value.ptr()) < 0) throw py::error_already_set();
}

inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `key in container`, by the container's own test.
inline bool contains(py::handle container, const pyutil::Name& key) {
    int r = PySequence_Contains(container.ptr(), key.get());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline py::object steal(PyObject* obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

}  // namespace evaluate
}  // namespace tessaril
