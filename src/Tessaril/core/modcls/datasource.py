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

    def run(self, *args, **kwargs):
        return self.node, self.get_instance().run(*args, **kwargs)
