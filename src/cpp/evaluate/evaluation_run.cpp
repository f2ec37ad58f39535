// Evaluate.run: choose and load the graphs, log their component versions, let the
// algorithm object back-test and score them, check what it returns, write the
// scores back when asked, and return the merged back-test frames with the scores.
#include <vector>

#include "evaluate_names.hpp"
#include "evaluate_parts.hpp"

namespace tessaril {
namespace evaluate {

namespace {

using pyutil::Args;
using pyutil::Name;

const char* const kRunDoc =
    " 执行评估\n            graph: 要评估的模型\n            return_daily_score:是否需要返回每日评分\n        ";

const Name n_traceback("traceback"), n_format_exc("format_exc");
const Name n_get_instance("get_instance"), n_return_daily_score("return_daily_score"), n_print("print"),
    n_rlog("rlog"), n_graph_ids("graph_ids"), n_get_graph_ids("get_graph_ids"), n_load_graph("load_graph"),
    n_nodes("nodes"), n_update_module("update_module"), n_module("module"), n_cls("cls"), n_version("__version__"),
    n_run("run"), n_update_score("update_score"), n_get("get"), n_use_online_db("use_online_db");
const pyutil::KwNames kw_use_online_db{"use_online_db"};

py::object load_graphs(py::handle graph_ids) {
    py::list graphs;
    for (py::handle id : graph_ids) {
        graphs.append(pyutil::call(pyutil::attr(pyutil::global(n_store), n_load_graph), {id}));
    }
    return std::move(graphs);
}

void log_versions(py::handle algo, py::handle graphs) {
    // Each call reads its callee before its argument, as the interpreter does.
    for (py::handle graph : graphs) {
        py::object print = pyutil::attr(algo, n_print);
        pyutil::call(print, {pyutil::percent("要评估的模型：%s", pyutil::attr(graph, n_id))});
        for (py::handle n : pyutil::attr(graph, n_nodes)) {
            pyutil::call(pyutil::attr(n, n_update_module), {});
            py::object version = pyutil::attr_or_null(pyutil::attr(pyutil::attr(n, n_module), n_cls), n_version);
            if (!version) version = py::none();
            print = pyutil::attr(algo, n_print);
            pyutil::call(print, {pyutil::concat({py::str("节点 "), text_of(n), py::str(": 版本 "), text_of(version)})});
        }
    }
}

// Exception(text) with the caught error as its context, as a raise inside an
// except clause leaves it; set without the interpreter's implicit chaining,
// which would point at whatever the caller is handling instead.
[[noreturn]] void raise_wrapped(const py::error_already_set& caught, const py::object& text) {
    py::object exc = steal(PyObject_CallFunctionObjArgs(PyExc_Exception, text.ptr(), nullptr));
    PyException_SetContext(exc.ptr(), pyutil::new_reference(caught.value()));
    PyErr_Restore(pyutil::new_reference(PyExc_Exception), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// `a, b[, c] = res` for the tuple `res` (a subclass is unpacked by iterating it).
std::vector<py::object> unpack(py::handle res, size_t expected) {
    std::vector<py::object> out;
    if (PyTuple_CheckExact(res.ptr()) && static_cast<size_t>(PyTuple_GET_SIZE(res.ptr())) == expected) {
        for (size_t i = 0; i < expected; ++i) {
            out.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(res.ptr(), i)));
        }
        return out;
    }
    for (py::handle x : res) {
        if (out.size() == expected) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", expected);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_borrow<py::object>(x));
    }
    if (out.size() < expected) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", expected, out.size());
        throw py::error_already_set();
    }
    return out;
}

Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Every element is checked, not only the first, so that nothing is written for a result
// with a bad later element; by subscript, as the write-back and the merge read them. The
// first element is read even when there are no graphs (an IndexError, as `[0]` gives).
void check_results(py::handle evaluate_datas, py::handle score_datas, Py_ssize_t ngraphs) {
    if (!PyList_Check(evaluate_datas.ptr())) pyutil::raise_exception("评估数据必须是个列表");
    if (!PyList_Check(score_datas.ptr())) pyutil::raise_exception("评估分数必须是个列表");
    if (length(evaluate_datas) != ngraphs || length(score_datas) != ngraphs) {
        pyutil::raise_exception("评估返回结果长度和模型长度不一致");
    }
    py::object data_frame = pyutil::attr(pyutil::global(n_pd), n_DataFrame);
    for (Py_ssize_t i = 0; i == 0 || i < ngraphs; ++i) {
        if (!is_instance(steal(PySequence_GetItem(evaluate_datas.ptr(), i)), data_frame)) {
            pyutil::raise_exception("评估返回的数据必须是DataFrame");
        }
    }
    py::tuple numbers = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)),
                                       py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type)));
    for (Py_ssize_t i = 0; i == 0 || i < ngraphs; ++i) {
        if (!is_instance(steal(PySequence_GetItem(score_datas.ptr(), i)), numbers)) {
            pyutil::raise_exception("评估返回的评估必须是int或float");
        }
    }
    py::int_ floor(-99999);
    bool all_at_most_floor = true;
    for (py::handle s : score_datas) {
        int r = PyObject_RichCompareBool(s.ptr(), floor.ptr(), Py_LE);
        if (r < 0) throw py::error_already_set();
        if (!r) {
            all_at_most_floor = false;
            break;
        }
    }
    if (all_at_most_floor) pyutil::raise_exception("评估评分全部小于-99999, 不更新评分");
}

