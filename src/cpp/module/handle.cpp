// The component handle: constructor, record lookups and text forms of Module.
#include <string>
#include <vector>

#include "module_names.hpp"
#include "module_parts.hpp"

namespace tessaril {
namespace module {

namespace {

using pyutil::Args;
using pyutil::Name;

const Name n_tb("tb"), n_algo_type_id("algo_type_id"), n_mod_name("mod_name"), n_AlgoModTypeTB("AlgoModTypeTB"),
    n_get_parent("get_parent"), n_gen_cls("_gen_cls");
const pyutil::KwNames kw_id{"id"}, kw_info{"info"};

// Ids of the handles whose parents are being built on this thread, outermost first:
// a parent id already among them closes a cycle.
thread_local std::vector<py::object> t_parent_chain;

// Scope guard for one id on t_parent_chain: the destructor pops what the constructor pushed, so
// the chain is restored also when building a parent throws.
struct ChainEntry {
    explicit ChainEntry(py::object id) { t_parent_chain.push_back(std::move(id)); }
    ~ChainEntry() { t_parent_chain.pop_back(); }
    ChainEntry(const ChainEntry&) = delete;
    ChainEntry& operator=(const ChainEntry&) = delete;
};

// Joins the chain from start, the position of the repeated id, and adds closing_id to show the
// loop closed. With the chain 7, 3, 5 and closing id 3, start is 1 and the text is "3 -> 5 -> 3";
// 7 leads into the loop but is not part of it.
[[noreturn]] void raise_cycle(size_t start, py::handle closing_id) {
    py::list ids;
    for (size_t i = start; i < t_parent_chain.size(); ++i) ids.append(py::str(t_parent_chain[i]));
    ids.append(py::str(closing_id));
    py::object text = pyutil::steal(PyUnicode_Join(py::str(" -> ").ptr(), ids.ptr()));
    pyutil::raise_exception("组件的父组件形成循环(%s)", py::make_tuple(text));
}

py::object find_one_by_id(py::handle table, py::handle id) {
    return pyutil::call(pyutil::attr(table, n_find_one), {}, kw_id, {id});
}

// The order matters: get_parent reads id and info from self, and INPUT, OUTPUT and TEMPLATE can be
// copied only once cls is set.
py::object init(const Args& a) {
    py::handle self = a[0], id = a[1], info = a[2], cls = a[3], use_online_db = a[4];
    pyutil::set_attr(self, n_id, id);
    // An empty info counts as not given and leads to the lookup by id.
    if (pyutil::truthy(info)) {
        pyutil::set_attr(self, n_info, info);
    } else {
        pyutil::set_attr(self, n_info, find_one_by_id(pyutil::global(n_ModulesTB), id));
    }
    pyutil::set_attr(self, n_parent, pyutil::call_method(self, n_get_parent));
    if (pyutil::truthy(cls)) {
        pyutil::set_attr(self, n_cls, cls);
    } else {
        pyutil::set_attr(self, n_cls, pyutil::call_method(self, n_gen_cls));
    }
    py::object node_cls = pyutil::attr(self, n_cls);
    // A class without one of these attributes gives the handle None, which get_template_type reads
    // as a cue to ask the parent.
    for (const Name* n : {&n_INPUT, &n_OUTPUT, &n_TEMPLATE}) {
        py::object value = pyutil::attr_or_null(node_cls, *n);
        pyutil::set_attr(self, *n, value ? value : py::none());
    }
    pyutil::set_attr(self, n_tb,
                     pyutil::global(pyutil::truthy(use_online_db) ? n_OnlineGraphsModulesTB : n_ModulesTB));
    return py::none();
}

py::object to_str(const Args& a) {
    py::object info = pyutil::attr(a[0], n_info);
    py::object name = pyutil::item(info, n_name);
    py::object id = pyutil::item(info, n_id);
    // %S applies str() to each value, as the text forms require.
    return pyutil::steal(PyUnicode_FromFormat("%S[%S]", name.ptr(), id.ptr()));
}

py::object to_repr(const Args& a) {
    py::object info = pyutil::attr(a[0], n_info);
    py::object id = pyutil::item(info, n_id);
    py::object name = pyutil::item(info, n_name);
    return pyutil::steal(PyUnicode_FromFormat("Module(id=%S, name=%S)", id.ptr(), name.ptr()));
}

// An absent, None or zero algo_type_id skips the second lookup, and then algo_mod_type_name is not
// added.
py::object get_module_info(const Args& a) {
    py::object module_info = find_one_by_id(pyutil::global(n_ModulesTB), a[1]);
    if (pyutil::truthy(module_info) && pyutil::truthy(pyutil::get(module_info, n_algo_type_id))) {
        // AlgoModTypeTB.find_one(id=module_info["algo_type_id"]): the method, then the id.
        py::object find_one = pyutil::attr(pyutil::global(n_AlgoModTypeTB), n_find_one);
        py::object algo_mod_type = pyutil::call(find_one, {}, kw_id, {pyutil::item(module_info, n_algo_type_id)});
        if (pyutil::truthy(algo_mod_type)) {
            module_info[py::handle(n_algo_mod_type_name.get())] = pyutil::item(algo_mod_type, n_mod_name);
        }
    }
    return module_info;
}

// Constructing the parent runs init, which calls get_parent again, so one call builds the whole
// line of ancestors up to a record whose parent_id is 0.
py::object get_parent(const Args& a) {
    py::handle self = a[0];
    py::object info = pyutil::attr(self, n_info);
    if (!pyutil::truthy(info)) pyutil::raise_exception("找不到对应组件%s,检查是否已删除", pyutil::attr(self, n_id));
    py::object parent_id = pyutil::item(info, n_parent_id);
    if (pyutil::eq(parent_id, py::int_(0))) return py::none();
    // A parent known by class name gets a record made up here in place of a lookup. Its parent_id
    // of 0 makes the nested get_parent return None, so this branch does not recurse further and
    // needs no chain entry.
    if (pyutil::truthy(pyutil::get(info, n_parent_cls_name))) {
        py::dict record;
        record[n_id.get()] = pyutil::item(info, n_parent_id);
        record[n_level.get()] = py::int_(0);
        record[n_name.get()] = pyutil::item(info, n_parent_cls_name);
        record[n_mtype.get()] = pyutil::attr(pyutil::global(n_MTYPE), n_CUSTOM);
        record[n_parent_id.get()] = py::int_(0);
        record[n_cls_name.get()] = pyutil::item(info, n_parent_cls_name);
        return pyutil::call(pyutil::global(n_Module), {py::int_(0)}, kw_info, {record});
    }
    // Pushed before the scan so that a component that is its own parent is caught, and kept until
    // the parent is built. With 5 under 3 and 3 under 5, building 5 makes the chain 5; building 3
    // makes it 5, 3, and parent id 5 matches at index 0.
    ChainEntry entry(pyutil::attr(self, n_id));
    for (size_t i = 0; i < t_parent_chain.size(); ++i) {
        if (pyutil::equal(t_parent_chain[i], parent_id)) raise_cycle(i, parent_id);
    }
    return pyutil::call(pyutil::global(n_Module), {parent_id});
}

}  // namespace

void add_handle_members(pyutil::ClassBuilder& cls) {
    // Defaults belong to the last parameters: the three here go to info, cls and use_online_db, so
    // self and id stay required.
    cls.method<init>("__init__", nullptr,
                     {{"self", "id", "info", "cls", "use_online_db"}, {py::none(), py::none(), py::bool_(false)}});
    cls.method<to_str>("__str__", nullptr, {{"self"}});
    cls.method<to_repr>("__repr__", nullptr, {{"self"}});
    cls.method<get_module_info>("get_module_info", "从数据库获取模型组件信息", {{"self", "id"}});
    cls.method<get_parent>("get_parent", "获取父类", {{"self"}});
}

}  // namespace module
}  // namespace tessaril
