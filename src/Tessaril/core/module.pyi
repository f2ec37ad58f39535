"""The component catalogue: handles on components and their node classes."""
import os as os
import pprint as pprint
import random as random
import traceback as traceback
from importlib import reload as reload
from typing import Any, DefaultDict as DefaultDict, Dict, List, Mapping, Optional, Tuple, Type, TypeVar

from Tessaril.config import settings as settings
from Tessaril.constants import (
    ESTIMATOR_MODULES as ESTIMATOR_MODULES,
    MODULES as MODULES,
    MODULES_ID as MODULES_ID,
    MTYPE as MTYPE,
    RUN_CUSTOM_MODULES as RUN_CUSTOM_MODULES,
    RUN_MODULES as RUN_MODULES,
    TRANSFORMER_MODULES as TRANSFORMER_MODULES,
)
from Tessaril.db.models import (
    AlgoModTypeTB as AlgoModTypeTB,
    ModulesTB as ModulesTB,
    OnlineGraphsModulesTB as OnlineGraphsModulesTB,
)
from Tessaril.logger import rlog as rlog
from Tessaril.utils.str_handle import tid as tid

CUSTOM_MODULES_IMPORT_PATH: str
INNER_MODULES_PATH: str
INNER_MODULES_IMPORT_PATH: str

# Where generated import statements run and bind their names.
_import_namespace: Dict[str, Any]

_M = TypeVar("_M", bound="Module")

def gen_random_str(num: int = ...) -> str: ...
def get_code_file(package_path: str, code: str) -> Optional[str]: ...
def is_same_code(code_path: str, code: str) -> bool: ...
def is_same_version(source_str: str, _file: str, _cls: str, new_version: Any) -> bool: ...

class Module(object):
    id: Any
    info: Any
    parent: Optional[Module]
    cls: type
    INPUT: Any
    OUTPUT: Any
    TEMPLATE: Any
    tb: Any
    def __init__(
        self,
        id: Any,
        info: Optional[Mapping[str, Any]] = ...,
        cls: Optional[type] = ...,
        use_online_db: bool = ...,
    ) -> None: ...
    def get_module_info(self, id: Any) -> Optional[Dict[str, Any]]: ...
    def get_parent(self) -> Optional[Module]: ...
    @classmethod
    def show_all(cls) -> DefaultDict[Tuple[Any, Any], List[Dict[str, Any]]]: ...
    @classmethod
    def use(cls: Type[_M], cls_name: str) -> _M: ...
    @classmethod
    def use_online(cls: Type[_M], mod_id: Any, graph_id: Any) -> _M: ...
    @classmethod
    def create(cls: Type[_M], mtype: str, mcls: type, name: Optional[str] = ...) -> _M: ...
    def check_code(self) -> bool: ...
    def _gen_cls(self) -> type: ...

def get_template_type(mod_id: Any, _type: Optional[str] = ...) -> Any: ...
