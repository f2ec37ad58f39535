"""The PostProcessor node: adjusts predictions, the same way in training and in use."""
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, params_descriptor

__all__ = ["PostProcessor"]


class PostProcessor(ModclsBase):
    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [params_descriptor()]

    def fit(self, df):
        return self.predict(df)

    def predict(self, df):
        return self.node, self.get_instance().transform(df)
