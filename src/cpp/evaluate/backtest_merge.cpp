// The back-test frames of several graphs side by side. Each frame's columns get its
// graph's name as prefix ("day_flag" excepted); frames are then merged one after the
// other, on (dtime, day_flag) when both sides carry "day_flag", else on their indexes,
// both as outer joins.
//
// Merging the growing frame once per graph costs time quadratic in the number of
// graphs. When the inputs are such that every one of those merges is an index join
// without suffixes or duplicate keys, the same frame is assembled in one step: the
// indexes are joined exactly as the merges would join them, every frame is aligned
// to the result once, and the frames are put side by side in one concat.
#include <cstring>
#include <optional>
#include <vector>

#include "evaluate_names.hpp"
#include "evaluate_parts.hpp"

namespace tessaril {
namespace evaluate {

namespace {

using pyutil::Name;

const Name n_columns("columns"), n_name("name"), n_day_flag("day_flag"), n_dtime("dtime"), n_rename("rename"),
    n_empty("empty"), n_reset_index("reset_index"), n_merge("merge"), n_set_index("set_index"), n_concat("concat"),
    n_Index("Index"), n_DatetimeIndex("DatetimeIndex"), n_TimedeltaIndex("TimedeltaIndex"),
    n_RangeIndex("RangeIndex"), n_index("index"), n_attrs("attrs"), n_flags("flags"),
    n_allows_duplicate_labels("allows_duplicate_labels"), n_dtype("dtype"), n_kind("kind"), n_is_unique("is_unique"),
    n_is_monotonic_increasing("is_monotonic_increasing"), n_equals("equals"), n_freq("freq"), n_join("join"),
    n_set_axis("set_axis"), n_reindex("reindex"), n_underscore("_"), n_outer("outer"), n_module("__module__"),
    n_numeric_module("pandas.core.indexes.numeric");
const pyutil::KwNames kw_columns{"columns"}, kw_on{"left_on", "right_on", "how"},
    kw_on_index{"left_index", "right_index", "how"}, kw_how{"how"}, kw_axis{"axis"},
    kw_reindex{"index", "fill_value"}, kw_concat{"axis", "sort"};

// One graph's frame and how its columns are renamed.
struct Plan {
    py::object graph;
    py::object frame;
    py::dict mapping;   // column -> graph name + "_" + column, for every column but "day_flag"
    py::list labels;    // the frame's column labels after renaming, in order
    bool day_flag = false;
};

Plan plan_for(py::handle graph, py::handle frame) {
    Plan plan;
    plan.graph = py::reinterpret_borrow<py::object>(graph);
    plan.frame = py::reinterpret_borrow<py::object>(frame);
    py::object prefix;
    for (py::handle c : pyutil::attr(frame, n_columns)) {
        if (pyutil::truthy(steal(PyObject_RichCompare(c.ptr(), n_day_flag.get(), Py_NE)))) {
            if (!prefix) {
                py::object name = pyutil::item(pyutil::attr(graph, n_info), n_name);
                prefix = steal(PyNumber_Add(name.ptr(), n_underscore.get()));
            }
            py::object label = steal(PyNumber_Add(prefix.ptr(), c.ptr()));
            if (PyDict_SetItem(plan.mapping.ptr(), c.ptr(), label.ptr()) < 0) throw py::error_already_set();
            plan.labels.append(label);
        } else {
            plan.labels.append(c);
            plan.day_flag = true;
        }
    }
    return plan;
}

py::list day_flag_keys() {
    py::list keys;
    keys.append(py::handle(n_dtime.get()));
    keys.append(py::handle(n_day_flag.get()));
    return keys;
}

// The merges one after the other. `failure`, if set, is the error that renaming the
// frame after the last plan raised: it is raised once those plans have been merged.
py::object merge_iterated(py::handle pd, const std::vector<Plan>& plans, std::optional<py::error_already_set> failure) {
    py::object all_evaluate = pyutil::call(pyutil::attr(pd, n_DataFrame), {});
    for (const Plan& plan : plans) {
        py::object df = pyutil::call(pyutil::attr(plan.frame, n_rename), {}, kw_columns, {plan.mapping});
        if (pyutil::truthy(pyutil::attr(all_evaluate, n_empty))) {
            all_evaluate = df;
            continue;
        }
        if (contains(pyutil::attr(all_evaluate, n_columns), n_day_flag) && contains(pyutil::attr(df, n_columns), n_day_flag)) {
            all_evaluate = pyutil::call(pyutil::attr(all_evaluate, n_reset_index), {});
            df = pyutil::call(pyutil::attr(df, n_reset_index), {});
            if (!contains(pyutil::attr(all_evaluate, n_columns), n_dtime) || !contains(pyutil::attr(df, n_columns), n_dtime)) {
                pyutil::raise_exception("(%s)评估结果的索引列的名称不是dtime", pyutil::item(pyutil::attr(plan.graph, n_info), n_name));
            }
            all_evaluate = pyutil::call(pyutil::attr(all_evaluate, n_merge), {df}, kw_on,
                                        {day_flag_keys(), day_flag_keys(), py::handle(n_outer.get())});
            all_evaluate = pyutil::call(pyutil::attr(all_evaluate, n_set_index), {py::handle(n_dtime.get())});
        } else {
            all_evaluate = pyutil::call(pyutil::attr(all_evaluate, n_merge), {df}, kw_on_index,
                                        {py::bool_(true), py::bool_(true), py::handle(n_outer.get())});
        }
    }
    if (failure) throw *failure;
    return all_evaluate;
}

bool is_type(py::handle obj, py::handle type) { return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == type.ptr(); }

// How the frames' indexes allow the one-step road.
enum class IndexKind { Unsupported, Range, Sorted };

// Before pandas 2.0 a numeric index is one of these classes of pandas' own, not a
// plain Index; they join exactly as a plain Index of their dtype does. Recognised by
// where pandas defines them: reading them from pandas' namespace warns in 1.5.
bool is_numeric_index_class(py::handle index) {
    PyTypeObject* type = Py_TYPE(index.ptr());
    py::object module = pyutil::attr_or_null(py::handle(reinterpret_cast<PyObject*>(type)), n_module);
    if (!module || !pyutil::equal(module, py::handle(n_numeric_module.get()))) return false;
    const char* name = type->tp_name;
    const char* dot = std::strrchr(name, '.');
    if (dot) name = dot + 1;
    for (const char* known : {"Int64Index", "UInt64Index", "Float64Index", "NumericIndex"}) {
        if (std::strcmp(name, known) == 0) return true;
    }
    return false;
}

// Index classes whose outer joins of unique, increasing indexes give the sorted union
// whatever the merge's sort flag: time indexes and plain numeric ones. A RangeIndex
// joins that way only with an equal RangeIndex.
IndexKind index_kind(py::handle pd, py::handle index) {
    if (is_type(index, pyutil::attr(pd, n_DatetimeIndex)) || is_type(index, pyutil::attr(pd, n_TimedeltaIndex))) {
        return IndexKind::Sorted;
    }
    if (is_type(index, pyutil::attr(pd, n_RangeIndex))) return IndexKind::Range;
    if (is_type(index, pyutil::attr(pd, n_Index)) || is_numeric_index_class(index)) {
        py::object kind = pyutil::attr(pyutil::attr(index, n_dtype), n_kind);
        for (const char* k : {"i", "u", "f"}) {
            if (pyutil::equal(kind, py::str(k))) return IndexKind::Sorted;
        }
    }
    return IndexKind::Unsupported;
}

bool same(py::handle a, py::handle b) {
    if (!a || !b) return !a && !b;
    return pyutil::equal(a, b);
}

// The column labels of the merged frame, or a null object when the frames' labels rule
// the one step out: any "day_flag", a frame without columns (the merges would drop it),
// labels that are not plain str, colliding labels (the merges would add suffixes).
py::object one_step_columns(py::handle pd, const std::vector<Plan>& plans) {
    py::object data_frame = pyutil::attr(pd, n_DataFrame);
    py::list all_labels;
    py::set seen;
    for (const Plan& plan : plans) {
        if (!is_type(plan.frame, data_frame) || plan.day_flag || plan.labels.size() == 0) return py::object();
        for (py::handle label : plan.labels) {
            if (!PyUnicode_CheckExact(label.ptr()) || pyutil::equal(label, py::handle(n_day_flag.get()))) {
                return py::object();
            }
            if (PySet_Add(seen.ptr(), label.ptr()) < 0) throw py::error_already_set();
            all_labels.append(label);
        }
    }
    if (seen.size() != all_labels.size()) return py::object();
    return pyutil::call(pyutil::attr(pd, n_Index), {all_labels});
}

// The frames' indexes when they allow the one step: frames with rows, without metadata
// or flags that merges and concat carry differently, columns typed as the merged ones
// will be, and unique, increasing indexes of one supported class and type.
struct OneStepIndexes {
    std::vector<py::object> indexes;
    IndexKind kind = IndexKind::Unsupported;
    bool all_equal = true;  // equal values, names and frequencies
};

bool one_step_indexes(py::handle pd, const std::vector<Plan>& plans, py::handle columns, OneStepIndexes& out) {
    py::object columns_dtype = pyutil::attr(columns, n_dtype);
    for (const Plan& plan : plans) {
        py::handle frame = plan.frame;
        if (PyObject_Size(frame.ptr()) <= 0) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        if (pyutil::truthy(pyutil::attr(frame, n_attrs))) return false;
        if (!pyutil::truthy(pyutil::attr(pyutil::attr(frame, n_flags), n_allows_duplicate_labels))) return false;
        py::object frame_columns = pyutil::attr(frame, n_columns);
        if (!pyutil::attr(frame_columns, n_name).is_none()) return false;
        // Renaming keeps the columns' type, so the new labels must come out as Index() would make them.
        if (!pyutil::equal(pyutil::attr(frame_columns, n_dtype), columns_dtype)) return false;

        py::object index = pyutil::attr(frame, n_index);
        IndexKind kind = index_kind(pd, index);
        if (kind == IndexKind::Unsupported) return false;
        if (out.indexes.empty()) {
            out.kind = kind;
        } else {
            py::handle index0 = out.indexes[0];
            if (Py_TYPE(index.ptr()) != Py_TYPE(index0.ptr()) ||
                !pyutil::equal(pyutil::attr(index, n_dtype), pyutil::attr(index0, n_dtype))) {
                return false;
            }
        }
        if (!pyutil::truthy(pyutil::attr(index, n_is_monotonic_increasing)) ||
            !pyutil::truthy(pyutil::attr(index, n_is_unique))) {
            return false;
        }
        if (!out.indexes.empty() && out.all_equal) {
            py::handle index0 = out.indexes[0];
            out.all_equal = pyutil::truthy(pyutil::call(pyutil::attr(index, n_equals), {index0})) &&
                            same(pyutil::attr(index, n_name), pyutil::attr(index0, n_name)) &&
                            same(pyutil::attr_or_null(index, n_freq), pyutil::attr_or_null(index0, n_freq));
        }
        out.indexes.push_back(std::move(index));
    }
    return true;
}

// Equal indexes: every merge keeps the first frame's index as it is, when joining it
// with an equal one gives that very index back. The frames on it, or an empty list.
py::list aligned_on_first_index(const std::vector<Plan>& plans, const OneStepIndexes& found) {
    py::list aligned;
    const std::vector<py::object>& indexes = found.indexes;
    py::object probe = pyutil::call(pyutil::attr(indexes[0], n_join), {indexes[1]}, kw_how, {py::handle(n_outer.get())});
    if (!probe.is(indexes[0])) return aligned;
    for (size_t i = 0; i < plans.size(); ++i) {
        if (indexes[i].is(indexes[0])) {
            aligned.append(plans[i].frame);
        } else {
            aligned.append(pyutil::call(pyutil::attr(plans[i].frame, n_set_axis), {indexes[0]}, kw_axis, {py::int_(0)}));
        }
    }
    return aligned;
}

// Sorted indexes: the outer joins one after the other give their sorted union, and
// every frame is reindexed to it once.
py::list aligned_on_joined_index(const std::vector<Plan>& plans, const OneStepIndexes& found) {
    const std::vector<py::object>& indexes = found.indexes;
    py::object joined = indexes[0];
    for (size_t i = 1; i < indexes.size(); ++i) {
        joined = pyutil::call(pyutil::attr(joined, n_join), {indexes[i]}, kw_how, {py::handle(n_outer.get())});
    }
    py::list aligned;
    for (size_t i = 0; i < plans.size(); ++i) {
        py::object frame = plans[i].frame;
        if (indexes[i].is(joined)) {
            aligned.append(frame);
            continue;
        }
        // The merges fill missing rows with each column's own missing value, as a
        // reindex without fill value does.
        if (!pyutil::truthy(pyutil::call(pyutil::attr(indexes[i], n_equals), {joined}))) {
            frame = pyutil::call(pyutil::attr(frame, n_reindex), {}, kw_reindex, {joined, py::none()});
        }
        aligned.append(pyutil::call(pyutil::attr(frame, n_set_axis), {joined}, kw_axis, {py::int_(0)}));
    }
    return aligned;
}

// The merged frame in one step, or a null object when the inputs are not provably
// merged the same way by it (see the steps above: labels, frames and indexes; a
// duplicate index value would make a many-to-many join).
py::object merge_one_step(py::handle pd, const std::vector<Plan>& plans) {
    py::object columns = one_step_columns(pd, plans);
    if (!columns) return py::object();
    OneStepIndexes found;
    if (!one_step_indexes(pd, plans, columns, found)) return py::object();
    py::list aligned;
    if (found.all_equal) aligned = aligned_on_first_index(plans, found);
    if (aligned.size() == 0) {
        if (found.kind != IndexKind::Sorted) return py::object();
        aligned = aligned_on_joined_index(plans, found);
    }
    py::object result = pyutil::call(pyutil::attr(pd, n_concat), {aligned}, kw_concat, {py::int_(1), py::bool_(false)});
    pyutil::set_attr(result, n_columns, columns);
    return result;
}

}  // namespace

py::object merge_backtests(py::handle graphs, py::handle frames) {
    py::object pd = pyutil::global(n_pd);
    // `graphs` is run's own list, but the algorithm received it and kept it may change
    // it whenever user code runs (reading a frame, a name, a column): its size is read
    // again before each graph, as iterating over it would. The frames are read by
    // subscript, as a list subclass may serve other items than the ones it stores.
    Py_ssize_t n = PyList_GET_SIZE(graphs.ptr());
    if (n == 0) return pyutil::call(pyutil::attr(pd, n_DataFrame), {});
    if (n == 1) return steal(PySequence_GetItem(frames.ptr(), 0));

    std::vector<Plan> plans;
    std::optional<py::error_already_set> failure;
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(graphs.ptr()); ++i) {
            py::object frame = steal(PySequence_GetItem(frames.ptr(), i));
            if (i >= PyList_GET_SIZE(graphs.ptr())) break;  // reading the frame shrank the list
            py::object graph = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(graphs.ptr(), i));
            plans.push_back(plan_for(graph, frame));
        }
    } catch (py::error_already_set& e) {
        failure = e;
    }
    if (!failure) {
        py::object merged = merge_one_step(pd, plans);
        if (merged) return merged;
    }
    return merge_iterated(pd, plans, std::move(failure));
}

}  // namespace evaluate
}  // namespace tessaril
