"""The Transformer node: reshapes a frame with a fitted transformation."""
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, params_descriptor

__all__ = ["Transformer"]


class Transformer(ModclsBase):
    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [params_descriptor()]

    def fit(self, df):
        algorithm = self.get_instance()
        if hasattr(algorithm, "fit_transform"):
            return self.node, algorithm.fit_transform(df)
        algorithm.fit(df)
        return self.node, algorithm.transform(df)

    def predict(self, df):
        return self.node, self.get_instance().transform(df)
