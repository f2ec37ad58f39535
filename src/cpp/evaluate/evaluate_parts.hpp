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
// column prefixed with its graph's name. `graphs` is a list; `frames` a list (subclasses
// allowed) of the same length.
py::object merge_backtests(py::handle graphs, py::handle frames);

// The shared idioms, by their short names.
using pyutil::contains;
using pyutil::is_instance;
using pyutil::set_item;
using pyutil::steal;
using pyutil::text_of;

}  // namespace evaluate
}  // namespace tessaril
