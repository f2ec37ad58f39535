import inspect

import pytest

import Tessaril.core.module as cm

USE_DOC = (
    "引用一个组件\n\n        Args:\n            cls_name (str): 组件名称\n\n        Raises:\n"
    "            Exception: cls_name 必须使用组件中存在的组件类名称\n\n        Returns:\n"
    "            Module: 一个Module类\n        "
)
USE_ONLINE_DOC = (
    "引用一个组件\n\n        Args:\n            mod_id (int): 组件id\n            graph_id: 线上模型的模型id\n\n"
    "        Raises:\n            Exception: cls_name 必须使用组件中存在的组件类名称\n\n        Returns:\n"
    "            Module: 一个Module类\n        "
)
CREATE_DOC = (
    "使用本地类新建一个模块\n\n        Args:\n            mtype (str): 模块类型\n"
    "            mcls (class): 模块所使用的类\n"
    "            name (str, optional): 模块名称，默认使用类名称. Defaults to None.\n"
    "        Raises:\n            Exception: mtype必须是数据库存在的类\n"
    "                       mcls必须是一个类，且类满足类格式规范\n        Returns:\n"
    "            Module: 返回Module类\n        "
)


@pytest.mark.parametrize(
    "function, doc, signature",
    [
        (cm.Module.show_all, " 显示所有可用模块\n        ", "()"),
        (cm.Module.use, USE_DOC, "(cls_name)"),
        (cm.Module.use_online, USE_ONLINE_DOC, "(mod_id, graph_id)"),
        (cm.Module.create, CREATE_DOC, "(mtype, mcls, name=None)"),
        (cm.Module.check_code, "检查代码格式的合理性", "(self)"),
        (cm.get_template_type, "通过mod_id获取INPUT,OUTPUT,TEMPLATE", "(mod_id, _type=None)"),
    ],
)
def test_docstrings_and_parameters(function, doc, signature):
    assert function.__doc__ == doc
    assert str(inspect.signature(function)) == signature


def test_members_in_definition_order():
    members = list(vars(cm.Module))
    ours = ["get_parent", "show_all", "use", "use_online", "create", "check_code"]
    assert [m for m in members if m in ours] == ours
    assert all(isinstance(vars(cm.Module)[m], classmethod) for m in ours[1:5])
    names = list(vars(cm))
    assert names.index("Module") < names.index("get_template_type")


def test_wrong_argument_counts_raise_the_usual_type_error():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'mcls'"):
        cm.Module.create("Estimator")
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        cm.Module.show_all(1)
