"""The DataSource node: loads the frame a graph starts from."""
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, descriptor, params_descriptor

__all__ = ["DataSource"]


class DataSource(ModclsBase):
    INPUT = []
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [
        descriptor("start_dt", "起始日期"),
        descriptor("end_dt", "结束日期"),
        params_descriptor(),
    ]

    def run(self, *period):
        """(node, frame): the data for ``period`` given as (start_dt, end_dt),
        else for the node's parameters "start_dt" and "end_dt"."""
        if period:
            start_dt, end_dt = period
        else:
            start_dt = self.all_params.get("start_dt") or None
            end_dt = self.all_params.get("end_dt") or None
        return self.node, self.get_instance().run(start_dt, end_dt)
