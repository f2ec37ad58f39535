import inspect

import pytest

from component_records import component
from Tessaril.constants import MTYPE
from Tessaril.core.modcls.estimator import Estimator
from Tessaril.core.modcls.transformer import Transformer

# A built-in component whose class is Transformer, and an unknown type that would
# fail if a class were generated for it.
TRANSFORMER = component(1, "Transformer", mtype=MTYPE.CUSTOM, parent_id=0, parent_cls_name="")
UNGENERATED = "no such type"


class Declares(object):
    INPUT = ["in"]
    OUTPUT = ["out"]
    TEMPLATE = [{"key": "k"}]


class DeclaresNothing(object):
    pass


def test_module_is_a_plain_class_with_its_members_in_order(mod):
    Module = mod.Module
    assert Module.__bases__ == (object,) and type(Module) is type
    assert Module.__doc__ is None and Module.__module__ == "Tessaril.core.module"
    members = [name for name in vars(Module) if not name.startswith("__") or name in ("__init__", "__str__", "__repr__")]
    assert members[:5] == ["__init__", "__str__", "__repr__", "get_module_info", "get_parent"]
    assert members[-1] == "_gen_cls"
    assert Module.__init__.__doc__ is None
    assert Module.get_module_info.__doc__ == "从数据库获取模型组件信息"
    assert Module.get_parent.__doc__ == "获取父类"
    assert Module._gen_cls.__doc__ == "获取组件对应类"
    assert str(inspect.signature(Module.__init__)) == "(self, id, info=None, cls=None, use_online_db=False)"
    # Members read as the module's own functions, as in any extension module.
    assert Module.get_parent.__qualname__ == "get_parent" and Module.get_parent.__self__ is mod
    assert repr(Module.__init__) == "<built-in function __init__>"


@pytest.mark.parametrize("passed", [None, {}])
def test_without_a_usable_record_the_component_table_is_read(mod, tables, passed):
    installed = tables([component(5, "Transformer", mtype=MTYPE.CUSTOM, parent_id=0)])
    handle = mod.Module(5, info=passed)
    assert installed["ModulesTB"].calls == [{"id": 5}]
    assert handle.info is installed["ModulesTB"].rows[0]
    assert handle.cls is Transformer


def test_a_passed_record_is_used_as_is(mod, tables):
    installed = tables()
    record = component(5, "Transformer", mtype=MTYPE.CUSTOM, parent_id=0)
    handle = mod.Module(5, record)
    assert handle.info is record and installed["ModulesTB"].calls == []
    assert list(vars(handle)) == ["id", "info", "parent", "cls", "INPUT", "OUTPUT", "TEMPLATE", "tb"]
    assert (handle.id, handle.parent, handle.cls) == (5, None, Transformer)
    assert (handle.INPUT, handle.OUTPUT, handle.TEMPLATE) == (Transformer.INPUT, Transformer.OUTPUT, Transformer.TEMPLATE)


@pytest.mark.parametrize("use_online_db, table", [(False, "ModulesTB"), (True, "OnlineGraphsModulesTB"), (1, "OnlineGraphsModulesTB")])
def test_tb_names_the_table_but_the_record_comes_from_modules(mod, tables, use_online_db, table):
    installed = tables([component(5, "Estimator", mtype=MTYPE.NON_CUSTOM, parent_id=0)])
    handle = mod.Module(5, use_online_db=use_online_db)
    assert handle.tb is installed[table]
    assert installed["ModulesTB"].calls == [{"id": 5}] and installed["OnlineGraphsModulesTB"].calls == []


@pytest.mark.parametrize(
    "cls, expected",
    [(Declares, (["in"], ["out"], [{"key": "k"}])), (DeclaresNothing, (None, None, None))],
)
def test_a_passed_class_is_used_without_generating_one(mod, tables, log, cls, expected):
    tables()
    handle = mod.Module(3, info=component(3, "X", mtype=UNGENERATED, parent_id=0), cls=cls)
    assert handle.cls is cls and log.errors == []
    assert (handle.INPUT, handle.OUTPUT, handle.TEMPLATE) == expected


def test_errors_reading_the_declarations_other_than_missing_propagate(mod, tables):
    class Meta(type):
        @property
        def OUTPUT(cls):
            raise ValueError("broken OUTPUT")

    tables()
    with pytest.raises(ValueError, match="broken OUTPUT"):
        mod.Module(3, info=component(3, "X", parent_id=0), cls=Meta("Broken", (), {}))


def test_a_class_named_parent(mod, tables):
    installed = tables()
    handle = mod.Module(9, info=component(9, "LagFeatures", mtype=MTYPE.INNER_NON_CUSTOM, parent_id=4))
    parent = handle.parent
    assert type(parent) is mod.Module and parent.id == 0 and parent.parent is None
    assert list(parent.info.items()) == [
        ("id", 4),
        ("level", 0),
        ("name", "Transformer"),
        ("mtype", MTYPE.CUSTOM),
        ("parent_id", 0),
        ("cls_name", "Transformer"),
    ]
    assert parent.cls is Transformer and installed["ModulesTB"].calls == []
    assert (str(parent), repr(parent)) == ("Transformer[4]", "Module(id=4, name=Transformer)")


