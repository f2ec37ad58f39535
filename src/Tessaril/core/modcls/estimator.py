"""The Estimator node: a model fitted on a frame that then predicts from frames."""
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, descriptor, params_descriptor

__all__ = ["Estimator"]


class Estimator(ModclsBase):
    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [
        descriptor("label_columns", "标签列", need=True, value="['power']", desc="要传递的标签列(多选)"),
        params_descriptor(),
    ]

    def fit(self, df):
        algorithm = self.get_instance()
        algorithm.fit(df)
        return self.node, algorithm.predict(df)

    def predict(self, df):
        return self.node, self.get_instance().predict(df)
