import os as os
import shutil as shutil
import traceback as traceback
from datetime import datetime as datetime
from datetime import timedelta as timedelta
from typing import Any, Dict, List, Tuple, Union

import pandas as pd

from Tessaril.config import settings as settings
from Tessaril.constants import DATATYPE as DATATYPE
from Tessaril.constants import GRAPHTYPE as GRAPHTYPE
from Tessaril.constants import STATUS as STATUS
from Tessaril.core.modcls.base import ModclsBase as ModclsBase
from Tessaril.db.models import GraphsTB as GraphsTB
from Tessaril.logger import rlog as rlog
from Tessaril.storage import store as store

LIMIT_TYPES: Dict[str, str]

def update_score(graph_id: Any, score: Any, ori_score: Any, use_online_db: Any = ...) -> None: ...

class Evaluate(ModclsBase):
    INPUT: List[Any]
    OUTPUT: List[Any]
    TEMPLATE: List[Dict[str, Any]]
    params_rules: Dict[str, Dict[str, Any]]
    farm_info: Any
    graph_info: Any
    def __init__(self, node: Any, **run_and_pred_kw: Any) -> None: ...
    def get_graph_ids(self) -> List[Any]: ...
    def run(
        self, graph: Any = ..., return_daily_score: Any = ...
    ) -> Tuple[Any, Union[Tuple[pd.DataFrame, pd.DataFrame], Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]]]: ...
    def predict(self, df: Any) -> Tuple[Any, Any]: ...
