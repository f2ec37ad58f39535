// The class methods of Module that yield handles without a known id, and the
// catalogue listing: show_all, use, use_online, create.
#include "module_names.hpp"
#include "module_parts.hpp"

namespace tessaril {
namespace module {

namespace {

using pyutil::Args;
using pyutil::Name;

// Most of these are attribute, global or key names, but two are used as values: n_not_in is the
// operator in type_filter's pair, and n_m is the prefix of the ids made in create.
const Name n_MODULES_ID("MODULES_ID"), n_DefaultDict("DefaultDict"), n_pprint("pprint"), n_tid("tid"),
    n_find("find"), n_append("append"), n_class("__class__"), n_dunder_name("__name__"), n_check_code("check_code"),
    n_not_in("not in"), n_m("m");
// Each set is matched by position with the values at its call site, so reordering the names here
// means reordering the values there.
const pyutil::KwNames kw_use{"cls_name", "mtype"}, kw_use_online{"mod_id", "mtype", "graph_id"},
    kw_find{"level", "available"}, kw_online_handle{"info", "use_online_db"}, kw_create{"id", "info", "cls"};

py::handle name_obj(const Name& n) { return py::handle(n.get()); }

// ("not in", [MTYPE.CUSTOM, MTYPE.NON_CUSTOM]): components that are not built-in node
// classes. The list is new on every call, since the table model receives it.
py::object type_filter() {
    // MTYPE is looked up on each call rather than kept, so the filter follows whatever the global
    // holds at that moment.
    py::object mtype = pyutil::global(n_MTYPE);
    py::list types;
    types.append(pyutil::attr(mtype, n_CUSTOM));
    types.append(pyutil::attr(mtype, n_NON_CUSTOM));
    return py::make_tuple(name_obj(n_not_in), types);
}

// Builds a mapping from (name, cls_name) of a level 1 row to a list of entries for its level 2
// rows. With a level 1 row of id 3, name A and cls_name B, a level 2 row whose parent_id is 3 is
// appended under the key (A, B). A family without listed children gets no key, because keys are
// looked up only while walking level 2.
py::object show_all(const Args&) {
    py::handle list_type(reinterpret_cast<PyObject*>(&PyList_Type));
    py::object show_msg = pyutil::call(pyutil::global(n_DefaultDict), {list_type});
    py::object level1 =
        pyutil::call(pyutil::attr(pyutil::global(n_ModulesTB), n_find), {}, kw_find, {py::int_(1), py::int_(1)});
    py::object level2 =
        pyutil::call(pyutil::attr(pyutil::global(n_ModulesTB), n_find), {}, kw_find, {py::int_(2), py::int_(1)});
    py::dict level1_dict;
    for (py::handle i : level1) {
        // Named steps: the arguments of one call have no fixed order of evaluation.
        py::object key = pyutil::item(i, n_id);
        py::object name = pyutil::item(i, n_name);
        py::object cls_name = pyutil::item(i, n_cls_name);
        // The tuple later serves as the key into show_msg, so both parts must be hashable. A
        // repeated id keeps the last row.
        level1_dict[key] = py::make_tuple(name, cls_name);
    }
    for (py::handle i : level2) {
        py::object parent_id = pyutil::item(i, n_parent_id);
        // The reference is borrowed from level1_dict, which stays unchanged during this loop. Null
        // means either a missing key or a failed lookup, such as an unhashable parent_id, and only
        // the error indicator tells them apart.
        PyObject* pair = PyDict_GetItemWithError(level1_dict.ptr(), parent_id.ptr());
        if (!pair) {
            if (PyErr_Occurred()) throw py::error_already_set();
            // An orphan (its family unavailable) is left out rather than failing the listing.
            continue;
        }
        // Subscripting through the object protocol lets the mapping's own type supply a value for
        // a new key; PyDict_GetItem would bypass __missing__.
        py::object children = pyutil::steal(PyObject_GetItem(show_msg.ptr(), pair));
        py::object append = pyutil::attr(children, n_append);
        py::dict entry;
        entry[name_obj(n_name)] = pyutil::item(i, n_name);
        entry[name_obj(n_cls_name)] = pyutil::item(i, n_cls_name);
        pyutil::call(append, {entry});
    }
    pyutil::call(pyutil::attr(pyutil::global(n_pprint), n_pprint), {show_msg});
    return show_msg;
}

py::object use(const Args& a) {
    py::handle cls = a[0], cls_name = a[1];
    py::object find_one = pyutil::attr(pyutil::global(n_ModulesTB), n_find_one);
    py::object module_info = pyutil::call(find_one, {}, kw_use, {cls_name, type_filter()});
    if (!pyutil::truthy(module_info)) pyutil::raise_exception("不存在此组件(%s)", cls_name);
    // Calling cls rather than a fixed type means a subclass yields its own instances.
    return pyutil::call(cls, {pyutil::item(module_info, n_id)});
}

py::object use_online(const Args& a) {
    py::handle cls = a[0], mod_id = a[1], graph_id = a[2];
    py::object find_one = pyutil::attr(pyutil::global(n_OnlineGraphsModulesTB), n_find_one);
    py::object module_info = pyutil::call(find_one, {}, kw_use_online, {mod_id, type_filter(), graph_id});
    if (!pyutil::truthy(module_info)) pyutil::raise_exception("不存在此组件(%s)", mod_id);
    // The row already found is handed over as info, and the id is the caller's mod_id, whereas use
    // takes the id from the row.
    return pyutil::call(cls, {mod_id}, kw_online_handle, {module_info, py::bool_(true)});
}

// mcls().__class__.__name__: the class name as an instance reports it.
py::object instance_class_name(py::handle mcls) {
    // The constructor really runs, with no arguments, so a class that requires some raises here.
    py::object instance = pyutil::call(mcls, {});
    return pyutil::attr(pyutil::attr(instance, n_class), n_dunder_name);
}

py::object create(const Args& a) {
    py::handle cls = a[0], mtype = a[1], mcls = a[2], name = a[3];
    if (!pyutil::contains(pyutil::global(n_MODULES_ID), mtype)) {
        py::str message = pyutil::percent("不存在可自定义的组件类型(%s)", mtype);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    // Checked always, not as an assertion that -O would drop: what follows needs a class.
    if (!pyutil::is_instance(mcls, py::handle(reinterpret_cast<PyObject*>(&PyType_Type)))) {
        // A class with a custom metaclass passes too, since its metaclass derives from type.
        pyutil::raise(PyExc_AssertionError, "mcls()传值不是一个类");
    }

    py::object tid_text = pyutil::call(pyutil::global(n_tid), {});
    // With a tid of "17" the id becomes "m17". Adding a plain int to the prefix would raise
    // TypeError.
    py::object id = pyutil::steal(PyNumber_Add(n_m.get(), tid_text.ptr()));

    // Values in key order: the class is instantiated for "name" (unless given) and again for "cls_name".
    py::dict info;
    info[name_obj(n_id)] = id;
    info[name_obj(n_level)] = py::int_(1);
    // Any falsy name, an empty string as well as None, falls back to the class name.
    info[name_obj(n_name)] = pyutil::truthy(name) ? py::reinterpret_borrow<py::object>(name) : instance_class_name(mcls);
    info[name_obj(n_parent_id)] = pyutil::steal(PyObject_GetItem(pyutil::global(n_MODULES_ID).ptr(), mtype.ptr()));
    info[name_obj(n_parent_cls_name)] = mtype;
    info[name_obj(n_mtype)] = pyutil::attr(pyutil::global(n_MTYPE), n_INNER_CUSTOM);
    info[name_obj(n_algo_mod_type_name)] = name_obj(n_empty);
    info[name_obj(n_cls_name)] = instance_class_name(mcls);

    py::object module = pyutil::call(cls, {}, kw_create, {id, info, mcls});
    // Called through the attribute, so an override in a subclass is honoured. It needs the
    // constructed module, and if it raises, the caller receives no handle.
    pyutil::call(pyutil::attr(module, n_check_code), {});
    return module;
}

}  // namespace

// Parameter order must match the a[...] indexes each function reads, with the class itself at
// a[0].
void add_factory_members(pyutil::ClassBuilder& cls) {
    cls.classmethod<show_all>("show_all", " 显示所有可用模块\n        ", {{"cls"}});
    cls.classmethod<use>(
        "use",
        "引用一个组件\n\n        Args:\n            cls_name (str): 组件名称\n\n        Raises:\n"
        "            Exception: cls_name 必须使用组件中存在的组件类名称\n\n        Returns:\n"
        "            Module: 一个Module类\n        ",
        {{"cls", "cls_name"}});
    cls.classmethod<use_online>(
        "use_online",
        "引用一个组件\n\n        Args:\n            mod_id (int): 组件id\n"
        "            graph_id: 线上模型的模型id\n\n        Raises:\n"
        "            Exception: cls_name 必须使用组件中存在的组件类名称\n\n        Returns:\n"
        "            Module: 一个Module类\n        ",
        {{"cls", "mod_id", "graph_id"}});
    // The single default belongs to the last parameter, name; create treats None as not given.
    cls.classmethod<create>(
        "create",
        "使用本地类新建一个模块\n\n        Args:\n            mtype (str): 模块类型\n"
        "            mcls (class): 模块所使用的类\n"
        "            name (str, optional): 模块名称，默认使用类名称. Defaults to None.\n"
        "        Raises:\n            Exception: mtype必须是数据库存在的类\n"
        "                       mcls必须是一个类，且类满足类格式规范\n        Returns:\n"
        "            Module: 返回Module类\n        ",
        {{"cls", "mtype", "mcls", "name"}, {py::none()}});
}

}  // namespace module
}  // namespace tessaril
