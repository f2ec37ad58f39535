// The evaluation node's declarations, its constructor (back-test period, curtailment
// column, farm and graph records), the lookup of its farm's trained graphs, and predict.
#include "evaluate_names.hpp"
#include "evaluate_parts.hpp"

namespace tessaril {
namespace evaluate {

namespace {

using pyutil::Args;
using pyutil::Name;

const Name n_init("__init__"), n_start_dt("start_dt"), n_end_dt("end_dt"), n_periods("periods"),
    n_limit_type_zh("limit_type_zh"), n_limit_type("limit_type"), n_biz_info("biz_info"), n_farm_info("farm_info"),
    n_graph_info("graph_info"), n_userid("userid"), n_biz_id("biz_id"), n_biz_type_code("biz_type_code"),
    n_find("find"), n_has_graph("has_graph"), n_TRAIN("TRAIN"), n_DATAFRAME("DATAFRAME"), n_ModclsBase("ModclsBase"),
    n_LIMIT_TYPES("LIMIT_TYPES"), n_GRAPHTYPE("GRAPHTYPE"), n_DATATYPE("DATATYPE");
// get_graph_ids passes its values by position against this list, so both must keep the same order.
const pyutil::KwNames kw_find{"userid", "biz_id", "biz_type_code", "status", "available", "category"};

py::dict descriptor(const char* key, const char* name, const char* type, const char* plugin, bool need,
                    py::object value, const char* desc) {
    py::dict d;
    d["key"] = py::str(key);
    d["name"] = py::str(name);
    d["type"] = py::str(type);
    d["plugin"] = py::str(plugin);
    d["need"] = py::bool_(need);
    d["value"] = std::move(value);
    d["desc"] = py::str(desc);
    return d;
}

// Defaults for label_columns and params are Python literals held as text, not a list and a dict.
// The windows default of 20 lies within the 1 to 100 of make_params_rules.
py::list make_template() {
    py::list t;
    t.append(descriptor("windows", "评估时间跨度(天)", "int", "input", true, py::int_(20), "字段说明"));
    t.append(descriptor("start_dt", "起始日期", "string", "input", false, py::str(""), "字段说明"));
    t.append(descriptor("end_dt", "结束日期", "string", "input", false, py::str(""), "字段说明"));
    t.append(descriptor("label_columns", "标签列", "string", "input", true, py::str("['power']"),
                        "要传递的标签列(多选)"));
    t.append(descriptor("params", "传参", "string", "text", true, py::str("{}"), "必须是正确的json格式"));
    return t;
}

py::dict make_params_rules() {
    // Borrowed handles suffice here: both type objects live as long as the interpreter, and
    // storing them in a dict takes its own reference.
    py::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
    py::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
    py::dict windows;
    windows["type"] = int_type;
    windows["need"] = py::bool_(true);
    py::list range;
    range.append(py::int_(1));
    range.append(py::int_(100));
    windows["range"] = range;
    windows["source"] = py::list();
    // This rule has no "type" entry, and only windows carries "range" and "source", so code
    // reading the rules can't expect the same keys in each.
    py::dict label_columns;
    label_columns["need"] = py::bool_(true);
    py::dict params;
    params["type"] = dict_type;
    params["need"] = py::bool_(false);
    py::dict rules;
    rules["windows"] = windows;
    rules["label_columns"] = label_columns;
    rules["params"] = params;
    return rules;
}

// Runs the base constructor first, because all_params is read from self afterwards, then adds the
// derived entries to that same params object.
py::object init(const Args& a) {
    py::handle self = a[0], node = a[1];
    // The initializer is fetched from the class, not from an instance, so self has to be passed
    // explicitly as the first argument.
    py::object base_init = pyutil::attr(pyutil::global(n_ModclsBase), n_init);
    py::tuple args = py::make_tuple(self, node);
    py::dict kwargs = a.keywords();
    steal(PyObject_Call(base_init.ptr(), args.ptr(), kwargs.ptr()));

    py::object params = pyutil::attr(self, n_all_params);
    // "end_dt" is asked only when "start_dt" is set.
    if (pyutil::truthy(pyutil::get(params, n_start_dt)) && pyutil::truthy(pyutil::get(params, n_end_dt))) {
        py::object s = pyutil::item(params, n_start_dt);
        py::object e = pyutil::item(params, n_end_dt);
        // A start A and an end B become periods = [{"s": A, "e": B}]. When either one is falsy,
        // periods is left as it was.
        py::dict period;
        period["s"] = s;
        period["e"] = e;
        py::list periods;
        periods.append(period);
        set_item(params, n_periods, periods);
    }
    if (pyutil::truthy(pyutil::get(params, n_limit_type_zh))) {
        py::object label = pyutil::item(params, n_limit_type_zh);
        // The label "自动限电", for example, stores "limit_auto" under limit_type. A label missing
        // from the table raises KeyError, which stops construction.
        py::object column = steal(PyObject_GetItem(pyutil::global(n_LIMIT_TYPES).ptr(), label.ptr()));
        set_item(params, n_limit_type, column);
    }
    pyutil::set_attr(self, n_farm_info, pyutil::get(params, n_biz_info));
    // get_graph_ids takes its query values from this attribute, so it must be set before that
    // method is called.
    pyutil::set_attr(self, n_graph_info, pyutil::attr(node, n_graph_info));
    return py::none();
}

// Returns ids in the order the query yields them, and raises instead of returning an empty list.
// run falls back on it when it gets neither a graph nor a graph_ids parameter, and loads each id
// from the store.
py::object get_graph_ids(const Args& a) {
    py::handle self = a[0];
    py::object graph_info = pyutil::attr(self, n_graph_info);
    // A missing or otherwise falsy biz_id stops here, before the database is queried.
    if (!pyutil::truthy(pyutil::get(graph_info, n_biz_id))) {
        py::object own_graph = pyutil::attr(pyutil::attr(self, n_node), n_graph_info);
        pyutil::raise_exception("该评估模型%s没有配置实体", pyutil::get(own_graph, n_id));
    }
    // Callee first, then the keyword values left to right, as the interpreter evaluates a call.
    py::object find = pyutil::attr(pyutil::global(n_GraphsTB), n_find);
    py::object userid = pyutil::get(graph_info, n_userid);
    py::object biz_id = pyutil::get(graph_info, n_biz_id);
    py::object biz_type_code = pyutil::get(graph_info, n_biz_type_code);
    py::object status = pyutil::attr(pyutil::global(n_STATUS), n_SUCCESS);
    py::int_ available(1);
    py::object category = pyutil::attr(pyutil::global(n_GRAPHTYPE), n_TRAIN);
    py::object rows = pyutil::call(find, {}, kw_find, {userid, biz_id, biz_type_code, status, available, category});

    // A matching record is not enough: run will load the graph from the store, so rows for which
    // the store reports no graph are dropped.
    py::list kept;
    for (py::handle row : rows) {
        py::object has_graph = pyutil::attr(pyutil::global(n_store), n_has_graph);
        if (pyutil::truthy(pyutil::call(has_graph, {pyutil::item(row, n_id)}))) kept.append(row);
    }
    // Covers both an empty query result and rows that were all dropped by the store check.
    if (kept.size() == 0) pyutil::raise_exception("该实体下没有可用来评估的训练成功的模型");
    py::list ids;
    for (py::handle row : kept) ids.append(pyutil::item(row, n_id));
    // The list is returned as a plain object; the move hands its reference over instead of taking
    // a second one.
    return std::move(ids);
}

// Passes the frame through untouched, paired with the node in first place as in run's result.
py::object predict(const Args& a) { return py::make_tuple(pyutil::attr(a[0], n_node), a[1]); }

}  // namespace

// The keys are the labels init looks up in limit_type_zh, so they must match the submitted text
// exactly; the values are what it stores as limit_type.
py::dict make_limit_types() {
    py::dict t;
    t["无"] = py::str("");
    t["自动限电"] = py::str("limit_auto");
    t["现场返回限电"] = py::str("limit_farm");
    t["oms限电"] = py::str("limit_oms");
    t["手动限电"] = py::str("limit_artificial");
    return t;
}

// These objects are created once at load and sit on the class, so changing one in place affects
// every instance.
void add_declarations(pyutil::ClassBuilder& cls) {
    cls.attr("INPUT", py::list());
    // Two entries for the two frames run returns outside daily mode: the merged back-tests and the
    // scores.
    py::list output;
    output.append(pyutil::attr(pyutil::global(n_DATATYPE), n_DATAFRAME));
    output.append(pyutil::attr(pyutil::global(n_DATATYPE), n_DATAFRAME));
    cls.attr("OUTPUT", output);
    cls.attr("TEMPLATE", make_template());
    cls.attr("params_rules", make_params_rules());
}

void add_node_members(pyutil::ClassBuilder& cls) {
    // The last argument names the catch-all for extra keywords, which init forwards to the base
    // constructor.
    cls.method<init>("__init__", nullptr, pyutil::Params{{"self", "node"}, {}, "run_and_pred_kw"});
    cls.method<get_graph_ids>("get_graph_ids", "获取评估模型同一实体下所有已训练完的图", pyutil::Params{{"self"}});
}

void add_predict_member(pyutil::ClassBuilder& cls) {
    cls.method<predict>("predict", nullptr, pyutil::Params{{"self", "df"}});
}

}  // namespace evaluate
}  // namespace tessaril