@pytest.mark.parametrize("parent_cls_name", ["", None, "absent"])
def test_a_parent_by_id(mod, tables, parent_cls_name):
    record = component(9, "LagFeatures", mtype=MTYPE.INNER_NON_CUSTOM, parent_id=1, parent_cls_name=parent_cls_name)
    if parent_cls_name == "absent":
        del record["parent_cls_name"]
    installed = tables([TRANSFORMER])
    handle = mod.Module(9, info=record)
    assert installed["ModulesTB"].calls == [{"id": 1}]
    assert handle.parent.id == 1 and handle.parent.info is TRANSFORMER and handle.parent.tb is installed["ModulesTB"]


def test_the_parent_is_always_a_module_also_for_a_subclass(mod, tables):
    tables([TRANSFORMER])

    class Sub(mod.Module):
        pass

    handle = Sub(9, info=component(9, "Estimator", mtype=MTYPE.CUSTOM, parent_id=1, parent_cls_name=""))
    assert type(handle) is Sub and type(handle.parent) is mod.Module


@pytest.mark.parametrize("info", [None, {"id": 7, "name": "x", "parent_id": None}])
def test_a_missing_component(mod, tables, log, info):
    tables()  # nothing to find; with parent_id None the parent is looked up and not found
    with pytest.raises(Exception) as error:
        mod.Module(7, info=info)
    missing = 7 if info is None else None
    assert type(error.value) is Exception and error.value.args == ("找不到对应组件%s,检查是否已删除" % missing,)
    assert log.errors == []


def test_a_record_without_parent_id_raises_key_error(mod, tables):
    tables()
    with pytest.raises(KeyError, match="parent_id"):
        mod.Module(3, info={"id": 3, "name": "x"})


def test_text_forms_show_the_record(mod, tables):
    tables()
    handle = mod.Module(99, info=component(12, "Foo", parent_id=0), cls=Declares)
    assert (str(handle), repr(handle)) == ("Foo[12]", "Module(id=12, name=Foo)")

    class Text(str):
        def __str__(self):
            return "shown"

    handle.info = {"id": 5.5, "name": Text("raw")}
    assert (str(handle), repr(handle)) == ("shown[5.5]", "Module(id=5.5, name=shown)")
    handle.info = {"id": 1}
    with pytest.raises(KeyError):
        str(handle)


@pytest.mark.parametrize(
    "algo_type_id, types, expected",
    [
        (3, [{"id": 3, "mod_name": "回归"}], "回归"),
        (3, [], None),  # the type record is missing
        (0, [{"id": 0, "mod_name": "zero"}], None),
        ("", [], None),
        ("absent", [], None),
    ],
)
def test_get_module_info(mod, tables, algo_type_id, types, expected):
    record = component(5, "Transformer", mtype=MTYPE.CUSTOM, parent_id=0, algo_type_id=algo_type_id)
    if algo_type_id == "absent":
        del record["algo_type_id"]
    installed = tables([record], types)
    handle = mod.Module(1, info=dict(TRANSFORMER))
    assert handle.get_module_info(id=5) is record
    assert record.get("algo_mod_type_name") == expected and ("algo_mod_type_name" in record) == (expected is not None)
    assert installed["ModulesTB"].calls == [{"id": 5}]
    assert handle.get_module_info(6) is None


def test_get_module_info_reads_the_type_table_method_before_the_type_id(mod, tables, monkeypatch):
    reads = []

    class Record(dict):
        def __getitem__(self, key):
            reads.append(key)
            return dict.__getitem__(self, key)

    class Types(object):
        def __getattr__(self, name):
            reads.append(name)
            return lambda id: {"mod_name": "m%s" % id}

    record = Record(component(5, "Transformer", mtype=MTYPE.CUSTOM, parent_id=0, algo_type_id=3))
    tables([record])
    monkeypatch.setattr(mod, "AlgoModTypeTB", Types())
    handle = mod.Module(1, info=dict(TRANSFORMER))
    assert handle.get_module_info(5) is record and reads == ["find_one", "algo_type_id"]
    assert record.get("algo_mod_type_name") == "m3"


@pytest.mark.parametrize(
    "parents, start, cycle",
    [
        ({1: 2, 2: 3, 3: 1}, 1, "1 -> 2 -> 3 -> 1"),
        ({4: 4}, 4, "4 -> 4"),
        ({5: 1, 1: 2, 2: 3, 3: 1}, 5, "1 -> 2 -> 3 -> 1"),  # the cycle need not start at the first handle
    ],
)
def test_a_parent_cycle_names_its_ids(mod, tables, log, parents, start, cycle):
    tables([component(i, "Estimator", mtype=MTYPE.CUSTOM, parent_id=p, parent_cls_name="") for i, p in parents.items()])
    with pytest.raises(Exception) as error:
        mod.Module(start)
    assert type(error.value) is Exception and error.value.args == ("组件的父组件形成循环(%s)" % cycle,)
    # Nothing is left over from the failed chain.
    tables([TRANSFORMER, component(6, "Estimator", mtype=MTYPE.CUSTOM, parent_id=1, parent_cls_name="")])
    assert mod.Module(6).parent.info is TRANSFORMER


def test_a_long_chain_is_not_a_cycle(mod, tables):
    chain = [component(i, "Estimator", mtype=MTYPE.CUSTOM, parent_id=i - 1, parent_cls_name="") for i in range(2, 60)]
    tables([TRANSFORMER] + chain)
    handle = mod.Module(59)
    depth = 0
    while handle.parent is not None:
        handle, depth = handle.parent, depth + 1
    assert depth == 58 and handle.cls is Transformer and Estimator is mod.Module(2).cls
