"""The Metrics node: scores a frame of predictions against its labels."""
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, descriptor, params_descriptor

__all__ = ["Metrics"]


class Metrics(ModclsBase):
    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [
        descriptor("label_columns", "标签列", need=True, value="['power']", desc="要传递的标签列(多选)"),
        params_descriptor(),
    ]

    def run(self, *args, **kwargs):
        return self.node, self.get_instance().run(*args, **kwargs)
