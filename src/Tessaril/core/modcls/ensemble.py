"""The Ensemble node: combines the predictions of several upstream nodes."""
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, params_descriptor
from Tessaril.graph.frames import fitted_algorithm, new_algorithm

__all__ = ["Ensemble"]


class Ensemble(ModclsBase):
    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    TEMPLATE = [params_descriptor()]

    def fit(self, *dfs):
        # Only predict is required of an ensemble; a fixed rule has nothing to fit.
        algorithm = new_algorithm(self)
        if hasattr(algorithm, "fit"):
            algorithm.fit(*dfs)
        return self.node, algorithm.predict(*dfs)

    def predict(self, *dfs):
        return self.node, fitted_algorithm(self).predict(*dfs)