void write_scores(py::handle self, py::handle graphs, py::handle graph_ids, py::handle score_datas) {
    py::list ori_scores;
    py::str score_key("score");
    py::int_ zero(0);
    for (py::handle graph : graphs) {
        ori_scores.append(pyutil::call(pyutil::attr(pyutil::attr(graph, n_info), n_get), {score_key, zero}));
    }
    Py_ssize_t idx = 0;
    for (py::handle graph_id : graph_ids) {
        py::object update_score = pyutil::global(n_update_score);
        py::object score = steal(PySequence_GetItem(score_datas.ptr(), idx));
        py::object ori_score = steal(PySequence_GetItem(ori_scores.ptr(), idx));
        py::object online = pyutil::attr_or_null(pyutil::attr(self, n_node), n_use_online_db);
        if (!online) online = py::bool_(false);
        pyutil::call(update_score, {graph_id, score, ori_score}, kw_use_online_db, {online});
        ++idx;
    }
}

// The graphs to evaluate and their ids: the one given, those the parameters name, or
// the farm's trained graphs.
struct Chosen {
    py::object graphs, graph_ids;
};

Chosen choose_graphs(py::handle self, py::handle graph) {
    Chosen chosen;
    if (pyutil::truthy(graph)) {
        py::list one;
        one.append(graph);
        chosen.graphs = one;
        py::list ids;
        ids.append(pyutil::attr(graph, n_id));
        chosen.graph_ids = ids;
    } else if (pyutil::truthy(pyutil::get(pyutil::attr(self, n_all_params), n_graph_ids))) {
        chosen.graph_ids = pyutil::item(pyutil::attr(self, n_all_params), n_graph_ids);
        chosen.graphs = load_graphs(chosen.graph_ids);
    } else {
        chosen.graph_ids = pyutil::call(pyutil::attr(self, n_get_graph_ids), {});
        chosen.graphs = load_graphs(chosen.graph_ids);
    }
    return chosen;
}

// What the algorithm object's run returned, unpacked; daily_score None unless asked.
struct Results {
    py::object evaluate_datas, score_datas, daily_score = py::none();
};

Results back_test_daily(py::handle algo, py::handle graphs, py::handle return_daily_score) {
    py::object res;
    try {
        res = pyutil::call(pyutil::attr(algo, n_run), {graphs, return_daily_score});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Exception(traceback.format_exc() + ...), built inside the except clause.
        pyutil::Handling handling(e);
        py::object text = pyutil::call(pyutil::attr(pyutil::global(n_traceback), n_format_exc), {});
        raise_wrapped(e, pyutil::concat({text, py::str("\n评估模型返回回测数据时报错")}));
    }
    if (!PyTuple_Check(res.ptr())) pyutil::raise_exception("评估结果必须返回多个数值");
    if (length(res) != 3) pyutil::raise_exception("评估结果必须返回3个数值");
    std::vector<py::object> parts = unpack(res, 3);
    Results results{parts[0], parts[1], parts[2]};
    if (!is_instance(results.daily_score, pyutil::attr(pyutil::global(n_pd), n_DataFrame))) {
        pyutil::raise_exception("日评分必须是个DataFrame");
    }
    return results;
}

Results back_test(py::handle algo, py::handle graphs) {
    py::object res = pyutil::call(pyutil::attr(algo, n_run), {graphs});
    if (!PyTuple_Check(res.ptr())) pyutil::raise_exception("评估结果必须返回多个数值");
    if (length(res) != 2) pyutil::raise_exception("评估结果必须返回2个数值");
    std::vector<py::object> parts = unpack(res, 2);
    return Results{parts[0], parts[1]};
}

py::object run(const Args& a) {
    py::handle self = a[0], graph = a[1];
    py::object return_daily_score = py::reinterpret_borrow<py::object>(a[2]);

    py::object algo = pyutil::call(pyutil::attr(self, n_get_instance), {});
    // The parameter can switch the daily mode on, never off.
    if (pyutil::truthy(pyutil::get(pyutil::attr(self, n_all_params), n_return_daily_score))) {
        return_daily_score = pyutil::item(pyutil::attr(self, n_all_params), n_return_daily_score);
    }
    pyutil::set_attr(algo, n_print, pyutil::attr(pyutil::global(n_rlog), n_info));

    Chosen chosen = choose_graphs(self, graph);
    log_versions(algo, chosen.graphs);

    bool daily = pyutil::truthy(return_daily_score);
    Results results = daily ? back_test_daily(algo, chosen.graphs, return_daily_score) : back_test(algo, chosen.graphs);
    check_results(results.evaluate_datas, results.score_datas, PyList_GET_SIZE(chosen.graphs.ptr()));

    if (pyutil::truthy(pyutil::get(pyutil::attr(self, n_all_params), n_update_score))) {
        write_scores(self, chosen.graphs, chosen.graph_ids, results.score_datas);
    }

    py::dict columns;
    columns["graph_id"] = chosen.graph_ids;
    columns["score"] = results.score_datas;
    py::object all_score = pyutil::call(pyutil::attr(pyutil::global(n_pd), n_DataFrame), {columns});
    py::object all_evaluate = merge_backtests(chosen.graphs, results.evaluate_datas);

    py::object node = pyutil::attr(self, n_node);
    if (daily && !results.daily_score.is_none()) {
        return py::make_tuple(node, py::make_tuple(all_evaluate, all_score, results.daily_score));
    }
    return py::make_tuple(node, py::make_tuple(all_evaluate, all_score));
}

}  // namespace

void add_run_member(pyutil::ClassBuilder& cls) {
    cls.method<run>("run", kRunDoc,
                    pyutil::Params{{"self", "graph", "return_daily_score"}, {py::none(), py::bool_(false)}});
}

}  // namespace evaluate
}  // namespace tessaril
