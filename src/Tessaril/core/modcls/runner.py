"""The Runner node: a free-form step that runs in training and predicts in use."""
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, params_descriptor

__all__ = ["Runner"]


class Runner(ModclsBase):
    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [params_descriptor()]

    def run(self, *args, **kwargs):
        return self.node, self.get_instance().run(*args, **kwargs)

    def predict(self, *args, **kwargs):
        return self.node, self.get_instance().predict(*args, **kwargs)
