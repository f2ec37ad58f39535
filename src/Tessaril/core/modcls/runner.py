"""The Runner node: a free-form step that runs in training and predicts in use."""
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, params_descriptor
from Tessaril.graph.frames import fitted_algorithm, new_algorithm

__all__ = ["Runner"]


class Runner(ModclsBase):
    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [params_descriptor()]

    def run(self, *args, **kwargs):
        return self.node, new_algorithm(self).run(*args, **kwargs)

    # In a graph's chain the training step is "fit".
    fit = run

    def predict(self, *args, **kwargs):
        return self.node, fitted_algorithm(self).predict(*args, **kwargs)
